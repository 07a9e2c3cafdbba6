#!/usr/bin/env bash
# A WireGuard server and a client machine in two network namespaces joined only to each
# other by one veth pair, and an "internet" namespace behind the server. Nothing is joined
# to the machine's own namespace, and every address is from the documentation ranges (the
# Xray tunnel's own are private).
#
#   harness.sh up STATE          make everything; STATE/harness.env describes it
#   harness.sh down STATE        take everything down again; fails if something is left
#   harness.sh exec STATE -- CMD run CMD in the client namespace, stand-ins in /usr/sbin
#   harness.sh srv STATE -- CMD  run CMD in the server namespace
#
# Topology:
#   server ns: veth qs0 198.51.100.1/24, 203.0.113.80/32 on lo (an outside host),
#              WireGuard (wireguard-go) 192.0.2.1/24 on UDP 51820, dnsmasq on 192.0.2.1,
#              echo server on TCP 7070 (raw) and 8080 (HTTP) on every address, and a
#              name server on 198.51.100.1 that answers ENDPOINT_NAME with 198.51.100.1
#              (STATE/resolv.conf and STATE/nsswitch.conf point a client to it; a test
#              binds them over /etc in a mount namespace of its own)
#              2001:db8:51::1/64 on the veth as well; qs1 203.0.113.1/30, 3fff:1::1/64
#              towards the internet; a TUN qxs0 172.19.0.2/30, fd00:172:19::2/126 for the
#              Xray server stand-in, forwarded (and masqueraded) to the internet only
#   client ns: veth qc0 198.51.100.2/24, 2001:db8:51::2/64, default routes via the server
#   internet:  veth qi0 203.0.113.2/30, 3fff:1::2/64 with an echo server (TCP 7070, HTTP
#              8080), and a name server (dnsmasq) on 203.0.113.10, 3fff:2::10 on lo; no
#              route to anything else, so only what the server sends on from its own
#              side is answered
#   tunnel:    client 192.0.2.2, AllowedIPs 192.0.2.0/24 (outside traffic stays outside)
#
# `up` exits 77 with a reason when the machine cannot host it (not root, no /dev/net/tun,
# no namespaces, a tool missing).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=/dev/null
. "$HERE/netns.sh"
SKIP=77

die() {
  echo "harness: $*" >&2
  exit 1
}

need_state() {
  [ -n "${STATE:-}" ] || die "no state folder given"
  [ -f "$STATE/harness.env" ] || die "no harness at $STATE (run: harness.sh up $STATE)"
  # shellcheck disable=SC1091
  . "$STATE/harness.env"
}

can_run() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "harness: skipped: needs root"
    return 1
  fi
  if [ ! -c /dev/net/tun ]; then
    echo "harness: skipped: /dev/net/tun is missing"
    return 1
  fi
  local tool
  for tool in ip nft wg wg-quick wireguard-go dnsmasq unshare; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "harness: skipped: $tool is not installed"
      return 1
    fi
  done
  if ! unshare -n true 2>/dev/null; then
    echo "harness: skipped: cannot make a network namespace"
    return 1
  fi
  return 0
}

