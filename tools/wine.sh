#!/usr/bin/env bash
# Runs Windows programs under Wine for the tests, in a private prefix.
#
#   tools/wine.sh start            create/boot the prefix, start a persistent server
#   tools/wine.sh run EXE [ARGS]   run one program (CTest's cross-compiling emulator)
#   tools/wine.sh stop             stop this prefix's server, and only it
#   tools/wine.sh ctest [ARGS]     start, ctest --preset windows ARGS, stop
#
# Wine's background services inherit the standard streams of whatever first
# starts them. If that is a test whose output is being captured, the capture
# never sees end of file and the run hangs; so the server and the boot (or,
# for a prefix booted before, its services) are started here first, with all
# three streams on /dev/null.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
export WINEPREFIX="${LAUNCHER_WINEPREFIX:-$root/build/windows/wineprefix}"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts during the boot.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

start() {
  mkdir -p "$WINEPREFIX"
  # One boot at a time, even when several tests start together.
  exec 9>"$WINEPREFIX/.lock"
  flock 9
  # The server answers 0 when this call started it, 2 when it was running.
  fresh=0
  "$wineserver" -p </dev/null >/dev/null 2>&1 && fresh=1
  if [ ! -f "$WINEPREFIX/.booted" ]; then
    "$wine64" wineboot --init </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.booted"
  elif [ "$fresh" = 1 ]; then
    # A booted prefix under a new server: its services are not running yet,
    # and would otherwise be started by the first test, on its streams.
    "$wine64" wineboot </dev/null >/dev/null 2>&1 || true
  fi
  flock -u 9
  exec 9>&-
}

stop() {
  [ -d "$WINEPREFIX" ] && "$wineserver" -k </dev/null >/dev/null 2>&1 || true
}

cmd=${1:-}
shift || true
case "$cmd" in
  start) start ;;
  stop) stop ;;
  run)
    start
    exec "$wine64" "$@"
    ;;
  ctest)
    start
    rc=0
    (cd "$root" && ctest --preset windows "$@") || rc=$?
    stop
    exit $rc
    ;;
  *)
    echo "usage: $0 start|run EXE [ARGS]|stop|ctest [ARGS]" >&2
    exit 2
    ;;
esac
