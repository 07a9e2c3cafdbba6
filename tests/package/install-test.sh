#!/usr/bin/env bash
# install-test.sh SOURCE_DIR WORK_DIR: installs the desktop's Debian package and so the base
# beside it (QUARN_PACKAGE_DEB names the desktop's quarn_*.deb, as CI builds it, the base's
# quarn-node_*.deb lies in the same folder; else it builds both in WORK_DIR/package) with apt
# into a minimal Debian 12 root (scripts/minimal-root.sh: debootstrap's minbase, kept in the
# project's cache folder for a week), through an overlay over a tmpfs, in mount and process
# namespaces of its own: its dependencies come from Debian's mirror, so whatever the
# package does not bring is missing there. It checks what it installed and that every
# program the code runs resolves, upgrades, removes and purges it, and checks that this
# machine's own root never saw it. Exits 77 where it cannot run.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

SUITE=bookworm

MULTIARCH="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
DESKTOP_MODULE="/usr/lib/$MULTIARCH/quarn/quarn-desktop.so"
PACKAGES=(quarn quarn-node)
# What the two packages must install: path, owner, octal mode.
FILES=(
  "/usr/bin/quarn root:root 755"
  "$DESKTOP_MODULE root:root 644"
  "/usr/libexec/quarn/quarn-killswitch root:root 755"
  "/usr/libexec/quarn/quarn-killswitch-off root:root 755"
  "/usr/libexec/quarn/quarn-tunnel-standby root:root 755"
  "/usr/libexec/quarn/quarn-tunnel-down root:root 755"
  "/usr/libexec/quarn/quarn-xray-helper root:root 755"
  "/usr/share/polkit-1/actions/com.quarn.helpers.policy root:root 644"
  "/usr/share/applications/quarn.desktop root:root 644"
  "/usr/share/icons/hicolor/256x256/apps/quarn.png root:root 644"
  "/usr/share/mime/packages/quarn.xml root:root 644"
  "/lib/systemd/system/quarn-home-node.service root:root 644"
  "/usr/share/doc/quarn/copyright root:root 644"
  "/usr/share/doc/quarn-node/copyright root:root 644"
)

# The programs the code runs by name: the first words of the commands in src/ and
# helpers/ (the node's hooks, core::Run, the helpers' Tool, RunPrivileged), the
# LookPath names, and the commands of the tunnel's PostUp/PostDown lines
# (src/node/server.cpp). Found with
#   grep -rnE '\{"[a-z][a-z0-9_.-]*", |LookPath\("|lookBin|have\("|PostUp|PostDown' src helpers
# leaving out the tests. Each must be on the installed root's PATH.
NEEDED=(
  ip            # the node's routes and the kill switch (iproute2)
  wg            # the node's interface (wireguard-tools)
  wg-quick      # the node's tunnel up and down
  iptables      # the tunnel's PostUp lines, the host firewall's exception
  ip6tables     # the tunnel's IPv6 lines
  nft           # the kill switch, the host firewall's check (nftables)
  sysctl        # the tunnel's PostUp forwarding switches (procps)
  systemctl     # the node's unit: enable, set-up, restart after pairing
  systemd-run   # the Xray helper's transient unit
  pkexec        # the client's privileged helpers
)
# Programs run only where the machine has them: "name package", where package is what
# debian/control recommends, or "-" for one the code only uses when present or one from
# outside Debian (awg, awg-quick, xray: the package's description says so).
OPTIONAL=(
  "resolvconf resolvconf"
  "xdg-open xdg-utils"
  "xdg-mime xdg-utils"
  "awg -"
  "awg-quick -"
  "xray -"
  "wireguard-go -"
  "ufw -"
  "firewall-cmd -"
)
# What the test itself runs in the root after those checks, so that none of it can stand
# in for a dependency the package lacks.
TEST_TOOLS=(desktop-file-utils shared-mime-info libxml2-utils xvfb x11-utils dbus
  fonts-dejavu-core)

if [ "${1:-}" = --inside ]; then
  inside=1
  shift
else
  inside=0
fi
src="$(realpath "$1")"
work="$(realpath -m "$2")"
unit_name=quarn-home-node.service

