#!/usr/bin/env bash
# Shows Wine's deadlock of a process that a Ctrl+C (a Unix SIGINT) reaches
# while it is inside CreateProcessW: starter.exe starts a trivial child in a
# loop; this script sends it a SIGINT every few milliseconds and watches its
# count of starts. When the count stands still for STALL seconds, the process
# is deadlocked: the script says at which start, shows its threads' stacks
# (with gdb, when there is one) and ends it. It runs in a Wine prefix of its
# own and ends only what it started: the starter by its process id, and the
# prefix's own wineserver.
#
#   tools/wine-fork-deadlock/run.sh [LIMIT_S [INTERVAL_MS [STALL_S]]]
#     LIMIT_S      the longest the whole run may take (default 120)
#     INTERVAL_MS  between two SIGINTs (default 3)
#     STALL_S      how long a count standing still means a deadlock (default 5)
# Exit status: 0 when the deadlock was seen, 1 when it was not within the
# limit, 2 when the program could not be built or started.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
limit=${1:-120}
interval=${2:-3}
stall=${3:-5}
work="$root/build/wine-fork-deadlock"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

x86_64-w64-mingw32-g++ -std=c++20 -O2 -static -municode -o "$work/starter.exe" "$here/starter.cpp" ||
  exit 2

# The prefix's own server, and a booted prefix, before the timed run.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot --init </dev/null >/dev/null 2>&1

log="$work/starter.log"
: >"$log"
"$wine64" "$work/starter.exe" </dev/null >"$log" 2>&1 &
pid=$!
stop() {
  kill -KILL "$pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  wait "$pid" 2>/dev/null
}
trap stop EXIT

count() { tail -n 1 "$log" | sed -n 's/^started \([0-9]*\).*/\1/p'; }
deadline=$((SECONDS + limit))
# Its handler is in place once it has made its first start: a SIGINT before
# that ends it, as it would end any process.
until [ -n "$(count)" ]; do
  if ((SECONDS >= deadline)) || ! kill -0 "$pid" 2>/dev/null; then
    echo "the starter did not start"; exit 2
  fi
  sleep 0.05
done
last="" still_since=$SECONDS
while ((SECONDS < deadline)); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the starter ended by itself:"; tail -n 3 "$log"; exit 2
  fi
  kill -INT "$pid" 2>/dev/null
  sleep "0.$(printf '%03d' "$interval")"
  now=$(count)
  if [ "$now" != "$last" ]; then
    last=$now still_since=$SECONDS
  elif [ -n "$now" ] && ((SECONDS - still_since >= stall)); then
    echo "deadlocked: no start for ${stall} s after start $now ($(tail -n 1 "$log"))"
    if command -v gdb >/dev/null; then
      timeout 30 gdb -p "$pid" -batch -ex 'thread apply all bt' 2>/dev/null |
        grep -E '^(Thread|#)' | head -n 60
    fi
    exit 0
  fi
done
echo "no deadlock within ${limit} s: ${last:-0} starts"
exit 1
