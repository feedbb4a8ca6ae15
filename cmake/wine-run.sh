#!/bin/sh
# Runs one program of the Windows cross build under Wine: ctest's cross-compiling emulator.
# scripts/test-windows.sh prepares the Wine prefix, the X display and the Wine server that
# every run shares; without them a run would set up (and litter) a default prefix.
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "${WINEPREFIX}" ]; then
  echo "wine-run.sh: no Wine prefix; run the Windows tests with scripts/test-windows.sh" >&2
  exit 2
fi
exec wine "$@"
