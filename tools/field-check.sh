#!/usr/bin/env bash
# Runs the field check of a Windows tests archive under Wine as an operator
# runs it on Windows: the archive alone is copied into a fresh folder whose
# path holds a space and a non-ASCII letter, unpacked there, and its one
# command run through Wine's own cmd.exe, in a Wine prefix of its own whose
# only drive besides C: is that folder, so that nothing of the build tree is
# within reach. Passes when the runner exits 0, its closing line counts 0
# failed, it ran as many programs as the archive lists, the report's first
# line is PASSED and its second names the launcher's version, and
# test-report.xml parses and holds as many test cases as the closing line
# counts.
#
#   bash tools/field-check.sh build/release/launcher-<version>-windows-x86_64-tests.zip
set -euo pipefail
archive=$(realpath "$1")
top=$(basename "$archive" .zip)
work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-field-check.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
cleanup() {
  [ -d "$WINEPREFIX" ] && "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site/Prüfung der Tests"
mkdir -p "$site"
cp "$archive" "$site/"
(cd "$site" && unzip -q "$(basename "$archive")")

# The server and the boot first, all three streams on /dev/null (see
# tools/wine.sh); then the drive that maps the whole file system is taken
# away and D: given the site.
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
"$wine64" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -k </dev/null >/dev/null 2>&1 || true
rm -f "$WINEPREFIX/dosdevices/z:"
ln -s "$work/site" "$WINEPREFIX/dosdevices/d:"
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
"$wine64" wineboot </dev/null >/dev/null 2>&1 || true

start=$(date +%s)
set +e
(cd "$site/$top" && "$wine64" cmd.exe /c run-tests.cmd </dev/null) | tee "$work/output.txt"
rc=${PIPESTATUS[0]}
set -e
echo "The field check took $(($(date +%s) - start)) s under Wine; its report:"
tr -d '\r' <"$site/$top/test-report.txt" | sed -n '1,/^$/p'

tr -d '\r' <"$work/output.txt" >"$work/lines.txt"
closing=$(tail -n 1 "$work/lines.txt")
listed=$(grep -c . "$site/$top/bin/tests.txt")
ran=$(grep -cE '^(passed   |FAILED   |TIMED OUT|not run  ) ' "$work/lines.txt" || true)
fail=0
[ "$rc" = 0 ] || { echo "the runner exited with status $rc" >&2; fail=1; }
[[ "$closing" =~ ^[0-9]+\ passed,\ 0\ failed,\ [0-9]+\ skipped$ ]] ||
  { echo "the closing line is not one with 0 failed: $closing" >&2; fail=1; }
[ "$ran" = "$listed" ] || { echo "$ran programs ran of the $listed the archive lists" >&2; fail=1; }
report="$site/$top/test-report.txt"
verdict=$(tr -d '\r' <"$report" | sed -n 1p)
[ "$verdict" = PASSED ] || { echo "the report's first line is not PASSED: $verdict" >&2; fail=1; }
version=${top#launcher-}
version=${version%-windows-x86_64-tests}
second=$(tr -d '\r' <"$report" | sed -n 2p)
# The version resource's FileVersion has a fourth number, 0.
want="Launcher $version.0, SHA-256 $(sha256sum <"$site/$top/bin/launcher.exe" | cut -d' ' -f1)"
[ "$second" = "$want" ] ||
  { echo "the report's second line is not \"$want\": $second" >&2; fail=1; }
counted=0
[[ "$closing" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped$ ]] &&
  counted=$((BASH_REMATCH[1] + BASH_REMATCH[2] + BASH_REMATCH[3]))
cases=$(python3 -c '
import sys, xml.etree.ElementTree as ET
print(sum(1 for _ in ET.parse(sys.argv[1]).getroot().iter("testcase")))
' "$site/$top/test-report.xml") || cases="no number (it does not parse)"
[ "$cases" = "$counted" ] ||
  { echo "test-report.xml holds $cases test cases, the closing line counts $counted" >&2; fail=1; }
[ "$fail" = 0 ] || { tr -d '\r' <"$site/$top/test-report.txt" | sed -n '/^====/,$p' >&2; exit 1; }
echo "Field check passed: $ran programs, $closing, $cases test cases in test-report.xml."
