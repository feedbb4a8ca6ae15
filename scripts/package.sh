#!/bin/bash
# Builds Tavrisol's installable packages: a Debian package (.deb) from the linux-package
# preset and a Windows installer (NSIS, per user) from the windows-cross preset. The version
# is the project's (CMakeLists.txt), as CMake writes it into the build.
#
# Usage: scripts/package.sh [deb] [windows]      (default: both)
#        scripts/package.sh linux-build TARGET...  (build targets of the Debian package's
#                                                  build, e.g. tavrisol-cmd, and nothing more)
# Environment:
#   TAVRISOL_PACKAGE_OUT        where the packages go (default: build/packages)
#   TAVRISOL_PACKAGE_RESOURCES  the outside programs to ship (default: resources/); the Debian
#                               package takes xray, tun2socks, geoip.dat, geosite.dat, the
#                               installer xray.exe, tun2socks.exe, wintun.dll and the data
#                               files; notice files beside them (*LICENSE*, *NOTICE*,
#                               *COPYING*) go into the license notices
#   TAVRISOL_JOBS               parallel build jobs (default 2)
#   TAVRISOL_PACKAGE_NO_BUILD=1 package the build folders as they are, without building
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${TAVRISOL_PACKAGE_OUT:-$root/build/packages}"
resources="${TAVRISOL_PACKAGE_RESOURCES:-$root/resources}"
jobs="${TAVRISOL_JOBS:-2}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(deb windows)
mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

say() { printf '[package] %s\n' "$*" >&2; }
fail() { printf 'package: %s\n' "$*" >&2; exit 1; }

# The version CMake wrote from project(... VERSION ...) into a configured build.
build_version() {  # build folder
  sed -n 's/^#define TAVRISOL_VERSION "\(.*\)"$/\1/p' "$1/generated/tavrisol_version.h"
}

notice_files() {  # folder -> notice files in it, one a line
  [ -d "$1" ] || return 0
  find "$1" -maxdepth 1 -type f | grep -iE '/([^/]*[._-])?(licen[cs]e|copying|notice|copyright)([._-][^/]*)?$' | sort || true
}

# --- Debian package ---------------------------------------------------------------------
# Builds targets of the linux-package preset (build/linux-package) with Debian's hardening
# flags, which are taken once, when the build folder is first configured.
build_linux_package() {  # target...
  local build="$root/build/linux-package"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    CFLAGS="$(dpkg-buildflags --get CFLAGS)" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
      LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" bash -c 'cd "$1" && cmake --preset linux-package >/dev/null' _ "$root"
  else
    (cd "$root" && cmake --preset linux-package >/dev/null)
  fi
  cmake --build "$build" -j"$jobs" --target "$@" >&2
}

