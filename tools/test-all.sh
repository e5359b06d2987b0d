#!/usr/bin/env bash
# Builds the launcher for Linux and for Windows and runs every test: natively,
# then the Windows build under Wine. Installs missing Debian packages first.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(cmake g++ googletest libgtest-dev g++-mingw-w64-x86-64-posix wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}" || exit 1
fi

rc=0
step() { "$@" || { rc=1; return 1; }; }

step cmake --preset linux && step cmake --build --preset linux && step ctest --preset linux
step cmake --preset windows && step cmake --build --preset windows && step tools/wine.sh ctest
exit $rc
