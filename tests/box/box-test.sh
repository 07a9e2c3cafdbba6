#!/usr/bin/env bash
# box-test.sh SOURCE_DIR WORK_DIR FAKE_SERVICE: a Quarn Box under a real systemd. The
# install test's minimal Debian 12 root with systemd added (scripts/minimal-root.sh
# --systemd, kept in the project's cache folder and only read) boots under
# systemd-nspawn on a throwaway overlay; the base package alone (quarn-node) is installed
# there with apt, which must bring no desktop (no GTK, X11, Wayland or pkexec), and paired
# from the LAN side of a veth through the set-up page, against the fake service on the
# Box's own loopback. It checks the unit enabled, active and sandboxed, its tunnel up and a
# WireGuard client's handshake, again after a reboot; restarts the unit twice counting the
# tunnel's firewall lines; stops it during its tunnel's start-up (nothing at error priority)
# and lets it fail to reach the service (an error line); removes it with the Box's firewall
# closed (the node's opening goes), reinstalls (set-up serves again) and purges. The
# packages are built by scripts/build-package.sh unless QUARN_PACKAGE_DEB names the
# desktop's, beside which the base lies. Exits 77 where nspawn cannot run a container or the
# container's systemd does not come up before the package is there.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

EMAIL=owner@example.com
BOX_IP=192.168.79.2
LAN_IP=192.168.79.1
CLIENT_ADDR=10.99.77.2

inside=0
if [ "${1:-}" = --inside ]; then
  inside=1
  shift
fi
src="$(realpath "$1")"
work="$(realpath -m "$2")"
fake="$(realpath "$3")"
cache="$(bash "$src/scripts/cache-dir.sh")"

if [ "$inside" = 0 ]; then
  [ "$(id -u)" = 0 ] || skip "the Box test needs root"
  command -v systemd-nspawn >/dev/null ||
    skip "systemd-nspawn is not installed (Debian's systemd-container)"
  for tool in debootstrap nsenter unshare wg wg-quick wireguard-go curl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --mount --propagation private true 2>/dev/null || skip "no mount namespaces"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
  grep -qw overlay /proc/filesystems || skip "no overlay file system"
  mkdir -p "$work"

  # The Box's root, made when there is none or it is a week old.
  started=$SECONDS
  root_dir="$(bash "$src/scripts/minimal-root.sh" --systemd)" || fail "no Debian root with systemd"
  echo "ok: the Box's root $root_dir ($((SECONDS - started)) s)"

  if [ -n "${QUARN_PACKAGE_DEB:-}" ]; then
    desktop_deb="$(realpath "$QUARN_PACKAGE_DEB")"
    deb="$(dirname "$desktop_deb")/quarn-node_$(basename "$desktop_deb" | sed 's/^quarn_//')"
    [ -f "$deb" ] || fail "no base package $deb beside $desktop_deb"
  else
    QUARN_SKIP_DEPS=1 QUARN_PACKAGE_DIR="$work/package" \
      bash "$src/scripts/build-package.sh" >"$work/build.log" 2>&1 ||
      {
        tail -n 60 "$work/build.log" >&2
        fail "the package did not build (log: $work/build.log)"
      }
    desktop_deb="$(ls "$work"/package/quarn_*.deb)"
    deb="$(ls "$work"/package/quarn-node_*.deb)"
  fi
  # Every mount and namespace of the run lives in a mount namespace of its own and goes
  # with it, whatever happens in there.
  exec unshare --mount --propagation private \
    env QUARN_BOX_DEB="$deb" QUARN_BOX_DESKTOP_DEB="$desktop_deb" QUARN_BOX_ROOT="$root_dir" bash "$0" --inside "$src" "$work" "$fake"
fi

# --- Inside a mount namespace of the test's own. ---
deb="$QUARN_BOX_DEB"
desktop_deb="$QUARN_BOX_DESKTOP_DEB"
root_dir="$QUARN_BOX_ROOT"
tag="$$"
# A failure shows the node's last lines and its interface.
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${leader:-}" ] && kill -0 "$leader" 2>/dev/null; then
    echo "--- the node's journal:" >&2
    box journalctl -b -u quarn-home-node.service -o cat 2>&1 | tail -n 40 >&2
    box wg show 2>&1 | sed 's/private key: .*/private key: (hidden)/' >&2
  fi
  exit 1
}
box_ns="qbox-$tag"
lan_ns="qlan-$tag"
logs="$work/logs"
rm -rf "$logs"
mkdir -p "$logs"
t0=$SECONDS
step() { echo "[$((SECONDS - t0)) s] $*"; }

