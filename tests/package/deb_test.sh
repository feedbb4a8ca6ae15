#!/bin/bash
# The Debian package as a user gets it: lintian has no errors, the metadata validates, it
# installs with dpkg -i (as root) with the helper's group and engine user, the installed
# tavrisol starts under a private X server, shows its window and finds the outside programs
# in /usr/lib/tavrisol/resources, the installed helper starts with its unit's command line,
# dpkg -r removes every file it put down (the group and user stay) and a purge its state.
# Usage: tests/package/deb_test.sh PACKAGE.deb   (as root; the package built with the
#        stand-in resources of make_fixture_resources)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/lib.sh"
deb=$1
work="$(mktemp -d /tmp/tavrisol-deb-test.XXXXXX)"
installed_here=0

cleanup() {
  [ -z "${helper_pid:-}" ] || kill "$helper_pid" 2>/dev/null
  if [ "$installed_here" = 1 ] && dpkg-query -W -f='${Status}' tavrisol 2>/dev/null | grep -qv 'not-installed$'; then
    dpkg --purge tavrisol >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

project_version=$(sed -nE 's/^project\(tavrisol VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")

# --- The package file --------------------------------------------------------------------
check "lintian reports no errors" lintian --fail-on error --tag-display-limit 0 "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
check "the version is the project's ($project_version)" test "$(field Version)" = "$project_version"
depends=$(field Depends)
for wanted in libwebkit2gtk-4.1-0 libgtk-3-0 dconf-gsettings-backend glib-networking xdg-utils adduser nftables; do
  check "depends on $wanted" grep -q "\\b$wanted\\b" <<<"$depends"
done

dpkg-deb -x "$deb" "$work/tree"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
expected=(/usr/bin/tavrisol /usr/lib/tavrisol/resources/xray
  /usr/lib/tavrisol/resources/geoip.dat /usr/share/applications/app.tavrisol.vpn.desktop
  /usr/share/metainfo/app.tavrisol.vpn.metainfo.xml /usr/share/icons/hicolor/scalable/apps/app.tavrisol.vpn.svg
  /usr/share/doc/tavrisol/copyright /usr/share/man/man1/tavrisol.1.gz
  /usr/libexec/tavrisol/tavrisol-helper /usr/lib/systemd/system/tavrisol-helper.service)
for size in 16 22 24 32 36 48 64 72 96 128 192 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/app.tavrisol.vpn.png")
done
missing=()
for path in "${expected[@]}"; do grep -qxF "$path" "$work/contents" || missing+=("$path"); done
check "holds the program, helper, unit, resources, desktop entry, metainfo and icons at every size" \
  test -z "${missing[*]}" || echo "missing: ${missing[*]}"
check "the engine stand-in is executable" test -x "$work/tree/usr/lib/tavrisol/resources/xray"
check "the AppStream metainfo validates" \
  appstreamcli validate --no-net "$work/tree/usr/share/metainfo/app.tavrisol.vpn.metainfo.xml"
check "the metainfo carries the project version" \
  grep -q "<release version=\"$project_version\"" "$work/tree/usr/share/metainfo/app.tavrisol.vpn.metainfo.xml"
check "the desktop entry validates" desktop-file-validate "$work/tree/usr/share/applications/app.tavrisol.vpn.desktop"
copyright="$work/tree/usr/share/doc/tavrisol/copyright"
for holder in 'Meta Platforms' 'Paul Henschel' 'Christopher M. Kohlhoff' 'Niels Lohmann' \
  'Engine Stand-in Authors' 'The Inter Project Authors'; do
  check "the copyright file names $holder" grep -qF "$holder" "$copyright"
done

# --- Installed on this machine -------------------------------------------------------------
# One package test at a time on a machine; never over a tavrisol someone else installed.
exec 9>/tmp/tavrisol-package-test.lock
if ! flock -w 600 9; then
  fail "another package test holds /tmp/tavrisol-package-test.lock"
  summary package-deb; exit 1
fi
if dpkg-query -W -f='${Status}' tavrisol 2>/dev/null | grep -q ' installed$'; then
  fail "tavrisol is already installed here: the test leaves it alone"
  summary package-deb; exit 1
fi

# dpkg waits for no one: retry while another apt/dpkg run holds the lock (bounded).
dpkg_install() {
  local deadline=$((SECONDS + 300)) output
  while :; do
    output=$(dpkg -i "$deb" 2>&1) && return 0
    grep -q 'lock' <<<"$output" && [ $SECONDS -lt $deadline ] || { echo "$output"; return 1; }
    sleep 2
  done
}
installed_here=1
check "dpkg -i installs it" dpkg_install
check "dpkg lists it installed" bash -c "dpkg-query -W -f='\${Status}' tavrisol | grep -q ' installed$'"

# The installed program in a private session: HOME and the XDG folders point into the test
# folder, the settings stay in memory.
cat >"$work/start.sh" <<'EOF'
#!/bin/bash
log=$1; result=$2
/usr/bin/tavrisol 2>"$log" >/dev/null &
pid=$!
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do [ $SECONDS -lt "$deadline" ] || return 1; sleep 0.2; done
}
shown() { xdotool search --onlyvisible --name '^Tavrisol$'; }
found() {
  grep -qF 'XRay: "/usr/lib/tavrisol/resources/xray" (exists: true)' "$log"
}
wait_for 90 shown && echo shown >>"$result"
wait_for 30 found && echo resources >>"$result"
kill -0 "$pid" 2>/dev/null && echo running >>"$result"
kill "$pid" 2>/dev/null
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
EOF
chmod +x "$work/start.sh"
mkdir -p -m 0700 "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home" GSETTINGS_BACKEND=memory \
  timeout 180 "$root/tests/shell/run-with-display.sh" "$work/start.sh" "$work/app.log" "$work/result" \
  >/dev/null 2>&1
touch "$work/result"
check "the installed tavrisol shows its window" grep -qx shown "$work/result"
check "it finds xray in /usr/lib/tavrisol/resources" grep -qx resources "$work/result" ||
  sed -n '1,10p' "$work/app.log"
check "it keeps running until ended" grep -qx running "$work/result"

# The helper as its unit starts it (no systemd runs here): the group and engine user exist,
# the program is root's alone to change, and its unit's command line brings it up.
unit=/usr/lib/systemd/system/tavrisol-helper.service
helper=/usr/libexec/tavrisol/tavrisol-helper
check "the group tavrisol is a system group" bash -c '[ "$(getent group tavrisol | cut -d: -f3)" -lt 1000 ]'
check "the user tavrisol-engine is a system user outside the group, without a login" bash -c '
  IFS=: read -r _ _ uid _ _ home shell < <(getent passwd tavrisol-engine)
  [ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] && [ "$home" = /nonexistent ] &&
    ! id -nG tavrisol-engine | tr " " "\n" | grep -qx tavrisol'
check "the helper is root-owned, 0755" test "$(stat -c '%U:%G %a' "$helper")" = "root:root 755"
check "the unit file is in place" test -f "$unit"
# systemd-analyze comes with systemd, which a machine without it (a container) may lack.
if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze accepts the unit" systemd-analyze verify "$unit"
fi
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
check "the unit starts the installed helper with its defaults" test "$exec_start" = \
  "$helper --socket /run/tavrisol/helper.sock --group tavrisol --engine-user tavrisol-engine --state-dir /var/lib/tavrisol"
read -r -a helper_command <<<"$exec_start"
"${helper_command[@]}" 2>"$work/helper.log" &
helper_pid=$!
socket=/run/tavrisol/helper.sock
check "the helper listens on its socket, root:tavrisol 0660" bash -c "
  source '$here/lib.sh'; wait_for 10 test -S $socket && [ \"\$(stat -c '%U:%G %a' $socket)\" = 'root:tavrisol 660' ]" ||
  cat "$work/helper.log"
check "it answers hello" python3 -c '
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])
s.sendall(b"{\"id\":1,\"cmd\":\"hello\"}\n")
answer = json.loads(s.makefile().readline())
assert answer["ok"] and answer["value"]["helper"] == "tavrisol-helper", answer' "$socket"
check "its state folder is root's, passable by the engine user" test "$(stat -c '%U %a' /var/lib/tavrisol)" = "root 711"
kill "$helper_pid"
check "it stops on SIGTERM and removes its socket" bash -c "
  source '$here/lib.sh'; wait_for 10 bash -c '! kill -0 $helper_pid' && [ ! -e $socket ]"
helper_pid=
rmdir /run/tavrisol 2>/dev/null

# --- Removed ---------------------------------------------------------------------------------
check "dpkg -r removes it" dpkg -r tavrisol
left=()
while IFS= read -r path; do
  [ -n "$path" ] && [ "$path" != / ] || continue
  if [ -d "$work/tree$path" ] && [ ! -L "$work/tree$path" ]; then
    # Folders of its own (not shared ones like /usr/share/icons) go too.
    case "$path" in /usr/lib/tavrisol/* | /usr/lib/tavrisol/ | /usr/libexec/tavrisol/ | /usr/share/doc/tavrisol/) [ -e "$path" ] && left+=("$path") ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/contents"
check "no file of the package is left" test -z "${left[*]}" || echo "left: ${left[*]}"
check "dpkg no longer lists it" bash -c "! dpkg-query -W -f='\${Status}' tavrisol 2>/dev/null | grep -q ' installed$'"
check "the group tavrisol and the user tavrisol-engine stay" bash -c 'getent group tavrisol && getent passwd tavrisol-engine'
check "dpkg --purge removes the helper's state folder" bash -c 'dpkg --purge tavrisol && [ ! -e /var/lib/tavrisol ]'
installed_here=0

summary package-deb
