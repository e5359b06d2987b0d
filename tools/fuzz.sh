#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for SECONDS (default 60).
#
#   tools/fuzz.sh [SECONDS] [--merge]
#
# Each target starts from its committed corpus fuzz/corpus/<target>/; what a
# run finds goes to build/fuzz/found/<target>/, never into the tree. With
# --merge, the inputs that add coverage are then merged into the committed
# corpus (libFuzzer's -merge=1), keeping it small. A crash, a leak, a timeout
# or a sanitizer report fails the script; the reproducer is left under
# build/fuzz/artifacts/.
#
# FUZZ_BUILD_DIR overrides the build directory.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

seconds=60
merge=0
for a in "$@"; do
  case "$a" in
    --merge) merge=1 ;;
    ''|*[!0-9]*) echo "usage: $0 [SECONDS] [--merge]" >&2; exit 2 ;;
    *) seconds=$a ;;
  esac
done

build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=(cmdline_fuzz path_fuzz)
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

# The platform library, instrumented for coverage, from the project's own
# source selection; then each target linked against it with libFuzzer's main.
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLAUNCHER_TESTS=OFF "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $sanitize" >/dev/null || exit 1
cmake --build "$build" --target platform -j2 || exit 1
for t in "${targets[@]}"; do
  clang++ -std=c++20 -Wall -Wextra -Werror -g -O1 -fsanitize=fuzzer $sanitize \
    -iquote "$root/src/platform" "$root/fuzz/$t.cpp" "$build/libplatform.a" -pthread \
    -o "$build/$t" || exit 1
done

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
rc=0
for t in "${targets[@]}"; do
  corpus=$root/fuzz/corpus/$t
  found=$build/found/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$found" "$artifacts"
  echo "== $t: ${seconds}s"
  # New inputs go to the first directory; the committed corpus is only read.
  if ! "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1024 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$found" "$corpus" 2>"$build/$t.log"; then
    rc=1
    echo "!! $t failed; the reproducer is in $artifacts/" >&2
    grep -v -E '^#[0-9]+' "$build/$t.log" | tail -n 60 >&2
    continue
  fi
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$build/$t.log" || true
  if [ "$merge" = 1 ]; then
    "$build/$t" -merge=1 -max_len=1024 "$corpus" "$found" 2>"$build/$t.merge.log" || {
      rc=1
      echo "!! merging into $corpus failed" >&2
      tail -n 20 "$build/$t.merge.log" >&2
    }
    echo "   corpus: $(ls "$corpus" | wc -l) inputs"
  fi
done
exit $rc