# A fresh /run: the namespaces' names, the client's WireGuard sockets and nspawn's own
# files stay in this run.
mount -t tmpfs -o mode=0755 tmpfs /run
scratch="$work/scratch"
mkdir -p "$scratch"
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
root="$scratch/root"
mount -t overlay overlay -o "lowerdir=$root_dir,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
# Fetched packages are kept for the next run.
mkdir -p "$cache/debian12-box-archives/partial"
mount --bind "$cache/debian12-box-archives" "$root/var/cache/apt/archives"
cp "$deb" "$desktop_deb" "$root/root/"
echo quarn-box >"$root/etc/hostname"
# A Box with no console login: nothing waits for a terminal.
rm -f "$root"/etc/systemd/system/getty.target.wants/*
# nspawn mounts the Box's /sys before it joins the network namespace made out here, so
# /sys/class/net would show another namespace's interfaces: the Box's own are mounted
# over them at each boot, before the node starts.
cat >"$root/etc/systemd/system/box-sysfs-net.service" <<'EOF'
[Unit]
DefaultDependencies=no
Before=sysinit.target quarn-home-node.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'mkdir -p /run/box-sys && mount -t sysfs sysfs /run/box-sys && mount --bind /run/box-sys/class/net /sys/class/net && mount --bind /run/box-sys/devices/virtual/net /sys/devices/virtual/net'

[Install]
WantedBy=sysinit.target
EOF
mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
ln -s ../box-sysfs-net.service "$root/etc/systemd/system/sysinit.target.wants/"
pkg="/root/$(basename "$deb")"
desktop_pkg="/root/$(basename "$desktop_deb")"

nspawn_pid=""
fake_pid=""
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # nspawn asks the container's systemd to power off; then it is killed.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 1 60); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  [ -z "$fake_pid" ] || kill "$fake_pid" 2>/dev/null
  for ns in "$lan_ns" "$box_ns"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The LAN: the Box's eth0 in a namespace that outlives the container's reboots (nspawn
# joins it, and then keeps CAP_NET_ADMIN only when told), its other end in the LAN's
# namespace where the browser and the client are.
ip netns add "$box_ns"
ip netns add "$lan_ns"
ip link add "qb$tag" type veth peer name "ql$tag"
ip link set "qb$tag" netns "$box_ns"
ip link set "ql$tag" netns "$lan_ns"
ip -n "$box_ns" link set "qb$tag" name eth0
ip -n "$lan_ns" link set "ql$tag" name lan0
for ns in "$box_ns" "$lan_ns"; do ip -n "$ns" link set lo up; done
ip -n "$box_ns" addr add "$BOX_IP/24" dev eth0
ip -n "$lan_ns" addr add "$LAN_IP/24" dev lan0
ip -n "$box_ns" link set eth0 up
ip -n "$lan_ns" link set lan0 up
ip -n "$box_ns" route add default via "$LAN_IP"

in_lan() { ip netns exec "$lan_ns" "$@"; }

client_priv="$(wg genkey)"
client_pub="$(wg pubkey <<<"$client_priv")"
ip netns exec "$box_ns" "$fake" "$EMAIL" "$client_pub" "$CLIENT_ADDR" >"$logs/fake.out" \
  2>"$logs/fake.err" &
fake_pid=$!
for _ in $(seq 1 100); do
  [ -s "$logs/fake.out" ] && break
  sleep 0.1
done
api="$(head -n 1 "$logs/fake.out")"
[ -n "$api" ] || fail "the fake service did not start: $(cat "$logs/fake.err")"

# The package and wireguard-go (no kernel WireGuard here) with their dependencies, fetched
# before the boot: the booted Box has no way out of its LAN.
step "fetching the package's dependencies"
# Where nspawn cannot run a container at all, the machine is at fault, not the package.
systemd-nspawn --quiet --register=no --keep-unit -D "$root" --pipe true >"$logs/probe.log" 2>&1 || {
  tail -n 20 "$logs/probe.log"
  skip "systemd-nspawn cannot run a container here (log: $logs/probe.log)"
}
systemd-nspawn --quiet --register=no --keep-unit -D "$root" --pipe --resolv-conf=replace-host \
  env DEBIAN_FRONTEND=noninteractive sh -c \
  "apt-get update -qq && apt-get install -y -qq --download-only $pkg wireguard-go &&
   apt-get install -s -q --no-install-recommends $pkg $desktop_pkg >/root/with-desktop.plan &&
   awk '/^Inst /{print \$2}' /root/with-desktop.plan | grep -vxE 'quarn|quarn-node' |
   xargs -r apt-cache show --no-all-versions | sed -n 's/^Installed-Size: //p' >/root/with-desktop.sizes" \
  >"$logs/fetch.log" 2>&1 || {
  tail -n 20 "$logs/fetch.log" >&2
  fail "apt could not fetch the package's dependencies (log: $logs/fetch.log)"
}
# What installing the desktop too would bring on this root (apt's plan), for the figures.
kb="$(awk -v a="$(dpkg-deb -f "$desktop_deb" Installed-Size)" -v b="$(dpkg-deb -f "$deb" Installed-Size)" \
  '{s += $1} END {print s + a + b}' "$root/root/with-desktop.sizes")"
with_desktop="$(grep -c '^Inst ' "$root/root/with-desktop.plan") packages, $((kb / 1024)) MB"
rm -f "$root/root/with-desktop.plan" "$root/root/with-desktop.sizes"

# The booted Box resolves no name: the node's look-ups outward fail at once instead of
# waiting for a server its LAN cannot reach.
echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"

leader=""
boot() {
  systemd-nspawn --quiet --register=no --keep-unit --boot -D "$root" -M "quarnbox$tag" \
    --network-namespace-path="/run/netns/$box_ns" --capability=CAP_NET_ADMIN \
    --console=passive --resolv-conf=off \
    >>"$logs/nspawn.log" 2>&1 &
  nspawn_pid=$!
  leader=""
  for _ in $(seq 1 100); do
    leader="$(pgrep -P "$nspawn_pid" | head -n 1 || true)"
    [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
    leader=""
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$leader" ]; then
    if [ "${1:-}" = first ]; then
      tail -n 20 "$logs/nspawn.log"
      skip "systemd-nspawn cannot boot a container here (log: $logs/nspawn.log)"
    fi
    fail "the Box did not boot again (log: $logs/nspawn.log)"
  fi
  # Until its manager answers, systemctl cannot wait for the boot's end.
  local state=""
  for _ in $(seq 1 600); do
    state="$(box systemctl is-system-running 2>>"$logs/box.err" || true)"
    case "$state" in
      running | degraded) return 0 ;;
      maintenance | stopping) break ;;
    esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  # Before the package is there, a boot that does not finish is this machine's.
  if [ "${1:-}" = first ]; then
    tail -n 20 "$logs/nspawn.log"
    skip "the container's systemd did not come up here: ${state:-no answer} (log: $logs/nspawn.log)"
  fi
  fail "the Box's systemd did not come up: ${state:-no answer} (log: $logs/nspawn.log)"
}
# A command in the booted Box, as root.
box() {
  nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
unit=quarn-home-node.service
unit_is() {
  local want="$1" what="$2" got
  got="$(box systemctl "$what" "$unit" 2>/dev/null || true)"
  [ "$got" = "$want" ] || fail "the unit is $got, not $want ($what)"
}
# The Box's firewall lines that name the tunnel or its client network.
tunnel_rules() {
  { box iptables-save; box ip6tables-save; } 2>/dev/null | grep -E 'quarnhome|10\.99\.77\.0/24' |
    grep -v '^#' || true
}
count_rules() { tunnel_rules | grep -c . || true; }
# Waits for the `n`th "tunnel up" of the node since the boot.
tunnel_up() {
  local n="$1"
  for _ in $(seq 1 900); do
    [ "$(box journalctl -b -u "$unit" -o cat 2>/dev/null | grep -c '^tunnel up: 1 peer(s)')" -ge "$n" ] &&
      box ip link show quarnhome >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  box journalctl -b -u "$unit" -o cat | tail -n 30 >&2
  fail "the tunnel did not come up (${n})"
}
# The unit runs sandboxed: its process's privileges and its settings.
sandboxed() {
  local pid status
  pid="$(box systemctl show -p MainPID --value "$unit")"
  [ "${pid:-0}" != 0 ] || fail "the unit has no main process"
  status="$(box cat "/proc/$pid/status")"
  grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status" || fail "the node may gain privileges"
  grep -qx 'CapBnd:[[:space:]]*0000000000003000' <<<"$status" ||
    fail "the node's capabilities are not NET_ADMIN and NET_RAW alone: $(grep CapBnd <<<"$status")"
  box sh -c "awk '\$5 == \"/\" {print \$6}' /proc/$pid/mountinfo" | grep -q '^ro' ||
    fail "the node's root is writable"
  [ "$(box systemctl show -p KillMode --value "$unit")" = mixed ] || fail "the unit's KillMode is not mixed"
}
# A WireGuard handshake of the client on the LAN with the node, newer than `after`.
handshake() {
  local after="$1" at
  for _ in $(seq 1 60); do
    # Any packet into the tunnel starts a handshake.
    in_lan bash -c 'echo >/dev/udp/10.99.77.1/9' 2>/dev/null || true
    sleep 1
    at="$(in_lan wg show wgbox latest-handshakes | awk '{print $2}')"
    if [ "${at:-0}" -gt "$after" ]; then
      echo "$at"
      return 0
    fi
  done
  fail "no handshake of the client with the Box's node"
}
# The set-up command as a Box's boot would run it, to its end.
run_setup() {
  local name="$1"
  box systemd-run --quiet --unit="$name" --service-type=exec --property=RemainAfterExit=yes \
    /usr/bin/quarn node setup --api "$api"
}
setup_result() {
  local name="$1"
  for _ in $(seq 1 1500); do
    case "$(box systemctl show -p SubState --value "$name")" in
      exited | failed) break ;;
    esac
    sleep 0.1
  done
  box systemctl show -p Result --value "$name"
}
page() {
  local path="$1" body="$2"
  in_lan curl -sS -m 60 -H 'Content-Type: application/json' --data "$body" \
    "http://$BOX_IP$path"
}
json_field() { sed -n "s/.*\"$1\": *\"\\([^\"]*\\)\".*/\\1/p"; }

