# Shared by the package tests: counted checks and bounded waits.
passed=0
failed=0

pass() { passed=$((passed + 1)); printf 'ok   %s\n' "$1"; }
fail() { failed=$((failed + 1)); printf 'FAIL %s\n' "$1"; [ -z "${2:-}" ] || printf '     %s\n' "$2"; }

# check "what" command...: passes when the command succeeds.
check() {
  local what=$1; shift
  local output
  if output=$("$@" 2>&1); then pass "$what"; else fail "$what" "$(tail -n 20 <<<"$output")"; return 1; fi
}

# wait_for seconds command...: runs the command every 0.2 s until it succeeds or time is up.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

summary() {  # name
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# The outside programs of a test package: stand-ins that stay up when started, the engine's
# data files, and a notice beside the engine. Windows names with a .exe/.dll suffix.
make_fixture_resources() {  # folder linux|windows
  local dir=$1
  mkdir -p "$dir"
  if [ "$2" = windows ]; then
    printf 'stand-in\n' >"$dir/xray.exe"
    printf 'stand-in\n' >"$dir/tun2socks.exe"
    printf 'stand-in\n' >"$dir/wintun.dll"
  else
    printf '#!/bin/sh\nexec sleep 600\n' >"$dir/xray"
    chmod 0755 "$dir/xray"
  fi
  : >"$dir/geoip.dat"
  : >"$dir/geosite.dat"
  printf 'Copyright (c) 2026 Engine Stand-in Authors\n\nPermission to use is granted.\n' >"$dir/xray.LICENSE"
}