if [ "$inside" = 0 ]; then
  [ "$(id -u)" = 0 ] || skip "the install test needs root"
  unshare --mount --net --pid --fork true 2>/dev/null || skip "no mount, network or process namespaces"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
    skip "no overlay file system"
  grep -qw overlay /proc/filesystems || skip "no overlay file system"
  for tool in apt-get dpkg-buildpackage lintian debootstrap; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
  done
  # What this machine's own root holds of the package before the run; it must not change.
  host_state() {
    for p in "${PACKAGES[@]}"; do
      dpkg-query -W -f='${Package} ${Status} ${Version}\n' "$p" 2>/dev/null || echo "$p: not installed"
    done
    for entry in "${FILES[@]}"; do
      read -r path _ <<<"$entry"
      stat -c '%n %i %s %Y %a' "$path" 2>/dev/null || echo "$path absent"
    done
  }
  before="$(host_state)"
  mkdir -p "$work"

  # The minimal root (scripts/minimal-root.sh: kept in the project's cache folder, made
  # again once a week), only read: each run installs into an overlay of it.
  started=$SECONDS
  minimal="$(bash "$src/scripts/minimal-root.sh")" || fail "no minimal Debian root"
  echo "ok: the minimal root $minimal ($((SECONDS - started)) s)"
  # apt's downloads are kept beside it for the next run.
  archives="$(bash "$src/scripts/cache-dir.sh")/apt-archives"
  mkdir -p "$archives/partial"

  if [ -n "${QUARN_PACKAGE_DEB:-}" ]; then
    # A package built already (by hand runs): install that one, which may be the one the
    # last run built there.
    given="$(realpath "$QUARN_PACKAGE_DEB")"
    base="$(dirname "$given")/quarn-node_$(basename "$given" | sed 's/^quarn_//')"
    [ -f "$base" ] || fail "no base package $base beside $given"
    mkdir -p "$work/package"
    for old in "$work"/package/quarn_*.deb "$work"/package/quarn-node_*.deb; do
      [ ! -e "$old" ] || [ "$(realpath "$old")" = "$given" ] || [ "$(realpath "$old")" = "$base" ] ||
        rm -f "$old"
    done
    for f in "$given" "$base"; do
      [ -e "$work/package/$(basename "$f")" ] || cp "$f" "$work/package/"
    done
  else
    QUARN_SKIP_DEPS=1 QUARN_PACKAGE_DIR="$work/package" QUARN_PACKAGE_JOBS="${QUARN_PACKAGE_JOBS:-4}" \
      bash "$src/scripts/build-package.sh" >"$work/build.log" 2>&1 ||
      {
        tail -n 60 "$work/build.log" >&2
        fail "the package did not build (log: $work/build.log)"
      }
    # lintian's findings.
    grep -E '^[EWIN]: ' "$work/build.log" || true
  fi
  status=0
  # The network stays: apt fetches the dependencies from the mirror. Everything else in
  # there runs in a network namespace of its own.
  unshare --mount --pid --fork --propagation private \
    bash "$0" --inside "$src" "$work" "$minimal" "$archives" || status=$?
  # Whatever happened in there, this machine's own root is as it was.
  after="$(host_state)"
  [ "$before" = "$after" ] ||
    fail "this machine's own root changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | xargs)"
  echo "ok: this machine's own root is unchanged ($(head -n 1 <<<"$after"))"
  exit "$status"
fi

# --- Inside the namespaces: nothing below reaches this machine's root. ---
minimal="$3"
archives="$4"
deb="$(ls "$work"/package/quarn_*.deb)"
node_deb="$(ls "$work"/package/quarn-node_*.deb)"
scratch="$work/scratch"
mkdir -p "$scratch"
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
root="$scratch/root"
mount -t overlay overlay -o "lowerdir=$minimal,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# Fresh /run and /tmp: no socket of this machine's services is reachable from in there.
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# Fetched packages are kept for the next run.
mount --bind "$archives" "$root/var/cache/apt/archives"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# No service starts in the throwaway root; each start or stop asked for is written down.
printf '#!/bin/sh\necho "$*" >>/tmp/policy-rc.log\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$node_deb" "$root/tmp/"
pkg="/tmp/$(basename "$deb")"
node_pkg="/tmp/$(basename "$node_deb")"