step "booting the Box"
boot first
step "installing the base package with apt"
installed() { box dpkg-query -W -f='${db:Status-Abbrev} ${Installed-Size} ${Package}\n' | awk '$1 == "ii"'; }
installed >"$logs/before.list"
box apt-get install -y -q --no-install-recommends "$pkg" >"$logs/install.log" 2>&1 || {
  tail -n 20 "$logs/install.log" >&2
  fail "apt could not install the package (log: $logs/install.log)"
}
installed >"$logs/after.list"
brought="$(LC_ALL=C join -v 2 -1 3 -2 3 <(LC_ALL=C sort -k 3,3 "$logs/before.list") \
  <(LC_ALL=C sort -k 3,3 "$logs/after.list") |
  awk '{n++; kb += $3} END {printf "%d packages, %d MB", n, kb / 1024}')"
step "the base brought $brought (with the desktop package too: $with_desktop)"
# A Box has no screen and no desktop user.
desktop="$(awk '{print $3}' "$logs/after.list" |
  grep -E '^(quarn|pkexec|polkitd|libgtk.*|libgtkmm.*|libgdk.*|libx11.*|libxcb.*|libwayland.*|libepoxy.*|libcairo.*|libpango.*)$' || true)"
[ -z "$desktop" ] || fail "the base package brought a desktop: $(xargs <<<"$desktop")"
box apt-get install -y -q --no-install-recommends wireguard-go >>"$logs/install.log" 2>&1 ||
  fail "apt could not install wireguard-go (log: $logs/install.log)"
