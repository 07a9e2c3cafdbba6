#!/usr/bin/env bash
# Builds the Debian packages from the tracked files of this checkout (a clean copy in
# build-package/src, or under QUARN_PACKAGE_DIR) with dpkg-buildpackage, then checks them
# with lintian, which must report no error for either. The two .debs land in that folder:
# quarn-node_*.deb (the program and the Home node) and quarn_*.deb (the desktop client). It is the
# production build: QUARN_WERROR=1 (as CI runs it) turns its warnings into errors, under the
# package's own flags (dpkg-buildflags: optimised, hardened).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUARN_SKIP_DEPS:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
out="$(realpath -m "${QUARN_PACKAGE_DIR:-build-package}")"
src="$out/src"
rm -rf "$src"
mkdir -p "$src"
rm -f "$out"/quarn_*.deb "$out"/quarn-dbgsym_*.deb "$out"/quarn_*.buildinfo "$out"/quarn_*.changes \
  "$out"/quarn-node_*.deb "$out"/quarn-node-dbgsym_*.deb
# The checkout's files as they stand (tracked and new, not ignored): a clean checkout.
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"
done | tar --null -T - -cf - | tar -xf - -C "$src"

# A version raised in CMakeLists.txt gets its changelog entry here.
# A packaging change alone raises the changelog's "+N" only.
version="$(sed -n 's/^project(quarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
logged="$(dpkg-parsechangelog -l debian/changelog -S Version)"
if [ -n "$version" ] && [ "$version" != "${logged%%+*}" ]; then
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
  # dpkg-buildflags maps the copy's absolute path to "." (-ffile-prefix-map), so the objects
  # do not depend on where the checkout is; without this the path would still be in the
  # hash and every checkout would miss.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$src}" CCACHE_NOHASHDIR=1
  # Misses cost no second preprocessor run (the compiler's -MD list of headers keys them).
  export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
  export CCACHE_IGNOREOPTIONS="${CCACHE_IGNOREOPTIONS:+$CCACHE_IGNOREOPTIONS }-ffile-prefix-map=*"
fi
jobs="${QUARN_PACKAGE_JOBS:-$(nproc)}"
if [ "${QUARN_WERROR:-0}" = 1 ]; then
  export DEB_CFLAGS_APPEND="${DEB_CFLAGS_APPEND:+$DEB_CFLAGS_APPEND }-Werror"
  export DEB_CXXFLAGS_APPEND="${DEB_CXXFLAGS_APPEND:+$DEB_CXXFLAGS_APPEND }-Werror"
fi
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -b -us -uc)
debs=("$(ls "$out"/quarn-node_*.deb)" "$(ls "$out"/quarn_*.deb)")
echo "packages: ${debs[*]}"
# Errors fail the build; warnings are printed.
lintian --fail-on error "${debs[@]}"