package_deb() {
  local build="$root/build/linux-package"
  for tool in dpkg-deb dpkg-shlibdeps fakeroot node; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh package)"
  done
  if [ "${TAVRISOL_PACKAGE_NO_BUILD:-0}" != 1 ]; then
    say "building the Linux program and its helper (preset linux-package)"
    build_linux_package tavrisol tavrisol-helper
  fi

  local version arch stage
  version="$(build_version "$build")"
  [ -n "$version" ] || fail "no version in $build/generated/tavrisol_version.h"
  arch="$(dpkg --print-architecture)"
  stage="$work/deb"
  local pkg="$stage/root"
  umask 022

  DESTDIR="$pkg" cmake --install "$build" --strip >/dev/null
  find "$pkg/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
  # The outside programs, when present at packaging time.
  local lib="$pkg/usr/lib/tavrisol"
  for file in xray tun2socks; do
    [ -f "$resources/$file" ] && install -D -m 0755 "$resources/$file" "$lib/resources/$file"
  done
  for file in geoip.dat geosite.dat; do
    [ -f "$resources/$file" ] && install -D -m 0644 "$resources/$file" "$lib/resources/$file"
  done
  [ -d "$lib/resources" ] && say "shipping resources: $(ls "$lib/resources" | tr '\n' ' ')"

  local doc="$pkg/usr/share/doc/tavrisol"
  install -d -m 0755 "$doc"
  node "$root/packaging/notices.mjs" --format debian --target linux --resources "$resources" >"$doc/copyright"
  chmod 0644 "$doc/copyright"
  # A native package's change log: the one entry of this version.
  {
    printf 'tavrisol (%s) stable; urgency=medium\n\n' "$version"
    printf '  * Tavrisol %s.\n\n' "$version"
    printf ' -- Tavrisol <packages@tavrisol.app>  %s\n' \
      "$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}")"
  } | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"

  # Dependencies from the binaries' libraries, then the run packages the program calls on:
  # the GSettings back end and proxy schemas, TLS for the web view, the browser opener, ip.
  local elf_files=() file
  while IFS= read -r file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' \n')" = '177ELF' ]; then elf_files+=("$file"); fi
  done < <(find "$pkg/usr/bin" "$pkg/usr/lib" "$pkg/usr/libexec" -type f 2>/dev/null)
  mkdir -p "$stage/src/debian"
  printf 'Source: tavrisol\n\nPackage: tavrisol\nArchitecture: any\n' >"$stage/src/debian/control"
  local shlibs
  shlibs="$(cd "$stage/src" && dpkg-shlibdeps -O "${elf_files[@]/#/-e}" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')"
  [ -n "$shlibs" ] || fail "dpkg-shlibdeps found no libraries"
  # The helper calls nft, ip and setpriv (util-linux, essential); its maintainer scripts
  # adduser.
  local depends="$shlibs, adduser, dconf-gsettings-backend | gsettings-backend, gsettings-desktop-schemas, glib-networking, xdg-utils, iproute2, nftables"

  install -d -m 0755 "$pkg/DEBIAN"
  cat >"$pkg/DEBIAN/control" <<EOF
Package: tavrisol
Version: $version
Architecture: $arch
Maintainer: Tavrisol <packages@tavrisol.app>
Installed-Size: $(du -k -s --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: desktop VPN client
 Tavrisol carries the computer's traffic through the Tavrisol VPN service:
 sign in, pick a server and press one button. It connects the whole system
 through a virtual network adapter, or the desktop's proxy setting, and shows
 speeds, traffic, latency and time connected.
EOF
  (cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
  # The helper's group, engine user and unit.
  for file in postinst prerm postrm; do
    install -m 0755 "$root/packaging/linux/debian/$file" "$pkg/DEBIAN/$file"
  done

  local deb="$out/tavrisol_${version}_${arch}.deb"
  fakeroot dpkg-deb -Zxz --root-owner-group --build "$pkg" "$deb" >/dev/null
  say "wrote $deb"
  echo "$deb"
}

# --- Windows installer ------------------------------------------------------------------
package_windows() {
  local build="$root/build/windows-cross"
  for tool in makensis x86_64-w64-mingw32-g++-posix node; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh package windows)"
  done
  if [ "${TAVRISOL_PACKAGE_NO_BUILD:-0}" != 1 ]; then
    say "building the Windows program (preset windows-cross)"
    (cd "$root" && cmake --preset windows-cross >/dev/null)
    cmake --build "$build" -j"$jobs" --target tavrisol tavrisol-helper >&2
  fi

  local version program_dir stage
  version="$(build_version "$build")"
  [ -n "$version" ] || fail "no version in $build/generated/tavrisol_version.h"
  program_dir="$build/src/shell/win32"
  [ -f "$program_dir/tavrisol.exe" ] || fail "no tavrisol.exe in $program_dir"
  stage="$work/windows"

  # What the installer puts down, laid out as installed.
  local files="$stage/files"
  mkdir -p "$files/resources"
  x86_64-w64-mingw32-strip -o "$files/tavrisol.exe" "$program_dir/tavrisol.exe"
  # The helper service's program: the optional component installs it from here.
  [ -f "$build/src/helper/tavrisol-helper.exe" ] || fail "no tavrisol-helper.exe in $build/src/helper"
  x86_64-w64-mingw32-strip -o "$files/tavrisol-helper.exe" "$build/src/helper/tavrisol-helper.exe"
  # The WebView2 loader and its notice, when this build has the WebView2 SDK.
  local notices=() notice
  if [ -f "$program_dir/WebView2Loader.dll" ]; then
    cp "$program_dir/WebView2Loader.dll" "$files/"
  else
    say "no WebView2Loader.dll in $program_dir: the installer ships the program without it"
  fi
  while IFS= read -r notice; do
    [ -n "$notice" ] || continue
    mkdir -p "$files/licenses"
    cp "$notice" "$files/licenses/"
    notices+=(--notice "$notice")
  done < <(notice_files "$program_dir")
  local shipped=()
  for file in xray.exe tun2socks.exe wintun.dll geoip.dat geosite.dat; do
    if [ -f "$resources/$file" ]; then cp "$resources/$file" "$files/resources/"; shipped+=("$file"); fi
  done
  [ ${#shipped[@]} -eq 0 ] || say "shipping resources: ${shipped[*]}"
  while IFS= read -r notice; do
    [ -n "$notice" ] || continue
    mkdir -p "$files/licenses"
    cp "$notice" "$files/licenses/"
  done < <(notice_files "$resources")
  node "$root/packaging/notices.mjs" --format text --target windows --resources "$resources" \
    "${notices[@]}" >"$files/LICENSES.txt"

  local setup="$out/tavrisol-${version}-setup.exe"
  makensis -V2 -INPUTCHARSET UTF8 \
    "-DVERSION=$version" "-DFILES_DIR=$files" "-DICON=$root/icons/tavrisol.ico" \
    "-DOUT_FILE=$setup" "$root/packaging/windows/tavrisol.nsi" >&2
  say "wrote $setup"
  echo "$setup"
}

if [ "${targets[0]}" = linux-build ]; then
  build_linux_package "${targets[@]:1}"
  exit 0
fi

for target in "${targets[@]}"; do
  case "$target" in
    deb) package_deb ;;
    windows) package_windows ;;
    *) fail "unknown package: $target (deb, windows)" ;;
  esac
done