unit_is disabled is-enabled
unit_is inactive is-active

step "pairing through the set-up page from the LAN"
run_setup quarn-box-setup
for _ in $(seq 1 300); do
  in_lan curl -s -m 2 -o /dev/null "http://$BOX_IP/" && break
  sleep 0.1
done
page /api/otp "{\"email\":\"$EMAIL\"}" | grep -q '"ok":true' || fail "the page sent no code"
code="$(ip netns exec "$box_ns" curl -s -m 10 "${api}box/code")"
session="$(page /api/verify "{\"email\":\"$EMAIL\",\"otp\":\"$code\"}" | json_field session)"
[ -n "$session" ] || fail "the sign-in gave no session"
paired="$(page /api/pair "{\"session\":\"$session\",\"orderId\":\"order-1\",\"name\":\"Box\"}")"
grep -q '"ok":true' <<<"$paired" || fail "pairing failed: $paired"
in_lan curl -s -m 90 "http://$BOX_IP/api/selftest" >"$logs/selftest.json" || true
[ "$(setup_result quarn-box-setup)" = success ] ||
  fail "set-up did not end well: $(box journalctl -u quarn-box-setup -o cat | tail -n 5)"
unit_is enabled is-enabled
unit_is active is-active
sandboxed
tunnel_up 1
node_pub="$(json_field publicKey <"$root/etc/quarn/home-node.json")"
mkdir -p /run/wireguard
cat >/run/wgbox.conf <<EOF
[Interface]
PrivateKey = $client_priv
Address = $CLIENT_ADDR/32