# Waits up to 5 s for a condition.
wait_for() {
  local i
  for i in $(seq 50); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

cmd_up() {
  can_run || exit $SKIP
  [ -n "${HARNESS_ECHO:-}" ] && [ -x "$HARNESS_ECHO" ] || die "HARNESS_ECHO must name the echo server"
  mkdir -p "$STATE"
  chmod 0700 "$STATE"
  [ -f "$STATE/harness.env" ] && die "a harness is already up at $STATE"
  local id
  id="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  local cli="quarn-e2e-cli-$id" srv="quarn-e2e-srv-$id" net="quarn-e2e-net-$id" wgif="qwg$id"
  {
    echo "HARNESS_ID=$id"
    echo "CLIENT_NS=$cli"
    echo "SERVER_NS=$srv"
    echo "INTERNET_NS=$net"
    echo "INTERNET_HOST=203.0.113.2"
    echo "INTERNET_HOST6=3fff:1::2"
    echo "INTERNET_DNS=203.0.113.10"
    echo "INTERNET_DNS6=3fff:2::10"
    echo "SERVER_INTERNET=203.0.113.1"
    echo "SERVER_INTERNET6=3fff:1::1"
    echo "XRAY_SERVER_TUN=qxs0"
    echo "INTERNET_DNS_LOG=$STATE/internet-dns.log"
    echo "SERVER_WG_IFACE=$wgif"
    echo "SERVER_OUTSIDE=198.51.100.1"
    echo "CLIENT_OUTSIDE=198.51.100.2"
    echo "SERVER_TUNNEL=192.0.2.1"
    echo "CLIENT_TUNNEL=192.0.2.2"
    echo "OUTSIDE_HOST=203.0.113.80"
    echo "WG_PORT=51820"
    echo "ECHO_TCP_PORT=7070"
    echo "ECHO_HTTP_PORT=8080"
    echo "ENDPOINT_NAME=vpn.quarn-e2e.test"
    echo "RESOLV_CONF=$STATE/resolv.conf"
    echo "NSSWITCH_CONF=$STATE/nsswitch.conf"
    echo "PKEXEC_LOG=$STATE/pkexec.log"
    echo "CLIENT_CONF=$STATE/client.conf"
    echo "STANDINS=$HERE/bin"
  } >"$STATE/harness.env"
  # From here on a failure takes down whatever was made.
  UP_DONE=0
  trap 'if [ "$UP_DONE" = 0 ]; then echo "harness: up failed, taking it down" >&2; cmd_down >&2 || true; fi' EXIT
  # shellcheck disable=SC1091
  . "$STATE/harness.env"

  ip netns add "$cli"
  ip netns add "$srv"
  ip -n "$cli" link set lo up
  ip -n "$srv" link set lo up
  ip -n "$cli" link add qc0 type veth peer name qs0 netns "$srv"
  ip -n "$cli" addr add 198.51.100.2/24 dev qc0
  ip -n "$srv" addr add 198.51.100.1/24 dev qs0
  ip -n "$cli" link set qc0 up
  ip -n "$srv" link set qs0 up
  ip -n "$cli" route add default via 198.51.100.1
  ip -n "$srv" addr add 203.0.113.80/32 dev lo
  ip -n "$cli" addr add 2001:db8:51::2/64 dev qc0 nodad
  ip -n "$srv" addr add 2001:db8:51::1/64 dev qs0 nodad
  ip -n "$cli" -6 route add default via 2001:db8:51::1

  # The internet behind the server, and the TUN of the Xray server's side. The server
  # forwards from that TUN only, with its own address as the source.
  ip netns add "$net"
  ip -n "$net" link set lo up
  ip -n "$srv" link add qs1 type veth peer name qi0 netns "$net"
  ip -n "$srv" addr add 203.0.113.1/30 dev qs1
  ip -n "$srv" addr add 3fff:1::1/64 dev qs1 nodad
  ip -n "$net" addr add 203.0.113.2/30 dev qi0
  ip -n "$net" addr add 3fff:1::2/64 dev qi0 nodad
  ip -n "$net" addr add 203.0.113.10/32 dev lo
  ip -n "$net" addr add 3fff:2::10/128 dev lo nodad
  ip -n "$srv" link set qs1 up
  ip -n "$net" link set qi0 up
  ip -n "$srv" route add 203.0.113.10/32 via 203.0.113.2
  ip -n "$srv" -6 route add 3fff:2::10/128 via 3fff:1::2
  ip -n "$srv" tuntap add dev qxs0 mode tun
  ip -n "$srv" addr add 172.19.0.2/30 dev qxs0
  ip -n "$srv" addr add fd00:172:19::2/126 dev qxs0 nodad
  ip -n "$srv" link set qxs0 up
  ip netns exec "$srv" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  ip netns exec "$srv" nft -f - <<'NFT'
table inet quarn_e2e_server {
  chain forward {
    type filter hook forward priority 0; policy drop;
    iifname "qxs0" oifname "qs1" accept
    iifname "qs1" oifname "qxs0" ct state established,related accept
  }
  chain post {
    type nat hook postrouting priority 100; policy accept;
    iifname "qxs0" oifname "qs1" masquerade
  }
}
NFT

  local srv_key cli_key srv_pub cli_pub
  srv_key="$(wg genkey)"
  cli_key="$(wg genkey)"
  srv_pub="$(printf '%s' "$srv_key" | wg pubkey)"
  cli_pub="$(printf '%s' "$cli_key" | wg pubkey)"
  printf '%s\n' "$srv_key" >"$STATE/server.key"
  chmod 0600 "$STATE/server.key"
  echo "CLIENT_PUBLIC_KEY=$cli_pub" >>"$STATE/harness.env"
  echo "SERVER_PUBLIC_KEY=$srv_pub" >>"$STATE/harness.env"

  # The UAPI socket lives in the machine's /run/wireguard under a name of this run.
  mkdir -p /run/wireguard
  ip netns exec "$srv" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wgif" \
    >"$STATE/wireguard-go.log" 2>&1 &
  echo "$!" >"$STATE/wireguard-go.pid"
  wait_for test -S "/run/wireguard/$wgif.sock" || die "wireguard-go did not start"
  ip netns exec "$srv" wg set "$wgif" listen-port 51820 private-key "$STATE/server.key" \
    peer "$cli_pub" allowed-ips 192.0.2.2/32
  ip -n "$srv" addr add 192.0.2.1/24 dev "$wgif"
  ip -n "$srv" link set "$wgif" up

  # dnsmasq answers the CHAOS TXT question for "version.bind" on its own.
  ip netns exec "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
    --no-hosts --bind-interfaces --listen-address=192.0.2.1 --port=53 --user=root \
    --pid-file="$STATE/dnsmasq.pid" --log-queries --log-facility="$STATE/dnsmasq.log" \
    >/dev/null 2>&1 &
  echo "$!" >"$STATE/dnsmasq.bgpid"
  # The server's name, from outside the tunnel; no other name is answered.
  ip netns exec "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
    --no-hosts --bind-interfaces --listen-address=198.51.100.1 --port=53 --user=root \
    --address="/$ENDPOINT_NAME/198.51.100.1" --pid-file="$STATE/names.pid" \
    >/dev/null 2>&1 &
  echo "$!" >"$STATE/names.bgpid"
  printf 'nameserver 198.51.100.1\n' >"$RESOLV_CONF"
  printf 'hosts: files dns\n' >"$NSSWITCH_CONF"
  ip netns exec "$srv" "$HARNESS_ECHO" --tcp 7070 --http 8080 >"$STATE/echo.log" 2>&1 &
  echo "$!" >"$STATE/echo.pid"
  wait_for ip netns exec "$srv" sh -c "ss -lnt | grep -q ':8080 '" || die "echo server did not start"
  ip netns exec "$net" "$HARNESS_ECHO" --tcp 7070 --http 8080 >"$STATE/internet-echo.log" 2>&1 &
  echo "$!" >"$STATE/internet-echo.pid"
  ip netns exec "$net" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
    --no-hosts --bind-interfaces --listen-address=203.0.113.10 --listen-address=3fff:2::10 \
    --port=53 --user=root --pid-file="$STATE/internet-dns.pid" --log-queries \
    --log-facility="$INTERNET_DNS_LOG" >/dev/null 2>&1 &
  echo "$!" >"$STATE/internet-dns.bgpid"
  wait_for ip netns exec "$net" sh -c "ss -lnt | grep -q ':8080 '" ||
    die "the internet's echo server did not start"
  wait_for ip netns exec "$net" sh -c "ss -lnu | grep -q '203.0.113.10:53 '" ||
    die "the internet's name server did not start"
  wait_for ip netns exec "$srv" sh -c "ss -lnu | grep -q '192.0.2.1:53 '" || die "dnsmasq did not start"
  wait_for ip netns exec "$srv" sh -c "ss -lnu | grep -q '198.51.100.1:53 '" ||
    die "the name server did not start"

  # The profile the product brings up. The AmneziaWG-only keys must be dropped by the
  # awg-quick stand-in; DNS names the in-tunnel resolver.
  umask 077
  cat >"$CLIENT_CONF" <<EOF
[Interface]
PrivateKey = $cli_key
Address = 192.0.2.2/32
DNS = 192.0.2.1
Jc = 4
Jmin = 40
Jmax = 70
S1 = 0
S2 = 0
H1 = 1
H2 = 2
H3 = 3
H4 = 4

[Peer]
PublicKey = $srv_pub
Endpoint = 198.51.100.1:51820
AllowedIPs = 192.0.2.0/24
PersistentKeepalive = 5
EOF
  : >"$PKEXEC_LOG"
  UP_DONE=1
  echo "harness: up ($cli, $srv)"
}

kill_pidfile() {
  local f="$1" pid
  [ -f "$f" ] || return 0
  pid="$(cat "$f")"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait_for sh -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

cmd_down() {
  [ -f "$STATE/harness.env" ] || return 0
  # shellcheck disable=SC1091
  . "$STATE/harness.env"
  local left=""
  kill_pidfile "$STATE/echo.pid"
  kill_pidfile "$STATE/dnsmasq.bgpid"
  kill_pidfile "$STATE/names.bgpid"
  kill_pidfile "$STATE/wireguard-go.pid"
  kill_pidfile "$STATE/internet-echo.pid"
  kill_pidfile "$STATE/internet-dns.bgpid"
  kill_ns_pids "$CLIENT_NS"
  kill_ns_pids "$SERVER_NS"
  ip netns del "$CLIENT_NS" 2>/dev/null || true
  ip netns del "$SERVER_NS" 2>/dev/null || true
  if [ -n "${INTERNET_NS:-}" ]; then
    kill_ns_pids "$INTERNET_NS"
    ip netns del "$INTERNET_NS" 2>/dev/null || true
    ip netns list | grep -qw "$INTERNET_NS" && left="$left $INTERNET_NS"
  fi
  rm -f "/run/wireguard/$SERVER_WG_IFACE.sock"
  ip netns list | grep -qw "$CLIENT_NS" && left="$left $CLIENT_NS"
  ip netns list | grep -qw "$SERVER_NS" && left="$left $SERVER_NS"
  [ -e "/run/wireguard/$SERVER_WG_IFACE.sock" ] && left="$left $SERVER_WG_IFACE.sock"
  rm -f "$STATE/harness.env" "$STATE/server.key" "$STATE/client.conf" "$STATE/resolv.conf" \
    "$STATE/nsswitch.conf"
  if [ -n "$left" ]; then
    echo "harness: left behind:$left" >&2
    return 1
  fi
  echo "harness: down"
}

cmd_exec() {
  need_state
  # `ip netns exec` gives the command a mount namespace of its own (with /sys of the
  # client namespace). In it: a private tmpfs for the tunnel's control socket, one at
  # /run/quarn-e2e for the stand-ins' records, and the stand-ins shown in /usr/sbin, so
  # they are found where the real tools are, by pkexec's fixed PATH and the helpers' too.
  # HARNESS_LIBEXEC names a folder shown at the helpers' installed path; /usr/libexec
  # gets the empty quarn folder to mount it on from an overlay, not from the machine.
  local libexec="${HARNESS_LIBEXEC:-}"
  mkdir -p /run/quarn-e2e
  # The Xray helper keeps its configuration there: one of this run's own, too.
  mkdir -p /run/quarn-xray
  # A window test's virtual X server takes display 0 in each namespace: its socket folder
  # and compiled keymaps are this run's own, or two harnesses side by side would share them.
  exec ip netns exec "$CLIENT_NS" env \
    QUARN_PKEXEC_LOG="$PKEXEC_LOG" \
    QUARN_E2E_STATE="$STATE" \
    QUARN_E2E_INSIDE=1 \
    HARNESS_LIBEXEC="$libexec" \
    HARNESS_STANDINS="$STANDINS" \
    sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run/wireguard || exit 1
      mount -t tmpfs -o mode=0755 tmpfs /run/quarn-e2e || exit 1
      mount -t tmpfs -o mode=0700 tmpfs /run/quarn-xray || exit 1
      for d in /tmp/.X11-unix /var/lib/xkb; do
        [ ! -d "$d" ] || mount -t tmpfs -o mode=1777 tmpfs "$d" || exit 1
      done
      mount -t overlay overlay -o "lowerdir=$HARNESS_STANDINS:/usr/sbin" /usr/sbin || exit 1
      if [ -n "$HARNESS_LIBEXEC" ]; then
        mkdir -p /run/quarn-e2e/libexec/quarn &&
          mount -t overlay overlay -o lowerdir=/run/quarn-e2e/libexec:/usr/libexec /usr/libexec &&
          mount --bind "$HARNESS_LIBEXEC" /usr/libexec/quarn || exit 1
      fi
      exec "$@"' sh "$@"
}

cmd_srv() {
  need_state
  exec ip netns exec "$SERVER_NS" "$@"
}

[ $# -ge 2 ] || die "usage: harness.sh up|down|exec|srv STATE [-- CMD...]"
verb="$1"
STATE="$(realpath -m "$2")"
shift 2
[ "${1:-}" = "--" ] && shift
case "$verb" in
  up) cmd_up ;;
  down) cmd_down ;;
  exec) cmd_exec "$@" ;;
  srv) cmd_srv "$@" ;;
  *) die "unknown verb $verb" ;;
esac
