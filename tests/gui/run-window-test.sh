#!/bin/sh
# run-window-test.sh PROGRAM [ARG...]: runs one window-test process as the window tests run:
# their environment, a private session bus and an X screen of its own (run-xvfb.sh). CTest
# runs each window test through it, and a plain run of the program starts each of its tests
# through it, so both see the same environment.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# No GL: the cairo renderer needs none, and GDK's probe of it loads Mesa's driver and unloads
# it again, whose kept memory a sanitizer build's leak check then reports from an unknown
# module.
export QUARN_GUI_CHILD=1 NO_PROXY='*' no_proxy='*' \
  LSAN_OPTIONS="suppressions=$here/../lsan.supp" GSK_RENDERER=cairo GDK_DEBUG=gl-disable GDK_BACKEND=x11 \
  GTK_A11Y=none NO_AT_BRIDGE=1 GNOTIFICATION_BACKEND=freedesktop G_DEBUG=fatal-criticals
exec "$here/run-xvfb.sh" "$@"
