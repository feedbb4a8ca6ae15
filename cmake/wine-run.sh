#!/bin/sh
# Runs one program of the Windows cross build under Wine: ctest's cross-compiling emulator.
# scripts/test-windows.sh prepares the Wine prefix, the X display and the Wine server that
# every run shares; without them a run would set up (and litter) a default prefix.
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "${WINEPREFIX}" ]; then
  echo "wine-run.sh: no Wine prefix; run the Windows tests with scripts/test-windows.sh" >&2
  exit 2
fi
# The output goes through a file, not ctest's pipe: a Wine helper process started on the
# way (and living on with the shared Wine server) would otherwise hold the pipe open, and
# ctest would wait for it until the test's time limit although the program had ended.
output=$(mktemp) || exit 2
wine "$@" >"$output" 2>&1
code=$?
cat "$output"
rm -f "$output"
exit "$code"
