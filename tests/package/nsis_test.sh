#!/bin/bash
# The Windows installer under Wine, in a Wine prefix of its own: a silent install (/S) puts
# the files in %LOCALAPPDATA%\Programs\Tavrisol, the shortcut in the Start menu and the
# Uninstall entry under HKCU; the installed tavrisol.exe starts and finds its resources; a
# second install over the first keeps the user's data folder; the silent uninstaller
# removes the program files, the shortcut, the entry and the login entry, and keeps the data
# folder unless /PURGE ticks the box.
# Usage: tests/package/nsis_test.sh SETUP.exe   (built with the stand-in resources of
#        make_fixture_resources)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/lib.sh"
setup=$1
project_version=$(sed -nE 's/^project\(tavrisol VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")

prefix="$(mktemp -d /tmp/tavrisol-nsis-test.XXXXXX)"
display_file="$prefix.display"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  # Only this test's Wine server: -k acts on the prefix named by WINEPREFIX.
  WINEPREFIX="$prefix" timeout 30 wineserver -k >/dev/null 2>&1
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$prefix" "$display_file" "$prefix.app.log" "$prefix.exe.before"
}
trap cleanup EXIT

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG="-all" WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
unset WAYLAND_DISPLAY
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
wait_for 10 test -s "$display_file" || { fail "Xvfb gave no display"; summary package-nsis; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"
timeout 120 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w

user=$(id -un)
drive="$prefix/drive_c/users/$user"
install_dir="$drive/AppData/Local/Programs/Tavrisol"
shortcut="$drive/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tavrisol.lnk"
data_dir="$drive/AppData/Roaming/app.tavrisol.vpn"
service_dir="$prefix/drive_c/Program Files/Tavrisol"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrisol'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

reg_value() {  # key name -> the value's data
  timeout 60 wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
# The installer exits when done; the uninstaller hands over to a copy of itself in the
# temporary folder and exits at once, so its end is waited for.
install() { timeout 120 wine "$setup" /S </dev/null >/dev/null 2>&1; }
uninstall() {  # extra arguments
  timeout 60 wine "$install_dir/uninstall.exe" /S "$@" </dev/null >/dev/null 2>&1
  wait_for 60 test ! -e "$install_dir/tavrisol.exe" && wait_for 30 test ! -e "$install_dir" || return 1
  # Its copy has ended once the prefix has no process left (the app was ended before).
  timeout 60 wineserver -w
}

# --- Install ---------------------------------------------------------------------------------
check "the silent install ends with code 0 (no WebView2 Runtime here: it goes on)" install
missing=()
for file in tavrisol.exe uninstall.exe LICENSES.txt resources/xray.exe resources/tun2socks.exe \
  resources/wintun.dll resources/geoip.dat licenses/xray.LICENSE; do
  [ -f "$install_dir/$file" ] || missing+=("$file")
done
check "the files are in %LOCALAPPDATA%\\Programs\\Tavrisol" test -z "${missing[*]}" || echo "missing: ${missing[*]}"
check "the Start-menu shortcut is there" test -f "$shortcut"
check "the helper service's program is in the install" test -f "$install_dir/tavrisol-helper.exe"
check "a silent install leaves the optional service out" test ! -e "$service_dir"
check "LICENSES.txt names the engine's notice and the interface libraries" \
  bash -c "grep -q 'Engine Stand-in Authors' '$install_dir/LICENSES.txt' && grep -q 'react-dom' '$install_dir/LICENSES.txt'"
check "the Uninstall entry carries the version" test "$(reg_value "$uninstall_key" DisplayVersion)" = "$project_version"
check "the Uninstall entry names the publisher" test "$(reg_value "$uninstall_key" Publisher)" = Tavrisol
check "the Uninstall entry's icon is the program's" \
  bash -c "[[ '$(reg_value "$uninstall_key" DisplayIcon)' == *'\\Programs\\Tavrisol\\tavrisol.exe,0' ]]"
check "the Uninstall entry runs the uninstaller" \
  bash -c "[[ '$(reg_value "$uninstall_key" UninstallString)' == *'\\Programs\\Tavrisol\\uninstall.exe\"' ]]"
if [ -f "$root/build/windows-cross/src/shell/win32/WebView2Loader.dll" ]; then
  check "the WebView2 loader is beside the program" test -f "$install_dir/WebView2Loader.dll"
fi

# The installed program starts and reports its components in the install folder.
wine "$install_dir/tavrisol.exe" </dev/null >"$prefix.app.log" 2>&1 &
app_pid=$!
started() { grep -q 'XRay: ".*Programs\\\\Tavrisol\\\\resources\\\\xray.exe" (exists: true)' "$prefix.app.log"; }
check "the installed tavrisol.exe starts and finds resources\\xray.exe" wait_for 90 started ||
  sed -n '1,10p' "$prefix.app.log"
# While it runs, neither an install over it nor the uninstaller touch its files.
if kill -0 "$app_pid" 2>/dev/null; then
  cp "$install_dir/tavrisol.exe" "$prefix.exe.before"
  timeout 120 wine "$setup" /S </dev/null >/dev/null 2>&1
  check "an install over the running program ends with code 2" test $? -eq 2
  # _?= runs the uninstaller in place (no copy of itself), so its exit code comes back.
  timeout 60 wine "$install_dir/uninstall.exe" /S "_?=$(winepath -w "$install_dir" 2>/dev/null)" </dev/null >/dev/null 2>&1
  check "the uninstaller, while the program runs, ends with code 2" test $? -eq 2
  check "the program's files stay while it runs" \
    bash -c "cmp -s '$prefix.exe.before' '$install_dir/tavrisol.exe' && test -f '$install_dir/uninstall.exe' && test -f '$install_dir/resources/xray.exe'"
else
  fail "the installed tavrisol.exe ended on its own: the install-while-running checks need it running"
fi
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=""
# The program's own ending (window, tray) is not under test here: end its Wine processes.
timeout 30 wineserver -k >/dev/null 2>&1
timeout 30 wineserver -w >/dev/null 2>&1

# --- Upgrade over the first install -------------------------------------------------------
# The optional component's elevated step, as a first install with it ticked runs it.
service_running() { timeout 60 wine sc query TavrisolHelper 2>/dev/null | tr -d '\r' | grep -q 'STATE.*RUNNING'; }
sid=$(timeout 60 wine "$install_dir/tavrisol-helper.exe" --user-sid 2>/dev/null | tr -d '\r')
check "the helper sets up its service in Program Files" \
  timeout 120 wine "$install_dir/tavrisol-helper.exe" --setup --user "$sid"
check "the service runs, for the installing user" \
  bash -c "$(declare -f service_running); service_running && grep -qx '$sid' <(tr -d '\r' <'$service_dir/allowed-users.txt')"
rm -f "$service_dir/allowed-users.txt"

mkdir -p "$data_dir/xray"
echo kept >"$data_dir/xray/user-file.txt"
rm -f "$install_dir/resources/wintun.dll"
check "a second install over the first ends with code 0" install
check "it keeps the file in the data folder" grep -qx kept "$data_dir/xray/user-file.txt"
check "it puts the program's files back" test -f "$install_dir/resources/wintun.dll"
check "it brings the installed service up to date, running again" \
  bash -c "$(declare -f service_running); service_running && test -f '$service_dir/allowed-users.txt' && cmp -s '$install_dir/tavrisol-helper.exe' '$service_dir/tavrisol-helper.exe'"

# --- Uninstall ---------------------------------------------------------------------------------
timeout 60 wine reg add "$run_key" /v Tavrisol /t REG_SZ /d "\"C:\\x\\tavrisol.exe\"" /f >/dev/null 2>&1
check "a login entry is set before the uninstall" test -n "$(reg_value "$run_key" Tavrisol)"
check "the silent uninstaller removes the program folder" uninstall
check "it removes the Start-menu shortcut" test ! -e "$shortcut"
check "it removes the service and its folder in Program Files" \
  bash -c "test ! -e '$service_dir' && ! timeout 60 wine sc query TavrisolHelper 2>/dev/null | grep -q STATE"
check "it removes the Uninstall entry" bash -c "! timeout 60 wine reg query '$uninstall_key' >/dev/null 2>&1"
check "it removes the login entry" test -z "$(reg_value "$run_key" Tavrisol)"
check "it keeps the data folder" grep -qx kept "$data_dir/xray/user-file.txt"

# With the box ticked (/PURGE) the data folder goes too.
install
uninstall /PURGE
check "with /PURGE the uninstaller removes the data folder" test ! -e "$data_dir"

summary package-nsis
