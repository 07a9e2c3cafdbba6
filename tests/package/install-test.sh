#!/usr/bin/env bash
# install-test.sh SOURCE_DIR WORK_DIR: builds the Debian package, installs it with apt in a
# throwaway root (an overlay of this machine's root over a tmpfs, in mount, network and
# process namespaces of its own), checks what it installed, removes and purges it, and
# checks that this machine's own root never saw it. Exits 77 where it cannot run.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What the package must install: path, owner, octal mode.
FILES=(
  "/usr/bin/quarn root:root 755"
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
)

if [ "${1:-}" = --inside ]; then
  inside=1
  shift
else
  inside=0
fi
src="$(realpath "$1")"
work="$(realpath -m "$2")"

if [ "$inside" = 0 ]; then
  [ "$(id -u)" = 0 ] || skip "the install test needs root"
  unshare --mount --net --pid --fork true 2>/dev/null || skip "no mount, network or process namespaces"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
    skip "no overlay file system"
  grep -qw overlay /proc/filesystems || skip "no overlay file system"
  for tool in apt-get dpkg-buildpackage lintian desktop-file-validate xmllint Xvfb xwininfo; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
  done
  # What this machine's own root holds of the package before the run; it must not change.
  host_state() {
    dpkg-query -W -f='${Status} ${Version}\n' quarn 2>/dev/null || echo "quarn: not installed"
    for entry in "${FILES[@]}"; do
      read -r path _ <<<"$entry"
      stat -c '%n %i %s %Y %a' "$path" 2>/dev/null || echo "$path absent"
    done
  }
  before="$(host_state)"
  mkdir -p "$work"
  if [ -n "${QUARN_PACKAGE_DEB:-}" ]; then
    # A package built already (by hand runs): install that one.
    mkdir -p "$work/package"
    rm -f "$work"/package/quarn_*.deb
    cp "$QUARN_PACKAGE_DEB" "$work/package/"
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
  unshare --mount --net --pid --fork --propagation private \
    bash "$0" --inside "$src" "$work" || status=$?
  # Whatever happened in there, this machine's own root is as it was.
  after="$(host_state)"
  [ "$before" = "$after" ] ||
    fail "this machine's own root changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | xargs)"
  echo "ok: this machine's own root is unchanged ($(head -n 1 <<<"$after"))"
  exit "$status"
fi

# --- Inside the namespaces: nothing below reaches this machine's root. ---
deb="$(ls "$work"/package/quarn_*.deb)"
scratch="$work/scratch"
mkdir -p "$scratch"
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
root="$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# Fresh /run and /tmp: no socket of this machine's services is reachable from in there.
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
ip link set lo up
# No service starts in the throwaway root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"

in_root() {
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

in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" >"$scratch/apt.log" 2>&1 ||
  {
    cat "$scratch/apt.log" >&2
    fail "apt could not install the package"
  }
echo "ok: apt installed $(basename "$deb")"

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

code=0
usage="$(in_root quarn node 2>&1)" || code=$?
[ "$code" = 2 ] || fail "quarn node exited $code, want 2"
grep -q 'sudo quarn node setup' <<<"$usage" || fail "quarn node printed: $usage"
echo "ok: quarn node prints its usage"

unit=/lib/systemd/system/quarn-home-node.service
check "the unit runs quarn node run" grep -qx 'ExecStart=/usr/bin/quarn node run' "$root$unit"
loaded="$(systemd_unit quarn-home-node.service)"
[ "$loaded" = "$unit" ] || fail "systemd reads the unit from ${loaded:-nowhere}, want $unit"
verify="$(in_root systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $verify"
state="$(in_root systemctl --root=/ is-enabled quarn-home-node.service || true)"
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

# Removal takes every file of the package and leaves what the program and the user wrote.
listed="$(in_root dpkg-query -L quarn)"
user_files=(/etc/quarn/node.json /etc/systemd/system/quarn-home-node.service /root/.config/quarn/kept)
for f in "${user_files[@]}"; do
  mkdir -p "$root$(dirname "$f")"
  echo kept >"$root$f"
done
# The unit `quarn node enable` writes in /etc is the one systemd reads.
loaded="$(systemd_unit quarn-home-node.service)"
[ "$loaded" = /etc/systemd/system/quarn-home-node.service ] ||
  fail "the unit in /etc does not take precedence: systemd reads $loaded"
ctl="$scratch/control"
dpkg-deb -e "$deb" "$ctl"
if grep -lE '/usr/bin/quarn|quarn node|/usr/libexec/quarn' "$ctl"/*inst "$ctl"/*rm 2>/dev/null; then
  fail "a maintainer script runs the program"
fi
# Only a node that runs already is restarted, by an upgrade; nothing starts it or stops it.
if grep -nE 'deb-systemd-invoke +(start|restart|stop)|systemctl .*(start|stop)' "$ctl"/*inst "$ctl"/*rm 2>/dev/null; then
  fail "a maintainer script starts or stops the node"
fi
in_root apt-get remove -y -q quarn >"$scratch/remove.log" 2>&1 || {
  cat "$scratch/remove.log" >&2
  fail "apt could not remove the package"
}
left=()
while IFS= read -r path; do
  [ -n "$path" ] || continue
  # Folders the package shares with others stay.
  if [ -e "$root$path" ] && [ ! -d "$root$path" ]; then left+=("$path"); fi
done <<<"$listed"
[ ${#left[@]} -eq 0 ] || fail "removing left ${left[*]}"
for d in /usr/libexec/quarn /usr/share/doc/quarn; do
  [ ! -e "$root$d" ] || fail "removing left $d"
done
in_root apt-get purge -y -q quarn >"$scratch/purge.log" 2>&1 || {
  cat "$scratch/purge.log" >&2
  fail "apt could not purge the package"
}
for f in "${user_files[@]}"; do
  [ "$(cat "$root$f" 2>/dev/null)" = kept ] || fail "purging took $f"
done
state="$(in_root dpkg-query -W -f='${Status}' quarn 2>/dev/null || true)"
[ -z "$state" ] || [ "$state" = "unknown ok not-installed" ] || fail "dpkg still knows quarn: $state"
echo "ok: removing took the package's $(grep -c . <<<"$listed") paths; purging kept ${#user_files[@]} files of the user and the node"