[Peer]
PublicKey = $node_pub
Endpoint = $BOX_IP:51820
AllowedIPs = 10.99.77.1/32
PersistentKeepalive = 5
EOF
chmod 0600 /run/wgbox.conf
in_lan wg-quick up /run/wgbox.conf >"$logs/client.log" 2>&1 ||
  fail "the client's WireGuard did not come up: $(cat "$logs/client.log")"
first="$(handshake 0)"
rules="$(count_rules)"
[ "$rules" -gt 0 ] || fail "the tunnel has no firewall lines"
step "ok: enabled, active, sandboxed, tunnel up with $rules firewall lines, client handshake"

step "rebooting the Box"
box systemctl reboot || true
wait "$nspawn_pid" || true
nspawn_pid=""
boot
unit_is enabled is-enabled
unit_is active is-active
sandboxed
tunnel_up 1
handshake "$first" >/dev/null
[ "$(count_rules)" = "$rules" ] || fail "after the reboot: $(count_rules) firewall lines, not $rules"
step "ok: after the reboot the node serves again, sandboxed"

step "restarting the unit twice"
for n in 2 3; do
  box systemctl restart "$unit"
  tunnel_up "$n"
  [ "$(count_rules)" = "$rules" ] ||
    fail "after restart $((n - 1)): $(count_rules) firewall lines, not $rules: $(tunnel_rules)"
done
box systemctl stop "$unit"
[ "$(count_rules)" = 0 ] || fail "a stop left firewall lines: $(tunnel_rules)"
journal="$(box journalctl -b -u "$unit" -o cat)"
# Each stop took the tunnel down in order, the interface still there.
[ "$(grep -c '^\[#\] ip link delete dev quarnhome' <<<"$journal")" -ge 3 ] ||
  fail "a stop did not take the tunnel down itself: $(grep -E '^\[#\]|wg-quick' <<<"$journal" | tail -n 20)"
! grep -q 'is not a WireGuard interface' <<<"$journal" ||
  fail "the interface was gone before the node's stop"
step "ok: two restarts kept $rules firewall lines, a stop left none"

step "stopping the node during its tunnel's start-up"
# The node's lines at error priority since the boot.
err_lines() { box journalctl -b -u "$unit" -p err -o cat 2>/dev/null || true; }
journal_count() { box journalctl -b -u "$unit" -o cat 2>/dev/null | grep -c "$1" || true; }
errs_before="$(err_lines | grep -c . || true)"
cut=0
for delay in 0 0 0.05 0.1 0.2; do
  starts="$(journal_count '^\[#\] ip link add ')"
  ups="$(journal_count '^tunnel up:')"
  box systemctl start --no-block "$unit"
  # wg-quick's first line: the tunnel's start-up runs.
  for _ in $(seq 1 600); do
    [ "$(journal_count '^\[#\] ip link add ')" -gt "$starts" ] && break
    sleep 0.05
  done
  sleep "$delay"
  box systemctl stop "$unit"
  [ "$(journal_count '^tunnel up:')" -gt "$ups" ] || cut=$((cut + 1))
