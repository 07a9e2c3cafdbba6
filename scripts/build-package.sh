#!/usr/bin/env bash
# Builds the Debian package from the tracked files of this checkout (a clean copy in
# build-package/src, or under QUARN_PACKAGE_DIR) with dpkg-buildpackage, then checks it
# with lintian, which must report no error. The .deb lands in that folder.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUARN_SKIP_DEPS:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
out="$(realpath -m "${QUARN_PACKAGE_DIR:-build-package}")"
src="$out/src"
rm -rf "$src"
mkdir -p "$src"
rm -f "$out"/quarn_*.deb "$out"/quarn-dbgsym_*.deb "$out"/quarn_*.buildinfo "$out"/quarn_*.changes
# The checkout's files as they stand (tracked and new, not ignored): a clean checkout.
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"
done | tar --null -T - -cf - | tar -xf - -C "$src"

# A version raised in CMakeLists.txt gets its changelog entry here.
version="$(sed -n 's/^project(quarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
logged="$(dpkg-parsechangelog -l debian/changelog -S Version)"
if [ -n "$version" ] && [ "$version" != "$logged" ]; then
  {
    printf 'quarn (%s) bookworm; urgency=medium\n\n  * Version %s.\n\n' "$version" "$version"
    printf ' -- Quarn <support@quarn.app>  %s\n\n' "$(date -R)"
    cat debian/changelog
  } >"$src/debian/changelog"
fi

# debhelper gives the build a home of its own: keep the user's compiler cache.
if command -v ccache >/dev/null; then
  CCACHE_DIR="$(ccache -k cache_dir)"
  export CCACHE_DIR
  conf="${XDG_CONFIG_HOME:-$HOME/.config}/ccache/ccache.conf"
  if [ -z "${CCACHE_CONFIGPATH:-}" ] && [ -f "$conf" ]; then export CCACHE_CONFIGPATH="$conf"; fi
fi
jobs="${QUARN_PACKAGE_JOBS:-$(nproc)}"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -b -us -uc)
deb="$(ls "$out"/quarn_*.deb)"
echo "package: $deb"
# Errors fail the build; warnings are printed.
lintian --fail-on error "$deb"
