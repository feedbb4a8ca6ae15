#!/bin/bash
# The package suite: builds both packages with stand-in outside programs in resources/ and
# tries them: the .deb on this machine (tests/package/deb_test.sh, as root) and the Windows
# installer under Wine (tests/package/nsis_test.sh). Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/lib.sh"

work="$(mktemp -d /tmp/tavrisol-package.XXXXXX)"
trap 'rm -rf "$work"' EXIT
total_passed=0
total_failed=0

run_part() {  # name command...
  local log="$work/$1.log"
  "${@:2}" 2>&1 | tee "$log"
  local line
  line=$(grep -E "^$1: [0-9]+ passed, [0-9]+ failed" "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "$1: ended without a count"
    total_failed=$((total_failed + 1))
    return
  fi
  total_passed=$((total_passed + $(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")))
  total_failed=$((total_failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
}

package() {  # deb|windows resources -> path of the package
  TAVRISOL_PACKAGE_RESOURCES="$2" TAVRISOL_PACKAGE_OUT="$work/out-$1" "$root/scripts/package.sh" "$1" 2>"$work/package-$1.log" | tail -1
}

make_fixture_resources "$work/resources-linux" linux
deb=$(package deb "$work/resources-linux")
if [ -f "$deb" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    run_part package-deb "$here/deb_test.sh" "$deb"
  else
    echo "package-deb: skipped, dpkg -i needs root"
  fi
else
  echo "package-deb: scripts/package.sh deb failed"; tail -n 30 "$work/package-deb.log"
  total_failed=$((total_failed + 1))
fi

make_fixture_resources "$work/resources-windows" windows
setup=$(package windows "$work/resources-windows")
if [ -f "$setup" ]; then
  run_part package-nsis "$here/nsis_test.sh" "$setup"
else
  echo "package-nsis: scripts/package.sh windows failed"; tail -n 30 "$work/package-windows.log"
  total_failed=$((total_failed + 1))
fi

echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
