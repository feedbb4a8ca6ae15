#!/bin/bash
# Installs what building, running and testing Tavrisol need on Debian 12, skipping what is
# already there. Usage: scripts/deps.sh [build|run|test|windows|fuzz|package]...  (default: test)
set -euo pipefail

build_packages=(cmake g++ make pkg-config libasio-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libbrotli-dev libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas libgtk-3-dev
  libwebkit2gtk-4.1-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc)
run_packages=(xvfb xauth dbus dbus-x11 v2ray iproute2 nftables procps curl glib-networking xdg-utils
  dconf-gsettings-backend)
test_packages=(openbox webkit2gtk-driver chromium xdotool x11-utils clang-format clang-tidy)
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest python3)
fuzz_packages=(clang-16 libclang-rt-16-dev)
package_packages=(dpkg-dev fakeroot lintian appstream desktop-file-utils nsis xdotool)

wanted=()
for group in "${@:-test}"; do
  case "$group" in
    build) wanted+=("${build_packages[@]}") ;;
    run) wanted+=("${build_packages[@]}" "${run_packages[@]}") ;;
    test) wanted+=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
          "${fuzz_packages[@]}" "${package_packages[@]}") ;;
    windows) wanted+=("${windows_packages[@]}") ;;
    fuzz) wanted+=("${build_packages[@]}" "${fuzz_packages[@]}") ;;
    package) wanted+=("${build_packages[@]}" "${windows_packages[@]}" "${package_packages[@]}") ;;
    *) echo "unknown group: $group" >&2; exit 2 ;;
  esac
done
command -v node >/dev/null && command -v npm >/dev/null || wanted+=(nodejs npm)

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
