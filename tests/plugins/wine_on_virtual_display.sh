#!/usr/bin/env bash
# Runs a Windows program under Wine on a virtual display of its own: starts Xvfb on a free
# display, runs the program there in the given Wine prefix (made first if missing), and
# afterwards stops that prefix's Wine server and the display, whatever happened. A Windows
# program cannot start the display itself. Exits with the program's status.
#   wine_on_virtual_display.sh XVFB WINEPREFIX WINE PROGRAM [ARGS...]
set -uo pipefail
xvfb=$1 prefix=$2 wine=$3
shift 3
export WINEPREFIX=$prefix WINEDEBUG=-all
# No offers to fetch Wine's .NET or web engine when the prefix is made (a dialog would wait).
export WINEDLLOVERRIDES="mscoree,mshtml="

# Under the test's time limit, so that a program that hangs in Wine's start-up still leaves
# nothing running.
limit=90
work=$(mktemp -d) || exit 1
xvfb_pid=
finish() {
  wineserver -k >/dev/null 2>&1
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM INT

# The Wine server is this run's alone: its desktop opens on this display.
wineserver -k >/dev/null 2>&1
if [ ! -d "$prefix" ]; then
  env -u DISPLAY timeout "$limit" "$wine" cmd /c exit </dev/null >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1
  [ -d "$prefix" ] || { echo "cannot make the Wine prefix $prefix"; exit 1; }
fi

# Xvfb writes the display it chose to file descriptor 3 once it takes connections.
"$xvfb" -displayfd 3 -screen 0 2048x1400x24 -nolisten tcp 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 100); do
  display=$(head -n 1 "$work/display" 2>/dev/null)
  [ -n "$display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "Xvfb did not start:"
  cat "$work/xvfb.log"
  exit 1
fi

DISPLAY=:$display timeout "$limit" "$wine" "$@" </dev/null
status=$?
[ "$status" -eq 124 ] && echo "stopped after $limit s"
exit "$status"
