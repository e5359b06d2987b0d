#!/usr/bin/env bash
# Builds the release of the checked-out commit twice, from two clones at
# different paths, one after the other, the second under another umask and
# time zone, and compares the checksums of the archives and of the
# executables and debug files that go in them. Both lists are printed; a
# difference fails and names the file.
#
#   bash tools/check-reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/tools/install-deps.sh" git

commit=$(git -C "$root" rev-parse HEAD)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "Uncommitted changes are left out: this checks commit $commit" >&2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# What is compared, relative to a clone's build directory.
files=(release/SHA256SUMS
  release-linux/bin/launcher release-linux/stripped/launcher release-linux/stripped/launcher.debug
  release-windows/bin/launcher.exe release-windows/bin/launcher.exe.debug
  release-windows-tests/bin/test-runner.exe release-windows-tests/bin/tests.txt)

build() {
  local dir=$1
  git clone -q --no-hardlinks "$root" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  (cd "$dir" && bash tools/release.sh >/dev/null)
  (cd "$dir/build" && sha256sum "${files[@]}" release/launcher-*)
}

echo "Release of $commit, first build:"
build "$work/a/launcher" | tee "$work/first.sums"
echo "Second build, at another path, umask 077, TZ=Pacific/Chatham:"
(umask 077 && TZ=Pacific/Chatham build "$work/second-build-somewhere-else/src") |
  tee "$work/second.sums"

differ=$(LC_ALL=C join -j 2 -o 0,1.1,2.1 -a 1 -a 2 -e - \
  <(LC_ALL=C sort -k2 "$work/first.sums") <(LC_ALL=C sort -k2 "$work/second.sums") |
  awk '$2 != $3 {print $1}')
if [ -n "$differ" ]; then
  echo "Not reproducible: these files differ between the two builds:" >&2
  printf '  %s\n' $differ >&2
  exit 1
fi
echo "Reproducible: both builds gave the same bytes."