# A command in the root with the network (apt).
in_root_online() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# A command in the root without it: a network namespace with only loopback.
in_root() {
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# The unit file systemd loads for a name: the first in its search order.
systemd_unit() {
  local dir
  for dir in $(in_root systemd-analyze --root=/ unit-paths); do
    if [ -f "$root$dir/$1" ]; then
      echo "$dir/$1"
      return
    fi
  done
}
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    fail "$what"
  fi
}
# The downloads folder is shared by every checkout on the machine, and apt refuses to start
# while another apt holds it: one run's apt waits for the other's instead.
apt_locked() {
  (
    flock 8
    "$@"
  ) 8>"$archives/.quarn-lock"
}
apt_in_root() {
  local log="$scratch/$1.log"
  shift
  apt_locked in_root_online apt-get -q -o Acquire::Retries=3 "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    return 1
  }
}

apt_in_root update update || fail "apt could not read the mirror's package lists"
apt_in_root apt install -y --no-install-recommends "$pkg" "$node_pkg" ||
  fail "apt could not install the packages"
echo "ok: apt installed $(basename "$deb"), $(basename "$node_deb") and their dependencies into a minimal $SUITE root"

# What the package brings, before anything else is installed.
code=0
usage="$(in_root quarn node 2>&1)" || code=$?
[ "$code" = 2 ] || fail "quarn node exited $code, want 2: $usage"
grep -q 'sudo quarn node setup' <<<"$usage" || fail "quarn node printed: $usage"
echo "ok: quarn node prints its usage"
for entry in "${FILES[@]}"; do
  read -r path _ <<<"$entry"
  [ -x "$root$path" ] || [ "$path" = "$DESKTOP_MODULE" ] || continue
  missing="$(in_root ldd "$path" | grep 'not found' || true)"
  [ -z "$missing" ] || fail "$path lacks libraries: $(xargs <<<"$missing")"
done
# The client itself starts further down, once the window's tools are there.
echo "ok: the programs find every library they link"
absent=()
for name in "${NEEDED[@]}"; do
  in_root sh -c 'command -v "$1"' sh "$name" >/dev/null || absent+=("$name")
