#!/usr/bin/env bash
# Runs a command inside a private D-Bus session and a virtual X screen; exits with the
# command's own status.
set -u
if [ "$#" -eq 0 ]; then
  echo "usage: run-gui.sh COMMAND [ARG...]" >&2
  exit 2
fi
for tool in dbus-run-session xvfb-run; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-gui.sh: $tool is not installed" >&2
    exit 127
  fi
done
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
