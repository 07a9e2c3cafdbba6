#!/bin/sh
# open-window.sh: starts the installed quarn under a virtual screen and a private session
# bus (the window tests' run-xvfb.sh) with a fresh home, and waits up to 30 s for its
# window "Quarn" to show. Prints the window's line of the X tree and exits 0 once it shows.
set -u
if [ "${1:-}" != --inner ]; then
  scratch=$(mktemp -d /tmp/quarn-window-XXXXXX) || exit 1
  mkdir -p "$scratch/home" "$scratch/xdg"
  chmod 0700 "$scratch/xdg"
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/xdg" GTK_A11Y=none NO_AT_BRIDGE=1
  export HOME XDG_RUNTIME_DIR GTK_A11Y NO_AT_BRIDGE
  here=$(dirname "$0")
  sh "$here/../gui/run-xvfb.sh" sh "$0" --inner "$scratch" 2>"$scratch/bus.log"
  status=$?
  if [ "$status" != 0 ]; then
    echo "no window named Quarn; the program wrote:" >&2
    cat "$scratch/quarn.log" "$scratch/bus.log" >&2
  fi
  exit "$status"
fi

scratch=$2
quarn >"$scratch/quarn.log" 2>&1 &
q=$!
i=0
while [ "$i" -lt 300 ]; do
  if xwininfo -name Quarn 2>/dev/null | grep -q 'Map State: IsViewable'; then
    xwininfo -root -tree | grep '"Quarn": (' | sed 's/^ *//'
    kill "$q"
    wait "$q"
    exit 0
  fi
  kill -0 "$q" 2>/dev/null || break
  i=$((i + 1))
  sleep 0.1
done
kill "$q" 2>/dev/null
exit 1