done
[ ${#absent[@]} -eq 0 ] || fail "the package does not bring what the code runs: ${absent[*]}"
echo "ok: all ${#NEEDED[@]} programs the code runs resolve: ${NEEDED[*]}"
relations="$(dpkg-deb -f "$deb" Recommends Suggests | tr ',|' '\n' | sed 's/^.*: *//; s/ *(.*//; s/^ *//; s/ *$//')"
for entry in "${OPTIONAL[@]}"; do
  read -r name package <<<"$entry"
  [ "$package" = - ] || grep -qx "$package" <<<"$relations" ||
    fail "$name is run when present, but the package does not recommend $package"
done
echo "ok: the optional programs are recommended or from outside Debian"

apt_in_root tools install -y --no-install-recommends "${TEST_TOOLS[@]}" ||
  fail "apt could not install the test's tools"

for entry in "${FILES[@]}"; do
  read -r path owner mode <<<"$entry"
  [ -f "$root$path" ] || fail "$path is not installed"
  got="$(stat -c '%U:%G %a' "$root$path")"
  [ "$got" = "$owner $mode" ] || fail "$path is $got, want $owner $mode"
done
echo "ok: ${#FILES[@]} files with their owner and mode"

lint="$(in_root desktop-file-validate /usr/share/applications/quarn.desktop 2>&1)" ||
  fail "desktop-file-validate: $lint"
[ -z "$lint" ] || fail "desktop-file-validate: $lint"
echo "ok: desktop-file-validate is clean"
# The triggers ran: the desktop knows the file type and that Quarn opens it.
check "*.quarn is application/x-quarn" grep -qx 'application/x-quarn:\*\.quarn' "$root/usr/share/mime/globs"
check "the launcher opens application/x-quarn" \
  grep -q '^application/x-quarn=.*quarn\.desktop' "$root/usr/share/applications/mimeinfo.cache"

policy=/usr/share/polkit-1/actions/com.quarn.helpers.policy
check "the policy is well formed against polkit's DTD" \
  in_root xmllint --noout --nonet --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy"
named="$(in_root xmllint --xpath \
  '//annotate[@key="org.freedesktop.policykit.exec.path"]/text()' "$policy" | sort)"
helpers="$(find "$root/usr/libexec/quarn" -type f | sed "s|^$root||" | sort)"
[ "$named" = "$helpers" ] || fail "the policy names $(echo "$named" | xargs), the helpers are $(echo "$helpers" | xargs)"
echo "ok: the policy names each of the $(echo "$helpers" | wc -l) installed helpers"

unit=/lib/systemd/system/$unit_name
check "the unit runs quarn node run" grep -qx 'ExecStart=/usr/bin/quarn node run' "$root$unit"
loaded="$(systemd_unit $unit_name)"
[ "$loaded" = "$unit" ] || fail "systemd reads the unit from ${loaded:-nowhere}, want $unit"
verify="$(in_root systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $verify"
state="$(in_root systemctl --root=/ is-enabled $unit_name || true)"
[ "$state" = disabled ] || fail "the unit is $state after installing, want disabled"
echo "ok: systemd reads the unit from $unit and verifies it; it is installed, not enabled"

# The window opens under a virtual screen and a private bus, with a fresh home.
# The scripts go into the root's own /tmp: the checkout may sit under a folder (as /tmp)
# that the throwaway root does not show.
mkdir -p "$root/tmp/quarn-scripts/package" "$root/tmp/quarn-scripts/gui"
cp "$src/tests/package/open-window.sh" "$root/tmp/quarn-scripts/package/"
cp "$src/tests/gui/run-xvfb.sh" "$root/tmp/quarn-scripts/gui/"
window="$(in_root sh /tmp/quarn-scripts/package/open-window.sh)" || fail "the installed quarn opened no window"
echo "ok: the installed quarn opens its window: $window"

# The node as `quarn node enable` leaves it: its unit in /etc (which systemd reads first),
# enabled, and its state; and a file of the user's.
etc_unit=/etc/systemd/system/$unit_name
wants=/etc/systemd/system/multi-user.target.wants/$unit_name
enabled_node() {
  mkdir -p "$root/etc/quarn" "$root$(dirname "$wants")"
  echo '{}' >"$root/etc/quarn/home-node.json"
  sed "s|^ExecStart=.*|ExecStart=$1 node run|" "$root$unit" >"$root$etc_unit"
  ln -sfn "$etc_unit" "$root$wants"
  [ "$(in_root systemctl --root=/ is-enabled $unit_name)" = enabled ] || fail "the node's unit is not enabled"
}
enabled_node /usr/bin/quarn
user_file=/root/.config/quarn/kept
mkdir -p "$root$(dirname "$user_file")"
echo kept >"$root$user_file"
loaded="$(systemd_unit $unit_name)"
[ "$loaded" = "$etc_unit" ] || fail "the unit in /etc does not take precedence: systemd reads $loaded"
# The scripts' systemd steps run as on a machine where systemd runs; policy-rc.d refuses
# each and writes it down.
mkdir -p "$root/run/systemd/system"
policy_log() { cat "$root/tmp/policy-rc.log" 2>/dev/null || true; }
ctl="$scratch/control"
mkdir -p "$ctl"
dpkg-deb -e "$deb" "$ctl/quarn"
dpkg-deb -e "$node_deb" "$ctl/quarn-node"
# They name the program only to know its unit by the ExecStart line, and run it once: the
# base's removal closes the node's opening in the host firewall.
runs="$(grep -nE '^[^#]*(/usr/bin/quarn|quarn node|/usr/libexec/quarn)' "$ctl"/*/*inst "$ctl"/*/*rm 2>/dev/null |
  grep -v 'ExecStart=/usr/bin/quarn node run' |
  grep -vE '^[^:]*/quarn-node/prerm:[0-9]+:[[:space:]]*/usr/bin/quarn node close-port \|\| true$' |
  grep -vE '^[^:]*/quarn-node/prerm:[0-9]+:.*\[ -x /usr/bin/quarn \]; then$' || true)"
[ -z "$runs" ] || fail "a maintainer script runs the program: $runs"
grep -q '/usr/bin/quarn node close-port' "$ctl/quarn-node/prerm" ||
  fail "the base's removal does not close the node's firewall opening"

# An upgrade keeps a running node running (restarted on the new program) and enabled.
rm -f "$root/tmp/policy-rc.log"
in_root dpkg -i "$node_pkg" "$pkg" >"$scratch/upgrade.log" 2>&1 || {
  cat "$scratch/upgrade.log" >&2
  fail "dpkg could not upgrade the packages over themselves"
}
grep -qxE "$unit_name (stop|start)" <<<"$(policy_log)" &&
  fail "the upgrade stopped or started the node: $(policy_log | xargs)"
[ -L "$root$wants" ] || fail "the upgrade disabled the node"
echo "ok: an upgrade keeps the node enabled and stops it not (asked: $(policy_log | xargs))"

# Without the desktop package the program is the node alone: the node stays enabled and
# answers, the desktop mode says which package to install.
rm -f "$root/tmp/policy-rc.log"
apt_locked in_root apt-get remove -y -q quarn >"$scratch/remove-desktop.log" 2>&1 || {
  cat "$scratch/remove-desktop.log" >&2
  fail "apt could not remove the desktop package"
}
[ -z "$(policy_log)" ] || fail "removing the desktop package touched the node (asked: $(policy_log | xargs))"
[ -L "$root$wants" ] || fail "removing the desktop package disabled the node"
[ ! -e "$root$DESKTOP_MODULE" ] && [ ! -e "$root/usr/libexec/quarn" ] ||
  fail "removing the desktop package left the window or the helpers"
code=0
usage="$(in_root quarn node 2>&1)" || code=$?
[ "$code" = 2 ] || fail "without the desktop package quarn node exited $code, want 2: $usage"
code=0
said="$(in_root quarn 2>&1)" || code=$?
[ "$code" != 0 ] || fail "without the desktop package quarn exited 0: $said"
grep -qF 'install the package "quarn"' <<<"$said" || fail "without the desktop package quarn said: $said"
echo "ok: without the desktop package the node stays and answers; quarn exits $code: $said"
in_root dpkg -i "$pkg" >"$scratch/reinstall-desktop.log" 2>&1 || {
  cat "$scratch/reinstall-desktop.log" >&2
  fail "dpkg could not install the desktop package again"
}

# Removal of the base (and so of the desktop) stops and disables the node and takes every
# file of both packages; the node's state and unit stay for a reinstall, and so does what
# the user wrote.
listed="$(in_root dpkg-query -L quarn quarn-node)"
rm -f "$root/tmp/policy-rc.log"
apt_locked in_root apt-get remove -y -q quarn-node >"$scratch/remove.log" 2>&1 || {
  cat "$scratch/remove.log" >&2
  fail "apt could not remove the packages"
}
for p in "${PACKAGES[@]}"; do
  state="$(in_root dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)"
  [[ "$state" != ii* ]] || fail "removing the base left $p installed"
done
grep -qx "$unit_name stop" <<<"$(policy_log)" || fail "removing did not stop the node (asked: $(policy_log | xargs))"
[ ! -e "$root$wants" ] && [ ! -L "$root$wants" ] || fail "removing left the node enabled"
left=()
while IFS= read -r path; do
  [ -n "$path" ] || continue
  # Folders the package shares with others stay.
  if [ -e "$root$path" ] && [ ! -d "$root$path" ]; then left+=("$path"); fi
done <<<"$listed"
[ ${#left[@]} -eq 0 ] || fail "removing left ${left[*]}"
for d in /usr/libexec/quarn /usr/share/doc/quarn /usr/share/doc/quarn-node "$(dirname "$DESKTOP_MODULE")"; do
  [ ! -e "$root$d" ] || fail "removing left $d"
done
for f in /etc/quarn/home-node.json "$etc_unit" "$user_file"; do
  [ -f "$root$f" ] || fail "removing took $f"
done
echo "ok: removing stopped and disabled the node, took the packages' $(grep -c . <<<"$listed") paths and kept the node's state"

# Purging takes the node's state and its unit; a unit in /etc that runs another program
# is not the package's and stays.
purge() {
  # What dpkg still knows of them: a package without maintainer scripts is gone with its
  # removal already.
  local known=()
  for p in "${PACKAGES[@]}"; do
    if in_root dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^[ir]'; then
      known+=("$p")
    fi
  done
  apt_locked in_root apt-get purge -y -q "${known[@]}" >"$scratch/purge.log" 2>&1 || {
    cat "$scratch/purge.log" >&2
    fail "apt could not purge the packages"
  }
}
purge
for f in /etc/quarn "$etc_unit"; do
  [ ! -e "$root$f" ] || fail "purging left $f"
done
[ "$(cat "$root$user_file" 2>/dev/null)" = kept ] || fail "purging took $user_file"
for p in "${PACKAGES[@]}"; do
  state="$(in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [ -z "$state" ] || [ "$state" = "unknown ok not-installed" ] || fail "dpkg still knows $p: $state"
done
in_root dpkg -i "$node_pkg" "$pkg" >"$scratch/reinstall.log" 2>&1 || {
  cat "$scratch/reinstall.log" >&2
  fail "dpkg could not install the packages again"
}
enabled_node /usr/local/bin/quarn
rm -f "$root/tmp/policy-rc.log"
apt_locked in_root apt-get remove -y -q quarn-node >"$scratch/remove.log" 2>&1 || {
  cat "$scratch/remove.log" >&2
  fail "apt could not remove the packages"
}
[ -L "$root$wants" ] && [ -z "$(policy_log)" ] ||
  fail "removing stopped or disabled a unit that runs /usr/local/bin/quarn (asked: $(policy_log | xargs))"
purge
[ ! -e "$root/etc/quarn" ] || fail "purging left /etc/quarn"
grep -qx 'ExecStart=/usr/local/bin/quarn node run' "$root$etc_unit" 2>/dev/null ||
  fail "purging took a unit that runs /usr/local/bin/quarn"
echo "ok: purging took /etc/quarn and the package's unit in /etc, kept the user's file; a unit of another program was neither stopped, disabled by removing, nor deleted"
rm -f "$root$etc_unit" "$root$wants"

# An upgrade from the one package of earlier versions (all of it in quarn, made here from
# these two with that version and those scripts): the program and the unit move to the
# base, the node stays enabled and keeps its state.
old="$scratch/old"
dpkg-deb -R "$deb" "$old"
dpkg-deb -x "$node_deb" "$old"
dpkg-deb -e "$node_deb" "$scratch/old-node-control"
for script in postinst prerm postrm; do
  [ ! -f "$scratch/old-node-control/$script" ] || cp "$scratch/old-node-control/$script" "$old/DEBIAN/"
done
rm -f "$old/DEBIAN/md5sums"
sed -i -e 's/^Version: .*/Version: 0.3.23/' \
  -e 's/^Depends: .*/Depends: iproute2, iptables, nftables, pkexec, procps, wireguard-tools/' "$old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$old" "$root/tmp/quarn-old.deb" >/dev/null
in_root dpkg -i /tmp/quarn-old.deb >"$scratch/old.log" 2>&1 || {
  cat "$scratch/old.log" >&2
  fail "dpkg could not install the one package of earlier versions"
}
enabled_node /usr/bin/quarn
rm -f "$root/tmp/policy-rc.log"
apt_locked in_root apt-get install -y -q --no-install-recommends "$pkg" "$node_pkg" >"$scratch/split.log" 2>&1 || {
  cat "$scratch/split.log" >&2
  fail "apt could not upgrade the one package to the two"
}
owner="$(in_root dpkg-query -S /usr/bin/quarn "$unit" | cut -d: -f1 | sort -u | xargs)"
[ "$owner" = quarn-node ] || fail "after the upgrade the program and the unit belong to $owner"
for entry in "${FILES[@]}"; do
  read -r path _ <<<"$entry"
  [ -f "$root$path" ] || fail "after the upgrade $path is missing"
done
[ -L "$root$wants" ] && [ -f "$root/etc/quarn/home-node.json" ] || fail "the upgrade disabled or unpaired the node"
grep -qxE "$unit_name (stop|disable)" <<<"$(policy_log)" && fail "the upgrade stopped the node: $(policy_log | xargs)"
echo "ok: the one package of earlier versions upgrades to the two; the node stays enabled and paired"
