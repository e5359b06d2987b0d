#!/usr/bin/env bash
# Makes the release archives of the checked-out tree, for Linux and for
# Windows, in fresh build directories, and gathers them with one SHA256SUMS
# in build/release/. Installs missing Debian packages first.
#
#   bash tools/release.sh
#
# The same commit gives the same bytes wherever and whenever this runs
# (tools/check-reproducible.sh shows it); the archives' members are dated at
# the commit's time, or at SOURCE_DATE_EPOCH when that is set.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tools/install-deps.sh cmake g++ g++-mingw-w64-x86-64-win32 zip git >/dev/null

out=build/release
rm -rf "$out"
mkdir -p "$out"
for os in linux windows; do
  rm -rf "build/release-$os"
  cmake --preset "release-$os" >/dev/null
  cmake --build --preset "release-$os" >"build/release-$os.log" 2>&1 ||
    { cat "build/release-$os.log" >&2; exit 1; }
  cp "build/release-$os"/dist/launcher-*.* "$out/"
  cat "build/release-$os/dist/SHA256SUMS" >>"$out/SHA256SUMS.unsorted"
done
LC_ALL=C sort -k2 "$out/SHA256SUMS.unsorted" >"$out/SHA256SUMS"
rm "$out/SHA256SUMS.unsorted"
echo "Release archives in $PWD/$out:"
cat "$out/SHA256SUMS"
