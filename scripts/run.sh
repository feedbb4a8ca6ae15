#!/bin/bash
# Runs Tavrisol on this machine against the local account service: installs what is missing,
# builds, starts the local account service and a local server engine, and opens the app.
# Without a display it starts a virtual one and says so. Ctrl-C (or closing the app from its
# tray menu) stops everything this script started.
#
# Environment: TAVRISOL_API_PORT (default 8787), TAVRISOL_PRESET (default linux-release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
preset=${TAVRISOL_PRESET:-linux-release}
api_port=${TAVRISOL_API_PORT:-8787}
state_dir="$root/dev/.state"
mkdir -p "$state_dir"

say() { printf '[run] %s\n' "$*" >&2; }

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "installing what is missing (Debian packages, npm packages)"
scripts/deps.sh run
if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
fi

say "building ($preset)"
export TAVRISOL_API_BASE_URL="http://127.0.0.1:$api_port/api/v1"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)" --target tavrisol tavrisol-cmd
app="$root/build/$preset/src/shell/tavrisol"
[ -x "$app" ] || { say "the app was not built: $app is missing"; exit 1; }

# The engine: Debian's v2ray behind the xray wrapper, found by the app in the source tree's
# resources/ folder, with small routing data files beside it.
install -m 0755 dev/engine/xray resources/xray
[ -f resources/geoip.dat ] && [ -f resources/geosite.dat ] || dev/engine/make-geodata resources

answer=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$api_port/api/v1/servers/" 2>/dev/null || true)
if [ -n "$answer" ] && [ "$answer" != 000 ]; then
  say "an account service already answers on port $api_port; using it"
else
  say "starting the local account service on 127.0.0.1:$api_port"
  node dev/account-service/server.mjs --port "$api_port" --data "$state_dir/accounts.json" \
    > "$state_dir/service.out" 2> "$state_dir/service.log" &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q 'listening on' "$state_dir/service.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q 'listening on' "$state_dir/service.out" || { say "the account service did not start; see $state_dir/service.log"; exit 1; }
fi

say "starting the local server engine"
node dev/engine/server-engine.mjs > "$state_dir/server-engine.out" 2> "$state_dir/server-engine.log" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q 'server engine ready' "$state_dir/server-engine.out" 2>/dev/null && break
  sleep 0.1
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display_number=99
  while [ -e "/tmp/.X11-unix/X$display_number" ] || [ -e "/tmp/.X$display_number-lock" ]; do
    display_number=$((display_number + 1))
  done
  say "no display found: starting a virtual display :$display_number (Xvfb, 1280x800)."
  say "the app runs there unseen; take a look with: DISPLAY=:$display_number import -window root shot.png"
  Xvfb ":$display_number" -screen 0 1280x800x24 -nolisten tcp > "$state_dir/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=":$display_number"
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done
fi

say "opening Tavrisol (demo account: demo@tavrisol.app / tavrisol-demo)"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- "$app" &
else
  "$app" &
fi
app_pid=$!
pids+=("$app_pid")
status=0
wait "$app_pid" || status=$?
say "Tavrisol ended (exit status $status)"
exit "$status"
