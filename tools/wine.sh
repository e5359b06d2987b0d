#!/usr/bin/env bash
# Runs Windows programs under Wine for the tests, in a private prefix.
#
#   tools/wine.sh start            create/boot the prefix, start a persistent server
#   tools/wine.sh run EXE [ARGS]   run one program (CTest's cross-compiling emulator)
#   tools/wine.sh stop             stop this prefix's server, and only it
#   tools/wine.sh ctest [ARGS]     start, ctest --preset windows ARGS, stop
#   tools/wine.sh display EXE [ARGS]
#                                  run one program under a display of its
#                                  own: a virtual X server (Xvfb) on a free
#                                  display number and a prefix and server of
#                                  their own started under it, all three
#                                  stopped afterwards
#
# Without a display (the default for every other test) Wine gives no console
# a window. Under one, a console made for a process gets a window unless it
# was started with CREATE_NO_WINDOW, which is what the display mode lets a
# test see. The display must be there when the prefix's server starts: a
# program given one inside a server started without it gets no window.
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

# How long a first boot may take, and a start wait for another's boot of the
# same prefix, in seconds: a first boot takes a minute at most, even under
# load. LAUNCHER_WINE_WAIT gives another.
lockWait=${LAUNCHER_WINE_WAIT:-180}

start() {
  mkdir -p "$WINEPREFIX"
  # One boot at a time, even when several tests start together. The lock's
  # descriptor (9) is closed for every Wine process started here: the server
  # and the services the boot starts outlive this script, and one that held
  # it would keep every later start of the prefix waiting, after a boot that
  # failed too.
  exec 9>"$WINEPREFIX/.lock"
  if ! flock -w "$lockWait" 9; then
    echo "$0: the Wine prefix $WINEPREFIX is still locked after $lockWait s ($WINEPREFIX/.lock): another start of it is booting, or hung" >&2
    exit 1
  fi
  # The server answers 0 when this call started it, 2 when it was running.
  fresh=0
  "$wineserver" -p </dev/null >/dev/null 2>&1 9>&- && fresh=1
  if [ ! -f "$WINEPREFIX/.booted" ]; then
    if ! timeout "$lockWait" "$wine64" wineboot --init </dev/null >/dev/null 2>&1 9>&-; then
      echo "$0: the first boot of the Wine prefix $WINEPREFIX failed, or did not end within $lockWait s" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.booted"
    # The session that made the prefix is not the one the tests run in:
    # under Wine 8, consoles answered slower in it for the whole run (the
    # relay test took 10 s in place of 1). Its server is stopped, and the
    # prefix started again as a booted one.
    "$wineserver" -k </dev/null >/dev/null 2>&1 9>&- || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 9>&- || true
    "$wineserver" -p </dev/null >/dev/null 2>&1 9>&- || true
    "$wine64" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  elif [ "$fresh" = 1 ]; then
    # A booted prefix under a new server: its services are not running yet,
    # and would otherwise be started by the first test, on its streams.
    "$wine64" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
  flock -u 9
  exec 9>&-
}

# Runs "$@" under Wine with its standard error relayed through a file. Wine
# gives every process that a program starts the program's Unix standard error,
# whatever the Windows handles say; some of those processes (the console host
# and the desktop that a console of a test's brings) outlive the program, by
# seconds or until the server stops. Given our standard error itself, they
# would keep whatever captures it (CTest) waiting for its end long after the
# program. The file is copied to our standard error as it grows, until the
# program has ended and all it wrote is copied.
runProgram() {
  local err rc=0
  # In the prefix, so that one left by a run that was killed goes with it.
  err=$(mktemp "$WINEPREFIX/stderr.XXXXXX")
  "$wine64" "$@" <&0 2>"$err" &
  local program=$!
  tail -n +1 -s 0.05 --pid="$program" -f "$err" >&2 &
  local copy=$!
  wait "$program" || rc=$?
  wait "$copy" || true
  rm -f "$err"
  return $rc
}

stop() {
  [ -d "$WINEPREFIX" ] && "$wineserver" -k </dev/null >/dev/null 2>&1 || true
}

# Runs "$@" under a new Xvfb display, in the display prefix under a server
# started there; stops that server and that Xvfb (by its process id) after.
display() {
  local xvfb
  xvfb=$(command -v Xvfb) || {
    echo "$0 display: Xvfb is not installed (Debian package xvfb): the program needs a display" >&2
    return 1
  }
  export WINEPREFIX="${LAUNCHER_WINEPREFIX:-$root/build/windows/wineprefix}-display"
  mkdir -p "$WINEPREFIX"
  # What a run that was killed outright left: its server, which is stopped
  # before ours starts, and its Xvfb, known by the process id it wrote and
  # by the prefix in its environment, so that no other Xvfb is ever hit.
  stop
  pidFile="$WINEPREFIX/.xvfb-pid"
  local old
  if old=$(cat "$pidFile" 2>/dev/null) && [ -r "/proc/$old/environ" ] &&
    tr '\0' '\n' 2>/dev/null <"/proc/$old/environ" | grep -qxF "LAUNCHER_XVFB_PREFIX=$WINEPREFIX"; then
    kill "$old" 2>/dev/null || true
  fi
  local numberFile
  numberFile=$(mktemp)
  # Xvfb takes the first free display number and writes it once it accepts
  # connections.
  LAUNCHER_XVFB_PREFIX="$WINEPREFIX" "$xvfb" -displayfd 3 -nolisten tcp -screen 0 1024x768x24 \
    3>"$numberFile" </dev/null >/dev/null 2>&1 &
  xvfbPid=$!
  echo "$xvfbPid" >"$pidFile"
  trap 'stop; kill "$xvfbPid" 2>/dev/null; wait "$xvfbPid" 2>/dev/null; rm -f "$pidFile"' EXIT
  local number=""
  for _ in $(seq 100); do
    number=$(cat "$numberFile")
    [ -n "$number" ] && break
    kill -0 "$xvfbPid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$numberFile"
  if [ -z "$number" ]; then
    echo "$0 display: Xvfb gave no display number within 10 s" >&2
    return 1
  fi
  export DISPLAY=":$number"
  if ! start; then
    echo "$0 display: the Wine prefix $WINEPREFIX did not start under display $DISPLAY" >&2
    return 1
  fi
  local rc=0
  runProgram "$@" || rc=$?
  [ "$rc" = 0 ] || echo "$0 display: the program ended with status $rc under display $DISPLAY" >&2
  return $rc
}

cmd=${1:-}
shift || true
case "$cmd" in
  start) start ;;
  stop) stop ;;
  run)
    start
    rc=0
    runProgram "$@" || rc=$?
    exit $rc
    ;;
  ctest)
    # The tests (whose programs this script runs, as CTest's emulator) in the
    # prefix that is started and stopped here. At most 8 at a time by
    # default, or one a core where there are fewer; CTEST_PARALLEL_LEVEL
    # gives another number (1: one at a time).
    export LAUNCHER_WINEPREFIX="$WINEPREFIX"
    cores=$(nproc)
    export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$((cores < 8 ? cores : 8))}"
    start
    rc=0
    (cd "$root" && ctest --preset windows "$@") || rc=$?
    stop
    exit $rc
    ;;
  display)
    rc=0
    display "$@" || rc=$?
    exit $rc
    ;;
  *)
    echo "usage: $0 start|run EXE [ARGS]|stop|ctest [ARGS]|display EXE [ARGS]" >&2
    exit 2
    ;;
esac
