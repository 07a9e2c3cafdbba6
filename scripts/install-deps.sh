#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Runs apt-get update
# only when something is missing, so a second run takes seconds.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config ccache clang clang-16 libclang-rt-16-dev clang-format clang-tidy-16 git xxd
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtkmm-4.0-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  libpcre2-dev libc-ares-dev libxml2-dev libqrencode-dev libpng-dev libfmt-dev libspdlog-dev
  libhowardhinnant-date-dev
  xvfb dbus dbus-x11 x11-utils fonts-dejavu-core adwaita-icon-theme dnsmasq-base wireguard-tools wireguard-go nftables iptables iproute2
  procps curl
  miniupnpd miniupnpd-nftables
  python3 python3-cryptography
  chromium chromium-driver
  zbar-tools
  # The Debian package: its build, lintian, and what the install test checks and installs.
  build-essential dpkg-dev debhelper lintian desktop-file-utils shared-mime-info libxml2-utils
  systemd pkexec
  # The install test's minimal Debian root, and modprobe for its overlay file system.
  debootstrap kmod
  # The Box test boots its Debian root under systemd-nspawn.
  systemd-container
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}"
# miniupnpd is run only by the tests, inside their own namespaces: installing it must
# neither start nor enable it here. Its start question is answered "no", and while apt
# runs a policy-rc.d (unless the machine has one) refuses to start it.
new_upnpd=0
[[ " ${missing[*]} " == *" miniupnpd "* ]] && new_upnpd=1
echo "miniupnpd miniupnpd/start_daemon boolean false" | "${sudo_cmd[@]}" debconf-set-selections
rc_guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  rc_guard=/usr/sbin/policy-rc.d
  trap '"${sudo_cmd[@]}" rm -f "$rc_guard"' EXIT
  printf '#!/bin/sh\n[ "$1" = miniupnpd ] && exit 101\nexit 0\n' | "${sudo_cmd[@]}" tee "$rc_guard" >/dev/null
  "${sudo_cmd[@]}" chmod 0755 "$rc_guard"
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# A miniupnpd installed just now stays off at boot too (one the machine had is left alone).
if [ "$new_upnpd" = 1 ] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  "${sudo_cmd[@]}" systemctl disable --now miniupnpd.service >/dev/null 2>&1 || true
fi
if [ "$new_upnpd" = 1 ]; then "${sudo_cmd[@]}" update-rc.d miniupnpd disable >/dev/null 2>&1 || true; fi
