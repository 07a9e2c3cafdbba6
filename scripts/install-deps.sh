#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Runs apt-get update
# only when something is missing, so a second run takes seconds.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config ccache clang clang-16 libclang-rt-16-dev clang-format git xxd
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtkmm-4.0-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  libpcre2-dev libc-ares-dev libxml2-dev libqrencode-dev libpng-dev libfmt-dev libspdlog-dev
  libhowardhinnant-date-dev
  xvfb xauth dbus dbus-x11 x11-utils fonts-dejavu-core adwaita-icon-theme dnsmasq-base wireguard-tools wireguard-go nftables iptables iproute2
  procps curl
  python3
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
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
