# Shell pieces shared by the namespace harnesses (sourced, not run).

# Ends every process still inside the namespace (all started by a harness or by the tests
# it ran there).
kill_ns_pids() {
  local ns="$1" pids
  ip netns list 2>/dev/null | grep -qw "$ns" || return 0
  pids="$(ip netns pids "$ns" 2>/dev/null || true)"
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  sleep 0.3
  pids="$(ip netns pids "$ns" 2>/dev/null || true)"
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
}
