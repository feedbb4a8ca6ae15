#!/usr/bin/env bash
# Renders the logo (src/assets/logo.svg) to the 128x128 PNG the interface ships.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert not found: apt-get install -y librsvg2-bin" >&2; exit 1; }
rsvg-convert --width 128 --height 128 --keep-aspect-ratio \
  --output "$here/src/assets/logo.png" "$here/src/assets/logo.svg"
echo "wrote $here/src/assets/logo.png"
