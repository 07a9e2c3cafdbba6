#!/usr/bin/env bash
# Prints the path of a minimal Debian 12 root (debootstrap's minbase, with the mirror's and
# the security archive's lists in its sources.list but no lists fetched), kept in the
# project's cache folder (scripts/cache-dir.sh) and shared by the tests that install into
# an overlay of it. It is made when there is none, when the one there is older than
# QUARN_MINIMAL_DAYS (default 7) or was left half made, or when the recipe changed. Callers
# only read it: each mounts an overlay over it. Needs root and Debian's mirror. With
# --systemd the root also holds systemd, systemd-sysv, dbus and ca-certificates, to boot
# (the Box test): its own recipe, kept beside the other under the same rules and lock.
#
#   scripts/minimal-root.sh            # the root's path on stdout; what it does on stderr
#   scripts/minimal-root.sh --systemd  # the same with systemd added
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
SUITE=bookworm
MIRROR=http://deb.debian.org/debian
SECURITY=http://deb.debian.org/debian-security
days="${QUARN_MINIMAL_DAYS:-7}"
include=""
case "${1:-}" in
  "") ;;
  --systemd) include=systemd,systemd-sysv,dbus,ca-certificates ;;
  *) echo "minimal-root: unknown argument $1" >&2; exit 2 ;;
esac
[ "$(id -u)" = 0 ] || { echo "minimal-root: needs root (debootstrap)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "minimal-root: debootstrap is not installed" >&2; exit 1; }

cache="$(bash "$here/cache-dir.sh")/minimal"
mkdir -p "$cache"
# The plain recipe's text is unchanged, so roots made before stay theirs.
recipe="minbase${include:++$include} $SUITE $MIRROR $SECURITY"
hash="$(printf '%s' "$recipe" | sha256sum | cut -c1-12)"

# A root is whole once its stamp is there (written last), and its basic parts are.
whole() {
  [ -f "$1/complete" ] && [ -x "$1/root/usr/bin/apt-get" ] && [ -s "$1/root/var/lib/dpkg/status" ] &&
    [ -s "$1/root/etc/apt/sources.list" ]
}
# The newest whole root of this recipe that is young enough.
current() {
  local d
  for d in $(ls -1d "$cache/$hash"-* 2>/dev/null | sort -r); do
    whole "$d" || continue
    [ -n "$(find "$d/complete" -mmin -$((days * 1440)))" ] || continue
    echo "$d"
    return 0
  done
  return 1
}

if found="$(current)"; then
  echo "$found/root"
  exit 0
fi
# One maker at a time; a second caller waits and takes what the first made.
exec 9>"$cache/lock"
flock 9
if found="$(current)"; then
  echo "$found/root"
  exit 0
fi
# Under the lock, a half-made root is one whose maker died; roots older than twice the
# age (no caller can still be using them) go too.
for d in "$cache"/*/; do
  d="${d%/}"
  [ -d "$d" ] || continue
  if ! whole "$d" || [ -n "$(find "$d/complete" -mmin +$((days * 2 * 1440)))" ]; then
    rm -rf "$d"
  fi
done
new="$cache/$hash-$(date +%s)"
mkdir -p "$new"
started=$SECONDS
echo "minimal-root: making a minimal Debian root ($recipe) in $new" >&2
# debootstrap's own mounts in the new root stay in a namespace of their own.
if ! unshare --mount --propagation private \
  debootstrap --variant=minbase ${include:+--include=$include} "$SUITE" "$new/root" "$MIRROR" \
  >"$new/debootstrap.log" 2>&1; then
  tail -n 30 "$new/debootstrap.log" >&2
  echo "minimal-root: debootstrap could not make a minimal root from $MIRROR (log: $new/debootstrap.log)" >&2
  exit 1
fi
{
  echo "deb $MIRROR $SUITE main"
  echo "deb $MIRROR $SUITE-updates main"
  echo "deb $SECURITY $SUITE-security main"
} >"$new/root/etc/apt/sources.list"
rm -rf "$new"/root/var/cache/apt/archives/*.deb "$new"/root/var/lib/apt/lists/*
date -R >"$new/complete"
echo "minimal-root: made in $((SECONDS - started)) s" >&2
echo "$new/root"
