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

tools/install-deps.sh cmake g++ g++-mingw-w64-x86-64-win32 zip unzip git >/dev/null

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
# Each archive of the launcher carries its license and the notices of the
# runtime libraries linked into it.
for archive in "$out"/launcher-*-x86_64.zip "$out"/launcher-*-x86_64.tar.gz; do
  case "$archive" in
    *.zip) members=$(unzip -Z1 "$archive") ;;
    *) members=$(tar -tzf "$archive") ;;
  esac
  for f in LICENSE THIRD-PARTY-NOTICES.txt; do
    grep -q "/$f\$" <<<"$members" || { echo "$archive lacks $f" >&2; exit 1; }
  done
done
rm "$out/SHA256SUMS.unsorted"
echo "Release archives in $PWD/$out:"
cat "$out/SHA256SUMS"
