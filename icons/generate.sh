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
# PNG inside the icon files (--raw keeps each image as PNG). The tray ground is drawn at 99%
# opacity so that its images, like the application icon's, are stored with an alpha channel.
icotool -c -o tavrisol.ico $(for s in 16 32 64 128 256; do echo "--raw=png/tavrisol-$s.png"; done)
icotool -c -o tray.ico $(for s in 16 32 64; do echo "--raw=png/tray-$s.png"; done)
# The packaging set: 32 and 128 pixels, and 128 at double density.
rsvg-convert -w 32 -h 32 -o 32x32.png tavrisol.svg
rsvg-convert -w 128 -h 128 -o 128x128.png tavrisol.svg
rsvg-convert -w 256 -h 256 -o 128x128@2x.png tavrisol.svg
