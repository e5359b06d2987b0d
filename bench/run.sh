#!/usr/bin/env bash
# Benchmarks of the launcher; every result is a ratio between commands run in
# interleaved rounds within this one invocation (see bench/README.md).
#
#   bash bench/run.sh [--smoke] [--only FIGURE]...
#
# FIGURE is one of startup, wine, capture, selection, size (default: all).
# --smoke uses tiny sizes and few rounds: it checks that everything runs.
# Sizes and round counts can be overridden with the BENCH_* variables below.
# BENCH_BASELINE=<git revision> also builds the launcher of that revision and
# runs it as "baseline" in the same rounds, for before/after ratios.
# BENCH_LINUX_LDFLAGS adds link options to the Linux launcher (not to the
# baseline), to try a build setting against the baseline.
# Builds go to build/bench (override with BENCH_OUT); results, with the raw
# runs, to build/bench/results/<date>/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

smoke=0
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --only) only+=("$2"); shift ;;
    -h|--help) sed -n '2,15p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "usage: bash bench/run.sh [--smoke] [--only startup|wine|capture|selection|size]..." >&2; exit 2 ;;
  esac
  shift
done
wanted() {
  [ ${#only[@]} -eq 0 ] && return 0
  local f
  for f in "${only[@]}"; do [ "$f" = "$1" ] && return 0; done
  return 1
}

if [ $smoke -eq 1 ]; then
  : "${BENCH_ROUNDS_STARTUP:=5}" "${BENCH_ROUNDS_WINE:=3}" "${BENCH_ROUNDS_CAPTURE:=2}"
  : "${BENCH_CAPTURE_BYTES:=$((8 << 20))}" "${BENCH_SETTLE:=0}"
  : "${BENCH_EPOCHS:=1000}" "${BENCH_ROUNDS_SELECTION:=3}"
else
  : "${BENCH_ROUNDS_STARTUP:=200}" "${BENCH_ROUNDS_WINE:=40}" "${BENCH_ROUNDS_CAPTURE:=3}"
  : "${BENCH_CAPTURE_BYTES:=$((1 << 30))}" "${BENCH_SETTLE:=5}"
  : "${BENCH_EPOCHS:=100000}" "${BENCH_ROUNDS_SELECTION:=5}"
fi

out=${BENCH_OUT:-$root/build/bench}
stamp=$(date +%Y%m%d-%H%M%S)
res=$out/results/$stamp$([ $smoke -eq 1 ] && echo -smoke || true)
mkdir -p "$res" "$out/tools"
export BENCH_SUMMARY=$res/summary.txt
: >"$BENCH_SUMMARY"

say() { printf '%s\n' "$*" | tee -a "$BENCH_SUMMARY"; }
note() { printf '%s\n' "$*"; }
load() { uptime | sed 's/.*load average: /load average /'; }

# ---------------------------------------------------------------------------
# Tools and builds
need=(cmake g++ gcc python3 time)
if wanted wine || wanted size; then need+=(g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64); fi
"$root/tools/install-deps.sh" "${need[@]}"

python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
stats() { "$python" "$here/lib/stats.py" "$@"; }

note "== building (build dir $out)"
cmake --preset linux -B "$out/linux" -DLAUNCHER_TESTS=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="${BENCH_LINUX_LDFLAGS:-}" >"$res/build-linux.log"
cmake --build "$out/linux" -j2 --target launcher >>"$res/build-linux.log"
if wanted wine || wanted size; then
  cmake --preset windows -B "$out/windows" -DLAUNCHER_TESTS=OFF >"$res/build-windows.log"
  cmake --build "$out/windows" -j2 --target launcher >>"$res/build-windows.log"
fi
# The launcher of another revision, built from that revision's own tree.
baseline=${BENCH_BASELINE:-}
if [ -n "$baseline" ]; then
  note "== building baseline $baseline"
  bsrc=$out/baseline/src
  commit=$(git -C "$root" rev-parse --verify "$baseline^{commit}")
  # The same revision as last time keeps its tree, and so its builds.
  if [ "$(cat "$out/baseline/commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$bsrc" && mkdir -p "$bsrc"
    git -C "$root" archive "$commit" | tar -x -C "$bsrc"
    echo "$commit" >"$out/baseline/commit"
  fi
  cmake -S "$bsrc" --preset linux -B "$out/baseline/linux" -DLAUNCHER_TESTS=OFF >"$res/build-baseline.log"
  cmake --build "$out/baseline/linux" -j2 --target launcher >>"$res/build-baseline.log"
  if wanted wine; then
    cmake -S "$bsrc" --preset windows -B "$out/baseline/windows" -DLAUNCHER_TESTS=OFF >>"$res/build-baseline.log"
    cmake --build "$out/baseline/windows" -j2 --target launcher >>"$res/build-baseline.log"
  fi
fi
cc=(gcc -O2 -Wall -Wextra)
for t in interleave trivial flood firsttouch spawnwrap; do
  "${cc[@]}" -o "$out/tools/$t" "$here/src/$t.c"
done
# With the shared C++ runtime: what loading it costs (with BENCH_LINUX_LDFLAGS when given).
g++ -O2 ${BENCH_LINUX_LDFLAGS:-} -o "$out/tools/cxxtrivial" "$here/src/cxxtrivial.cpp"
if wanted wine; then
  mingw=(x86_64-w64-mingw32-gcc-posix -O2 -s -Wall -Wextra)
  "${mingw[@]}" -o "$out/tools/trivial.exe" "$here/src/trivial.c"
  "${mingw[@]}" -municode -o "$out/tools/spawnwrap.exe" "$here/src/spawnwrap_windows.c"
  "${mingw[@]}" -o "$out/tools/shell32.exe" "$here/src/shell32.c" -lshell32
fi
launcher=$out/linux/bin/launcher
run=$out/tools/interleave

say "# launcher benchmarks, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, $(uname -r), $( [ $smoke -eq 1 ] && echo smoke || echo full) run, tree $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')$([ -n "$baseline" ] && echo ", baseline $baseline")"
say "# at start: $(load)"

# A fresh installation: DIR/launcher and one verified epoch whose worker is WORKER.
install_tree() {
  local dir=$1 worker=$2 name=$3 exe=$4
  rm -rf "$dir"
  mkdir -p "$dir/bins/e01"
  cp "$exe" "$dir/"
  cp "$worker" "$dir/bins/e01/$name"
  : >"$dir/bins/e01/VERIFIED"
}

# ---------------------------------------------------------------------------
if wanted startup; then
  say ""
  say "## 1. start-up overhead on Linux ($BENCH_ROUNDS_STARTUP rounds; $(load))"
  note "   launcher = launcher running a worker that exits 0; worker = that worker run directly;"
  note "   true = /bin/true; sh/python = wrappers running the same worker with both streams captured;"
  note "   floor = a minimal C program doing what the launcher does (spawn, drain two pipes, wait);"
  note "   cxx = a trivial C++ program with the shared C++ runtime (what loading that runtime costs;"
  note "   the launcher links it, and the C library, statically)."
  inst=$out/startup
  install_tree "$inst" "$out/tools/trivial" worker "$launcher"
  w=$inst/bins/e01/worker
  extra=() checks=()
  if [ -n "$baseline" ]; then
    cp "$out/baseline/linux/bin/launcher" "$inst/baseline"
    extra=(:: baseline "$inst/baseline") checks=(baseline=0)
  fi
  (cd "$inst" && "$run" -r "$BENCH_ROUNDS_STARTUP" -w 5 -o "$res/startup.tsv" -- \
    launcher "$inst/launcher" :: worker "$w" :: true /bin/true :: \
    sh bash "$here/wrappers/capture.sh" "$w" :: python "$python" "$here/wrappers/capture.py" "$w" :: \
    floor "$out/tools/spawnwrap" "$w" :: cxx "$out/tools/cxxtrivial" "${extra[@]}")
  stats check "$res/startup.tsv" launcher=0 worker=0 true=0 sh=0 python=0 floor=0 cxx=0 "${checks[@]}"
  stats ratio "$res/startup.tsv" "(launcher - worker) / true" "(launcher - worker) / true" "<=" 1.5
  stats ratio "$res/startup.tsv" "launcher / sh wrapper" "launcher / sh" "<" 1
  stats ratio "$res/startup.tsv" "launcher / python wrapper" "launcher / python" "<" 1
  stats ratio "$res/startup.tsv" "(floor - worker) / true" "(floor - worker) / true" - -
  stats ratio "$res/startup.tsv" "launcher / floor" "launcher / floor" - -
  stats ratio "$res/startup.tsv" "(cxx - true) / true" "(cxx - true) / true" - -
  if [ -n "$baseline" ]; then
    stats ratio "$res/startup.tsv" "baseline: (baseline - worker) / true" "(baseline - worker) / true" "<=" 1.5
    stats ratio "$res/startup.tsv" "launcher / baseline" "launcher / baseline" - -
  fi
  stats times "$res/startup.tsv"
fi

# ---------------------------------------------------------------------------
if wanted wine; then
  say ""
  say "## 2. start-up under Wine ($BENCH_ROUNDS_WINE rounds; $(load))"
  note "   launcher.exe running a worker.exe that exits 0, against that worker.exe run directly,"
  note "   both through wine64 under one persistent wine server; floor = a minimal C program doing"
  note "   what the launcher does (CreateProcessW, drain two pipes, wait); bare = the same without"
  note "   pipes or thread (one process start from inside a process, the least any launcher pays);"
  note "   shell32 = a trivial program that imports SHELL32.dll (as the launcher once did)."
  winst=$out/wine
  install_tree "$winst" "$out/tools/trivial.exe" worker.exe "$out/windows/bin/launcher.exe"
  extra=() checks=()
  if [ -n "$baseline" ]; then
    cp "$out/baseline/windows/bin/launcher.exe" "$winst/baseline.exe"
    extra=(:: baseline "/usr/lib/wine/wine64" "$winst/baseline.exe") checks=(baseline=0)
  fi
  # Our own prefix, and only our own server is ever stopped.
  export LAUNCHER_WINEPREFIX=${BENCH_WINEPREFIX:-$out/wineprefix}
  "$root/tools/wine.sh" start
  trap '"$root/tools/wine.sh" stop' EXIT
  wine64=/usr/lib/wine/wine64
  (export WINEPREFIX=$LAUNCHER_WINEPREFIX WINEDEBUG=-all
   cd "$winst" && "$run" -r "$BENCH_ROUNDS_WINE" -w 3 -o "$res/wine.tsv" -- \
     launcher "$wine64" "$winst/launcher.exe" :: direct "$wine64" "$winst/bins/e01/worker.exe" :: \
     floor "$wine64" "$out/tools/spawnwrap.exe" "$winst/bins/e01/worker.exe" :: \
     bare "$wine64" "$out/tools/spawnwrap.exe" --bare "$winst/bins/e01/worker.exe" :: \
     shell32 "$wine64" "$out/tools/shell32.exe" "${extra[@]}")
  "$root/tools/wine.sh" stop
  trap - EXIT
  stats check "$res/wine.tsv" launcher=0 direct=0 floor=0 bare=0 shell32=0 "${checks[@]}"
  stats ratio "$res/wine.tsv" "launcher / direct (Wine)" "launcher / direct" "<=" 1.9
  stats ratio "$res/wine.tsv" "floor / direct (Wine)" "floor / direct" - -
  stats ratio "$res/wine.tsv" "bare / direct (Wine)" "bare / direct" - -
  stats ratio "$res/wine.tsv" "launcher / floor (Wine)" "launcher / floor" - -
  stats ratio "$res/wine.tsv" "shell32 / direct (Wine)" "shell32 / direct" - -
  if [ -n "$baseline" ]; then
    stats ratio "$res/wine.tsv" "baseline / direct (Wine)" "baseline / direct" "<=" 1.9
    stats ratio "$res/wine.tsv" "launcher / baseline (Wine)" "launcher / baseline" - -
  fi
  stats times "$res/wine.tsv"
fi

# ---------------------------------------------------------------------------
if wanted capture; then
  bytes=$BENCH_CAPTURE_BYTES
  total=$((2 * bytes))
  say ""
  say "## 3. capture: a worker writes $bytes bytes to each stream, interleaved, and fails ($(load))"
  note "   launcher = launcher capturing both streams (its log to /dev/null); cats = the worker's"
  note "   streams drained by two cats into /dev/null; python = subprocess.run(capture_output=True);"
  note "   floor = a program that does nothing but fault in $total bytes of fresh memory."
  cap=$out/capture
  install_tree "$cap" "$out/tools/flood" worker "$launcher"
  w=$cap/bins/e01/worker
  # The launcher must really capture and report everything: one entry
  # holding both streams in full.
  check_bytes=100000
  if "$cap/launcher" $check_bytes 2>"$res/capture-check.log"; then
    echo "capture check: the launcher reported success for a failing worker" >&2; exit 1
  fi
  entries=$(grep -c 'Worker failed: Command' "$res/capture-check.log" || true)
  size=$(stat -c %s "$res/capture-check.log")
  if [ "$entries" != 1 ] || [ "$size" -lt $((2 * check_bytes)) ] || [ "$size" -gt $((2 * check_bytes + 1000)) ]; then
    echo "capture check: expected one failure entry with both streams, got $entries entries, $size bytes" >&2
    exit 1
  fi
  extra=() checks=()
  if [ -n "$baseline" ]; then
    cp "$out/baseline/linux/bin/launcher" "$cap/baseline"
    extra=(:: baseline "$cap/baseline" "$bytes") checks=(baseline=1)
  fi
  capture_ratios() {
    local tsv=$1
    stats ratio "$tsv" "launcher / cats" "launcher / cats" "<=" 1.0
    [ -n "$baseline" ] && stats ratio "$tsv" "baseline / cats" "baseline / cats" "<=" 1.0
    [ -n "$baseline" ] && stats ratio "$tsv" "launcher / baseline" "launcher / baseline" - -
    grep -q python "$tsv" && stats ratio "$tsv" "python / cats" "python / cats" - -
    stats ratio "$tsv" "floor (fresh memory) / cats" "floor / cats" - -
    stats ratio "$tsv" "launcher / floor" "launcher / floor" - -
    stats rss "$tsv" launcher "$total" 1.2 16
    [ -n "$baseline" ] && stats rss "$tsv" baseline "$total" 1.2 16
    grep -q python "$tsv" && stats rss "$tsv" python "$total"
    stats times "$tsv"
  }

  # Freed memory is soon handed back to the host by this kind of virtual
  # machine, after which every first touch of it is costly. Two states:
  # "recycled": each run is preceded by a program that touches and frees
  # twice the captured bytes, as on a machine whose memory is in use;
  # "settled": each run follows a pause, so its memory is fresh from the host.
  say "### recycled memory ($BENCH_ROUNDS_CAPTURE rounds)"
  (cd "$cap" && "$run" -r "$BENCH_ROUNDS_CAPTURE" -w 0 -p prime -o "$res/capture-recycled.tsv" -- \
    prime "$out/tools/firsttouch" $((2 * total)) :: \
    launcher "$cap/launcher" "$bytes" :: cats bash "$here/wrappers/drain.sh" "$w" "$bytes" :: \
    python "$python" "$here/wrappers/capture.py" "$w" "$bytes" :: floor "$out/tools/firsttouch" "$total" \
    "${extra[@]}")
  stats check "$res/capture-recycled.tsv" launcher=1 cats=1 python=1 floor=0 "${checks[@]}"
  capture_ratios "$res/capture-recycled.tsv"
  say "### settled: ${BENCH_SETTLE}s pause before each run ($BENCH_ROUNDS_CAPTURE rounds, no python)"
  (cd "$cap" && "$run" -r "$BENCH_ROUNDS_CAPTURE" -w 0 -s "$BENCH_SETTLE" -o "$res/capture-settled.tsv" -- \
    launcher "$cap/launcher" "$bytes" :: cats bash "$here/wrappers/drain.sh" "$w" "$bytes" :: \
    floor "$out/tools/firsttouch" "$total" "${extra[@]}")
  stats check "$res/capture-settled.tsv" launcher=1 cats=1 floor=0 "${checks[@]}"
  capture_ratios "$res/capture-settled.tsv"
  # The runner's peak RSS is the kernel's ru_maxrss; /usr/bin/time reports
  # the same figure, shown here once as a cross-check.
  /usr/bin/time -v -o "$res/capture-time-v.txt" "$cap/launcher" "$bytes" 2>/dev/null || true
  say "  /usr/bin/time -v, one more launcher run: $(grep 'Maximum resident' "$res/capture-time-v.txt" | sed 's/^[[:space:]]*//')"
fi

# ---------------------------------------------------------------------------
if wanted selection; then
  say ""
  say "## 4. selection among $BENCH_EPOCHS epochs, only the oldest verified ($BENCH_ROUNDS_SELECTION rounds; $(load))"
  note "   launcher = the launcher finding and running the oldest epoch's trivial worker;"
  note "   find = find bins -mindepth 2 -maxdepth 2 -name VERIFIED on the same tree."
  sel=$out/selection-$BENCH_EPOCHS
  "$python" "$here/lib/mktree.py" "$sel" "$BENCH_EPOCHS" "$out/tools/trivial" "$launcher"
  first=$(ls "$sel/bins" | sed -n 1p)
  (cd "$sel" && ./launcher 2>"$res/selection-check.log")
  grep -q "Running: bins/$first/worker" "$res/selection-check.log" || {
    echo "selection check: the launcher did not run the oldest epoch $first" >&2; exit 1; }
  [ "$(cd "$sel" && find bins -mindepth 2 -maxdepth 2 -name VERIFIED | wc -l)" = 1 ]
  extra=() checks=()
  if [ -n "$baseline" ]; then
    cp "$out/baseline/linux/bin/launcher" "$sel/baseline"
    extra=(:: baseline ./baseline) checks=(baseline=0)
  fi
  (cd "$sel" && "$run" -r "$BENCH_ROUNDS_SELECTION" -w 1 -o "$res/selection.tsv" -- \
    launcher ./launcher :: find find bins -mindepth 2 -maxdepth 2 -name VERIFIED "${extra[@]}")
  stats check "$res/selection.tsv" launcher=0 find=0 "${checks[@]}"
  stats ratio "$res/selection.tsv" "launcher / find" "launcher / find" "<=" 1.0
  if [ -n "$baseline" ]; then
    stats ratio "$res/selection.tsv" "baseline / find" "baseline / find" "<=" 1.0
    stats ratio "$res/selection.tsv" "launcher / baseline" "launcher / baseline" - -
  fi
  stats times "$res/selection.tsv"
fi

# ---------------------------------------------------------------------------
if wanted size; then
  say ""
  say "## 5. size"
  exe=$out/windows/bin/launcher.exe
  strip -o "$out/tools/launcher.stripped" "$launcher"
  x86_64-w64-mingw32-strip -o "$out/tools/launcher.exe.stripped" "$exe"
  say "  Linux launcher   $(stat -c %s "$launcher") bytes as built ($(grep -m1 CMAKE_BUILD_TYPE: "$out/linux/CMakeCache.txt" | cut -d= -f2)), $(stat -c %s "$out/tools/launcher.stripped") stripped; needs: $(objdump -p "$launcher" | awk '/NEEDED/ {printf "%s ", $2}')"
  say "  Windows launcher $(stat -c %s "$exe") bytes as built ($(grep -m1 CMAKE_BUILD_TYPE: "$out/windows/CMakeCache.txt" | cut -d= -f2)), $(stat -c %s "$out/tools/launcher.exe.stripped") stripped"
  say "  DLLs imported:   $(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {printf "%s ", $3}')"
fi

say ""
say "# at end: $(load)"
note ""
note "== summary ($BENCH_SUMMARY)"
cat "$BENCH_SUMMARY"
