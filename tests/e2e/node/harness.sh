#!/usr/bin/env bash
# The Home node's machines in three network namespaces, joined only to each other: the
# home computer (the node), its router, and a client device out on a test "internet".
# Every address is from the documentation ranges, none reaches the machine's own
# namespace.
#
#   harness.sh up STATE            make everything; STATE/node.env describes it
#   harness.sh down STATE          take everything down; fails if something is left
#   harness.sh node STATE -- CMD   run CMD on the home computer, in a mount namespace where
#                                  /etc/quarn, /etc/systemd/system and /run/quarn are the
#                                  test's own folders STATE/etc-quarn, STATE/units and
#                                  STATE/run-quarn, with the stand-ins first on PATH
#                                  (/run/wireguard, the userspace WireGuard's sockets, is
#                                  STATE/run-wireguard, shared by every such command)
#   harness.sh client STATE -- CMD run CMD on the client device, its /run/wireguard being
#                                  STATE/client-wireguard
#
# Topology:
#   home:   h0 192.168.77.2/24, default via 192.168.77.1
#   router: r0 192.168.77.1/24 (home LAN), r1 203.0.113.1/24 (internet), forwarding on;
#           the test's fakes (service, address echo) listen on 203.0.113.1; 198.51.100.1
#           on r1 stands for a host out on the internet
#   client: c0 203.0.113.10/24, default via 203.0.113.1
#
# `up` exits 77 with a reason when the machine cannot host it.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=/dev/null
. "$HERE/../netns.sh"
SKIP=77

die() {
  echo "node harness: $*" >&2
  exit 1
}

need_state() {
  [ -f "$STATE/node.env" ] || die "no harness at $STATE"
  # shellcheck disable=SC1091
  . "$STATE/node.env"
}

can_run() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "node harness: skipped: needs root"
    return 1
  fi
  local tool
  for tool in ip unshare mount setpriv wg; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "node harness: skipped: $tool is not installed"
      return 1
    fi
  done
  if ! unshare -n -m true 2>/dev/null; then
    echo "node harness: skipped: cannot make network and mount namespaces"
    return 1
  fi
  return 0
}

cmd_up() {
  can_run || exit $SKIP
  mkdir -p "$STATE"
  chmod 0755 "$STATE"
  [ -f "$STATE/node.env" ] && die "a harness is already up at $STATE"
  local id
  id="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  local home="quarn-node-home-$id" router="quarn-node-router-$id" client="quarn-node-client-$id"
  {
    echo "HOME_NS=$home"
    echo "ROUTER_NS=$router"
    echo "CLIENT_NS=$client"
    echo "HOME_LAN=192.168.77.2"
    echo "ROUTER_LAN=192.168.77.1"
    echo "ROUTER_WAN=203.0.113.1"
    echo "CLIENT_WAN=203.0.113.10"
    echo "STANDINS=$HERE/bin"
    echo "INTERNET_HOST=198.51.100.1"
  } >"$STATE/node.env"
  UP_DONE=0
  trap 'if [ "$UP_DONE" = 0 ]; then echo "node harness: up failed, taking it down" >&2; cmd_down >&2 || true; fi' EXIT
  ip netns add "$home"
  ip netns add "$router"
  ip netns add "$client"
  local ns
  for ns in "$home" "$router" "$client"; do ip -n "$ns" link set lo up; done
  ip -n "$home" link add h0 type veth peer name r0 netns "$router"
  ip -n "$client" link add c0 type veth peer name r1 netns "$router"
  ip -n "$home" addr add 192.168.77.2/24 dev h0
  ip -n "$router" addr add 192.168.77.1/24 dev r0
  ip -n "$router" addr add 203.0.113.1/24 dev r1
  ip -n "$router" addr add 198.51.100.1/24 dev r1
  ip -n "$client" addr add 203.0.113.10/24 dev c0
  ip -n "$home" link set h0 up
  ip -n "$router" link set r0 up
  ip -n "$router" link set r1 up
  ip -n "$client" link set c0 up
  ip -n "$home" route add default via 192.168.77.1
  ip -n "$client" route add default via 203.0.113.1
  ip netns exec "$router" sysctl -q -w net.ipv4.ip_forward=1
  mkdir -p "$STATE/etc-top/quarn" "$STATE/etc-quarn" "$STATE/units" "$STATE/run-quarn" \
    "$STATE/cfg"
  # WireGuard's control sockets on the home computer and the client, each shared by all
  # the commands run there.
  mkdir -p "$STATE/run-wireguard" "$STATE/client-wireguard"
  UP_DONE=1
  echo "node harness: up ($home, $router, $client)"
}

cmd_down() {
  [ -f "$STATE/node.env" ] || return 0
  # shellcheck disable=SC1091
  . "$STATE/node.env"
  local ns left=""
  for ns in "$HOME_NS" "$CLIENT_NS" "$ROUTER_NS"; do
    kill_ns_pids "$ns"
    ip netns del "$ns" 2>/dev/null || true
    ip netns list | grep -qw "$ns" && left="$left $ns"
  done
  rm -f "$STATE/node.env"
  if [ -n "$left" ]; then
    echo "node harness: left behind:$left" >&2
    return 1
  fi
  echo "node harness: down"
}

cmd_node() {
  need_state
  # `ip netns exec` gives the command a mount namespace of its own whose mounts never
  # reach the machine's. /etc is shown through an overlay that adds the empty "quarn"
  # folder to bind the test's own over; /run is a fresh tmpfs.
  exec ip netns exec "$HOME_NS" env \
    STATE="$STATE" \
    PATH="$STANDINS:$PATH" \
    HOME="$STATE/cfg" \
    XDG_CONFIG_HOME="$STATE/cfg" \
    QUARN_CONFIG="$STATE/quarn.config.json" \
    NODE_E2E_SYSTEMCTL_LOG="$STATE/systemctl.log" \
    NODE_E2E_UNIT_PID="$STATE/unit.pid" \
    NODE_E2E_UNIT_OUT="$STATE/unit.out" \
    sh -c 'mount -t overlay overlay -o "lowerdir=$STATE/etc-top:/etc" /etc || exit 1
      mount --bind "$STATE/etc-quarn" /etc/quarn || exit 1
      mount --bind "$STATE/units" /etc/systemd/system || exit 1
      mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
      mkdir -p /run/quarn && mount --bind "$STATE/run-quarn" /run/quarn || exit 1
      mkdir -p /run/wireguard && mount --bind "$STATE/run-wireguard" /run/wireguard || exit 1
      exec "$@"' sh "$@"
}

cmd_client() {
  need_state
  exec ip netns exec "$CLIENT_NS" env STATE="$STATE" \
    sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
      mkdir -p /run/wireguard && mount --bind "$STATE/client-wireguard" /run/wireguard || exit 1
      exec "$@"' sh "$@"
}

[ $# -ge 2 ] || die "usage: harness.sh up|down|node|client STATE [-- CMD...]"
verb="$1"
STATE="$(realpath -m "$2")"
shift 2
[ "${1:-}" = "--" ] && shift
case "$verb" in
  up) cmd_up ;;
  down) cmd_down ;;
  node) cmd_node "$@" ;;
  client) cmd_client "$@" ;;
  *) die "unknown verb $verb" ;;
esac