done
[ "$cut" -gt 0 ] || fail "no stop landed during the tunnel's start-up"
[ "$(count_rules)" = 0 ] || fail "a stop during the start-up left firewall lines: $(tunnel_rules)"
new_errs="$(err_lines | tail -n +"$((errs_before + 1))")"
[ -z "$new_errs" ] || fail "a stop during the start-up was logged as an error: $new_errs"
step "ok: $cut of 5 stops cut the tunnel's start-up short, none logged at error priority"

step "a service the node cannot reach is an error"
api_port="$(sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$api")"
[ -n "$api_port" ] || fail "the fake service's address $api has no port"
box iptables -I OUTPUT -o lo -p tcp --dport "$api_port" -j REJECT --reject-with tcp-reset
box systemctl start "$unit"
for _ in $(seq 1 600); do
  err_lines | grep -q '^heartbeat failed' && break
  sleep 0.1
done
box iptables -D OUTPUT -o lo -p tcp --dport "$api_port" -j REJECT --reject-with tcp-reset
err_lines | grep -q '^heartbeat failed' || fail "a failing service wrote nothing at error priority"
box systemctl stop "$unit"
step "ok: a failing service is logged at error priority"

step "removing the package with the Box's firewall closed"
# The node's opening: the lines that name its port.
port_rules() { { box iptables-save; box ip6tables-save; } 2>/dev/null | grep -E -- '--dport 51820( |$)' || true; }
box iptables -I INPUT -i lo -j ACCEPT
box iptables -P INPUT DROP
ups="$(journal_count '^tunnel up: 1 peer(s)')"
box systemctl start "$unit"
tunnel_up "$((ups + 1))"
for _ in $(seq 1 300); do
  [ -n "$(port_rules)" ] && break
  sleep 0.1
done
[ -n "$(port_rules)" ] || fail "the node opened no port in the Box's closed firewall"
[ -f "$root/etc/quarn/home-firewall.json" ] || fail "the node did not record its opening"
box apt-get remove -y -q quarn-node >"$logs/remove.log" 2>&1 || fail "apt remove failed (log: $logs/remove.log)"
unit_is inactive is-active
[ "$(count_rules)" = 0 ] || fail "removing left firewall lines: $(tunnel_rules)"
[ -z "$(port_rules)" ] || fail "removing left the node's opening: $(port_rules)"
[ -f "$root/etc/quarn/home-node.json" ] || fail "removing took the pairing"
box iptables -P INPUT ACCEPT
box iptables -D INPUT -i lo -j ACCEPT
step "ok: removing stopped the node and closed its opening"

step "reinstalling: set-up serves again"
box apt-get install -y -q --no-install-recommends "$pkg" >>"$logs/install.log" 2>&1 ||
  fail "apt could not reinstall the package (log: $logs/install.log)"
[ -z "$(box dpkg-query -W -f='${db:Status-Abbrev}' quarn 2>/dev/null | grep '^ii' || true)" ] ||
  fail "the desktop package is installed on the Box"
unit_is disabled is-enabled
ups="$(journal_count '^tunnel up: 1 peer(s)')"
run_setup quarn-box-setup-again
[ "$(setup_result quarn-box-setup-again)" = success ] ||
  fail "set-up after the reinstall failed: $(box journalctl -u quarn-box-setup-again -o cat | tail -n 5)"
box journalctl -u quarn-box-setup-again -o cat | grep -q '^node service enabled and started' ||
  fail "set-up did not say it started the node"
unit_is enabled is-enabled
unit_is active is-active
tunnel_up "$((ups + 1))"
step "ok: the reinstalled Box serves again"

step "purging the package"
box apt-get purge -y -q quarn-node >"$logs/purge.log" 2>&1 || fail "apt purge failed (log: $logs/purge.log)"
[ ! -e "$root/etc/quarn" ] || fail "purging left /etc/quarn"
[ ! -e "$root/etc/systemd/system/$unit" ] || fail "purging left the unit in /etc"
[ -z "$(find "$root/etc/systemd/system" -name "$unit")" ] || fail "purging left the unit's links"
[ "$(count_rules)" = 0 ] || fail "purging left firewall lines: $(tunnel_rules)"

step "powering the Box off"
box systemctl poweroff || true
wait "$nspawn_pid" || true
nspawn_pid=""
step "ok: the Box test passed"
