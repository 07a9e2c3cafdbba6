#!/bin/sh
# run-xvfb.sh COMMAND [ARG...]: runs COMMAND inside a private D-Bus session and a virtual X
# screen of its own, and exits with its status. The X server picks a free display itself
# (-displayfd), so that many window tests may start at the same moment.
set -u
if [ "$#" -eq 0 ]; then
  echo "usage: run-xvfb.sh COMMAND [ARG...]" >&2
  exit 2
fi
for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-xvfb.sh: $tool is not installed" >&2
    exit 127
  fi
done
# running PID: whether our child PID is there and not yet a zombie (kill -0 says yes to both).
running() {
  st=Z
  read -r _ _ st _ 2>/dev/null <"/proc/$1/stat"
  [ "$st" != Z ]
}
# stop_server PID: ends our X server and reaps it. The server checks for a TERM and then
# waits, and one that lands between the two is missed: it would wait on for ten minutes. So
# TERM goes again every twentieth of a second, and KILL after five seconds, until it is a
# zombie. Until the wait reaps it, its pid cannot be another process's, and no helper
# process outlives this script.
stop_server() {
  n=0
  while [ "$n" -lt 100 ] && running "$1"; do
    kill "$1" 2>/dev/null
    sleep 0.05
    n=$((n + 1))
  done
  ! running "$1" || kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarn-xvfb-XXXXXX") || exit 1
# -noreset: a client that leaves (a probe like xwininfo) would reset the server, dropping a
# connection that arrived meanwhile.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/log" 2>&1 &
xpid=$!
i=0
until [ -s "$dir/display" ]; do
  i=$((i + 1))
  if ! running "$xpid" || [ "$i" -gt 400 ]; then
    echo "run-xvfb.sh: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    stop_server "$xpid"
    rm -rf "$dir"
    exit 125
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$dir/display")"
export DISPLAY
dbus-run-session -- "$@"
status=$?
# A failure may be the X server's: what it wrote, and whether it was still there, go with it.
if [ "$status" != 0 ]; then
  running "$xpid" || echo "run-xvfb.sh: the X server on $DISPLAY had exited" >&2
  if [ -s "$dir/log" ]; then
    echo "run-xvfb.sh: the X server wrote:" >&2
    cat "$dir/log" >&2
  fi
fi
stop_server "$xpid"
rm -rf "$dir"
exit "$status"
