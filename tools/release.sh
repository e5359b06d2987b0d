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

tools/install-deps.sh cmake g++ g++-mingw-w64-x86-64-win32 zip unzip git googletest >/dev/null

out=build/release
rm -rf "$out"
mkdir -p "$out"
# The Windows tests archive (the field check) comes from a build of its own,
# with the tests on.
for os in linux windows windows-tests; do
  rm -rf "build/release-$os"
  cmake --preset "release-$os" >/dev/null
  cmake --build --preset "release-$os" >"build/release-$os.log" 2>&1 ||
    { cat "build/release-$os.log" >&2; exit 1; }
  cp "build/release-$os"/dist/launcher-*.* "$out/"
  cat "build/release-$os/dist/SHA256SUMS" >>"$out/SHA256SUMS.unsorted"
done
LC_ALL=C sort -k2 "$out/SHA256SUMS.unsorted" >"$out/SHA256SUMS"
# Each archive of the launcher carries its license, the notices of the
# runtime libraries linked into it, and every document that its README links
# to; so does the tests archive.
linked=$(grep -o '(docs/[^)]*\.md)' README.md | tr -d '()' | sort -u)
for archive in "$out"/launcher-*-x86_64.zip "$out"/launcher-*-x86_64.tar.gz \
  "$out"/launcher-*-windows-x86_64-tests.zip; do
  case "$archive" in
    *.zip) members=$(unzip -Z1 "$archive") ;;
    *) members=$(tar -tzf "$archive") ;;
  esac
  for f in LICENSE THIRD-PARTY-NOTICES.txt $linked; do
    grep -q "/$f\$" <<<"$members" || { echo "$archive lacks $f" >&2; exit 1; }
  done
done
# The tests archive: the launcher that its tests run is the main archive's,
# the same bytes; every program that a test starts is there beside the
# tests (they look for them beside themselves), with the runner, its one
# command, and the notices of all it holds, GoogleTest's among them.
tests=$(ls "$out"/launcher-*-windows-x86_64-tests.zip)
main=${tests%-tests.zip}.zip
top=$(basename "${tests%.zip}")
members=$(unzip -Z1 "$tests")
for f in LICENSE THIRD-PARTY-NOTICES.txt run-tests.cmd test-runner.exe bin/tests.txt \
  bin/launcher.exe bin/launcher.sha256 bin/launcher_faults.exe bin/worker.exe; do
  grep -qx "$top/$f" <<<"$members" || { echo "$tests lacks $f" >&2; exit 1; }
done
grep -q '^3\. GoogleTest' <(unzip -p "$tests" "$top/THIRD-PARTY-NOTICES.txt") ||
  { echo "$tests: its notices lack GoogleTest's" >&2; exit 1; }
cmp -s <(unzip -p "$main" "$(basename "$main" .zip)/launcher.exe") \
  <(unzip -p "$tests" "$top/bin/launcher.exe") ||
  { echo "$tests: bin/launcher.exe is not the bytes of $main's launcher.exe" >&2; exit 1; }
[ "$(unzip -p "$tests" "$top/bin/launcher.sha256")" = \
  "$(unzip -p "$main" "$(basename "$main" .zip)/launcher.exe" | sha256sum | cut -d' ' -f1)  launcher.exe" ] ||
  { echo "$tests: bin/launcher.sha256 is not the SHA-256 of its launcher.exe" >&2; exit 1; }
# Each listed test program, and each program that the test sources name as
# one they start (BuiltProgram, CopyProgram, the installation's copies).
while read -r _ _ name _; do
  grep -qx "$top/bin/$name.exe" <<<"$members" || { echo "$tests lacks bin/$name.exe" >&2; exit 1; }
done < <(unzip -p "$tests" "$top/bin/tests.txt")
for name in $(grep -rhoE '(BuiltProgram|CopyProgram)\("[A-Za-z0-9_-]+"' src |
  sed -E 's/.*\("//; s/"$//' | sort -u); do
  case "$name" in runner_probe | test-runner) continue ;; esac
  grep -qx "$top/bin/$name.exe" <<<"$members" || { echo "$tests lacks bin/$name.exe" >&2; exit 1; }
done
rm "$out/SHA256SUMS.unsorted"
echo "Release archives in $PWD/$out:"
cat "$out/SHA256SUMS"
