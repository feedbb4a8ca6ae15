#!/usr/bin/env bash
# Builds the Windows cross build (preset windows-cross, build/windows-cross) and runs its
# tests under Wine: one fresh Wine prefix under /tmp and one Xvfb display for the whole
# run, ctest running each test program through cmake/wine-run.sh. Ends only the Wine
# server of its own prefix and its own Xvfb, and removes the prefix.
#
# Usage: scripts/test-windows.sh [ctest arguments...]   (e.g. -R Tray)
# TAVRISOL_JOBS sets the build's parallel jobs (default 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/windows-cross"
jobs="${TAVRISOL_JOBS:-2}"
started=$SECONDS

phase() { printf '[test-windows] %s (%ds)\n' "$1" $((SECONDS - started)); }

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres wine wineserver Xvfb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "test-windows: $tool is missing (see scripts/deps.sh)" >&2
    exit 1
  fi
done

# The WebView2 SDK is restored from NuGet by the configure step through the .NET SDK.
if ! command -v dotnet >/dev/null 2>&1; then
  echo "test-windows: dotnet is missing: the WebView2 SDK cannot be restored, so this build" \
       "has no web view and its tests are left out (install the .NET SDK)" >&2
fi

phase "configure"
(cd "$root" && cmake --preset windows-cross >/dev/null)
phase "build"
cmake --build "$build" -j"$jobs"

prefix="$(mktemp -d /tmp/tavrisol-wine.XXXXXX)"
display_file="$prefix.display"
xvfb_pid=""
cleanup() {
  local status=$?
  # Only this run's Wine server: -k acts on the prefix named by WINEPREFIX.
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$prefix" "$display_file"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8
unset WAYLAND_DISPLAY

phase "display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "test-windows: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$display_file" ] || { echo "test-windows: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"

phase "wine prefix $WINEPREFIX on $DISPLAY"
wineboot -i >/dev/null 2>&1
wineserver -w
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w
# Wine starts its session programs (services, the desktop with its tray) with the first
# program that needs them, and they inherit that program's output streams: started by a
# test, they would hold ctest's pipe open after the test has ended. A keeper program with
# no output of its own starts them here and keeps the session up for the whole run.
wineserver -p
keeper="$build/tests/windows/tavrisol-win-child.exe"
wine "$keeper" idle 3600 </dev/null >/dev/null 2>&1 &
wine "$keeper" idle 0 </dev/null >/dev/null 2>&1

phase "tests"
set +e
ctest --test-dir "$build" --output-on-failure --timeout 180 "$@"
result=$?
set -e
phase "done"
exit $result
