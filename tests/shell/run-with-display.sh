#!/bin/bash
# Runs a command under a private X server (Xvfb) and a private D-Bus session bus, with the
# accessibility bus off. WITH_WM=1 also starts openbox (a window manager: real close
# requests, focus). The X server is ended by its process id when the command returns.
set -u
for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-with-display: $tool is not installed (apt: xvfb xauth dbus dbus-x11); skipping" >&2
    exit 77
  fi
done
xvfb_fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$xvfb_fd_file" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 100); do
  display=$(head -n1 "$xvfb_fd_file" 2>/dev/null)
  [ -n "$display" ] && break
  sleep 0.1
done
rm -f "$xvfb_fd_file"
if [ -z "$display" ]; then
  echo "run-with-display: Xvfb did not start" >&2
  kill "$xvfb_pid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY
wm_pid=""
if [ "${WITH_WM:-0}" = 1 ]; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  # Ready once it has announced itself on the root window (at most 10 s).
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
fi
dbus-run-session -- "$@"
status=$?
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit $status
