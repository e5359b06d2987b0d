#!/usr/bin/env bash
# Hardening checks of the Linux build, run by CI before the ordinary tests:
#   - every test under AddressSanitizer and UndefinedBehaviorSanitizer
#     (preset linux-asan);
#   - the child-process and captured-command tests under ThreadSanitizer
#     (preset linux-tsan);
#   - each fuzz target for SECONDS (tools/fuzz.sh; default 60).
#
#   tools/check-hardening.sh [SECONDS]
#
# Every step runs even when an earlier one failed; the exit status is 1 if any
# did. Installs the missing Debian packages first.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tools/install-deps.sh cmake clang libclang-rt-dev googletest libgtest-dev || exit 1

start=$SECONDS
rc=0
failed=()
step() { "$@" || { rc=1; failed+=("$*"); return 1; }; }

step cmake --preset linux-asan && step cmake --build --preset linux-asan && step ctest --preset linux-asan
step cmake --preset linux-tsan && step cmake --build --preset linux-tsan && step ctest --preset linux-tsan
step tools/fuzz.sh "${1:-60}"

if [ $rc -eq 0 ]; then
  echo "Hardening checks passed in $((SECONDS - start)) s"
else
  printf 'Hardening check failed: %s\n' "${failed[@]}" >&2
fi
exit $rc
