#!/bin/bash
# Makes the icon files from the two drawings in this folder. The results are committed,
# so a build does not need the tools: rsvg-convert (librsvg2-bin) and icotool (icoutils).
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p png
for size in 16 32 64 128 256; do
  rsvg-convert -w "$size" -h "$size" -o "png/tavrisol-$size.png" tavrisol.svg
done
for size in 16 32 64; do
  rsvg-convert -w "$size" -h "$size" -o "png/tray-$size.png" tray.svg
done
# The desktop's icon theme (hicolor): every size it names, installed by the packages.
for size in 22 24 36 48 72 96 192 512; do
  rsvg-convert -w "$size" -h "$size" -o "png/tavrisol-$size.png" tavrisol.svg
done
# PNG inside the icon files (--raw keeps each image as PNG). The tray ground is drawn at 99%
# opacity so that its images, like the application icon's, are stored with an alpha channel.
icotool -c -o tavrisol.ico $(for s in 16 32 64 128 256; do echo "--raw=png/tavrisol-$s.png"; done)
icotool -c -o tray.ico $(for s in 16 32 64; do echo "--raw=png/tray-$s.png"; done)
# The packaging set: 32 and 128 pixels, and 128 at double density.
rsvg-convert -w 32 -h 32 -o 32x32.png tavrisol.svg
rsvg-convert -w 128 -h 128 -o 128x128.png tavrisol.svg
rsvg-convert -w 256 -h 256 -o 128x128@2x.png tavrisol.svg
# The Apple icon file: the PNG images, each under its type code and size ("icns" container).
python3 - <<'PY'
import struct
entries = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256),
           (b"ic11", 32), (b"ic12", 64), (b"ic13", 256)]  # ic11..ic13: 16, 32, 128 at 2x
body = b""
for code, size in entries:
    png = open(f"png/tavrisol-{size}.png", "rb").read()
    body += code + struct.pack(">I", 8 + len(png)) + png
open("tavrisol.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
