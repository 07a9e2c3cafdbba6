#!/bin/sh
# isolation.sh --run PROGRAM [ARG...]: runs one unit-test program (or one of its tests) in a
# home that holds a current kill-switch marker, with recording stand-ins of pkexec, nft,
# awg-quick, systemctl and resolvconf first on PATH, and (as root) in a network namespace
# of its own that has only loopback, so a packet meant for any other address fails instead
# of leaving. Fails when the program fails, a stand-in was called, or the marker is gone or
# changed. Only nft run in a network namespace of the test's own reaches the real tool.
# It is how CTest runs every unit-test program (tests/CMakeLists.txt makes it their
# CROSSCOMPILING_EMULATOR), so the program's output and exit status pass through.
#
# isolation.sh PROGRAM...: by hand, each program's tests shared out over
# QUARN_ISOLATION_PARTS runs of it (default: every core), each run with its own home,
# namespace and stand-ins, QUARN_ISOLATION_JOBS of them at once (default every core).
set -u
if [ "${1:-}" != "--one" ] && [ "${1:-}" != "--run" ]; then
  [ "$#" -gt 0 ] || exit 0
  jobs="${QUARN_ISOLATION_JOBS:-$(nproc)}"
  parts="${QUARN_ISOLATION_PARTS:-$jobs}"
  for prog in "$@"; do
    i=0
    while [ "$i" -lt "$parts" ]; do
      printf '%s\n%s\n%s\n' "$prog" "$i" "$parts"
      i=$((i + 1))
    done
  done | xargs -d '\n' -n 3 -P "$jobs" sh "$0" --one
  exit $(($? != 0))
fi
mode="$1"
# --one PROGRAM PART PARTS: the tests whose place in the program's list is PART modulo PARTS.
prog="$2"
if [ "$mode" = --run ]; then
  shift 2
else
  part="$3"
  parts="$4"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-isolation-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
home="$work/home"
mkdir -p "$work/bin" "$home/.config/quarn" "$home/.cache" "$home/.local/share" \
  "$home/.local/state" "$home/run" "$home/tmp"
chmod -R go-rwx "$work"
calls="$work/calls"
: >"$calls"
for tool in pkexec nft awg-quick systemctl resolvconf; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 0\n' "$tool" "$calls" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
# nft inside a network namespace of a test's own changes nothing of the machine's: that
# call goes to the real tool. The namespace the program itself starts in is written to
# $work/net.
net_file="$work/net"
readlink /proc/self/ns/net >"$net_file"
cat >"$work/bin/nft" <<EOF
#!/bin/sh
if [ "\$(readlink /proc/self/ns/net)" != "\$(cat "$net_file")" ]; then
  PATH="$PATH" exec nft "\$@"
fi
echo "nft \$*" >>"$calls"
exit 0
EOF
marker="$home/.config/quarn/killswitch-active"
boot=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)
printf '%s\n' "$boot" >"$marker"
chmod 600 "$marker"

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
  XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
  XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" PATH="$work/bin:$PATH"

# Control: the stand-ins are what a bare name finds.
pkexec nft -f /dev/null
if [ "$(cat "$calls")" != "pkexec nft -f /dev/null" ]; then
  echo "isolation: the pkexec stand-in is not first on PATH" >&2
  exit 1
fi
: >"$calls"

# A network namespace with loopback only, where this machine can make one.
netns=0
if [ "$(id -u)" = 0 ] && unshare --net sh -c 'ip link set lo up' 2>/dev/null; then
  netns=1
else
  echo "isolation: no network namespace here (not root?): programs share the machine's network" >&2
fi
# Each run's window tests start virtual X servers: in namespaces of their own they all
# take display 0, so the X sockets' folder and the compiled keymaps' are private too.
run_isolated() {
  if [ "$netns" = 1 ]; then
    unshare --net --mount --propagation private sh -c 'ip link set lo up &&
      for d in /tmp/.X11-unix /var/lib/xkb; do
        [ ! -d "$d" ] || mount -t tmpfs -o mode=1777 tmpfs "$d" || exit 1
      done
      readlink /proc/self/ns/net >"$0" && exec "$@"' "$net_file" "$@"
  else
    "$@"
  fi
}
# Control: inside, no address but loopback's has a route.
if [ "$netns" = 1 ] && run_isolated ip -4 route get 192.0.2.1 >/dev/null 2>&1; then
  echo "isolation: the programs' network namespace reaches beyond loopback" >&2
  exit 1
fi

# One run, its output as it comes: CTest keeps it.
if [ "$mode" = --run ]; then
  run_isolated "$prog" "$@"
  status=$?
  if [ -s "$calls" ]; then
    echo "isolation: $prog ran system tools:" >&2
    cat "$calls" >&2
    status=1
  fi
  if [ "$(cat "$marker" 2>/dev/null)" != "$boot" ]; then
    echo "isolation: $prog removed or changed the kill-switch marker" >&2
    status=1
  fi
  exit "$status"
fi

# What went wrong, said at once at the end, so that programs running beside it do not
# interleave with it.
report="$work/report"
: >"$report"
failed=0
# The list is asked for in the same confinement as the run.
if ! run_isolated "$prog" --gtest_list_tests >"$work/list" 2>&1; then
  {
    echo "isolation: $prog cannot list its tests:"
    tail -n 40 "$work/list"
  } >>"$report"
  failed=1
fi
# "Suite." lines, then "  Name" lines; a comment (a parameter) follows a "#".
total=$(awk '/^  [^ ]/ { n++ } END { print n + 0 }' "$work/list")
filter=$(awk -v part="$part" -v parts="$parts" '
  { sub(/ *#.*/, "") }
  /^[^ ].*\.$/ { suite = $1; next }
  /^  [^ ]/ { if (n++ % parts == part) { printf "%s%s%s", sep, suite, $1; sep = ":" } }
' "$work/list")
run=""
if [ "$failed" = 0 ] && [ -n "$filter" ]; then
  run="--gtest_filter=$filter"
elif [ "$failed" = 0 ] && [ "$total" = 0 ] && [ "$part" = 0 ]; then
  # No list to share out: the first part runs the program whole.
  run="--gtest_brief=1"
fi
if [ -n "$run" ] && ! run_isolated "$prog" "$run" --gtest_brief=1 >"$work/out" 2>&1; then
  {
    echo "isolation: $prog (part $((part + 1)) of $parts) failed:"
    # The failures by name first: a long run's tail may not hold them.
    grep -E 'FAILED|Failure' "$work/out" | head -n 40
    tail -n 40 "$work/out"
  } >>"$report"
  failed=1
fi
if [ -s "$calls" ]; then
  {
    echo "isolation: $prog ran system tools:"
    cat "$calls"
  } >>"$report"
  failed=1
fi
if [ "$(cat "$marker" 2>/dev/null)" != "$boot" ]; then
  echo "isolation: $prog removed or changed the kill-switch marker" >>"$report"
  failed=1
fi
cat "$report" >&2
exit $failed
