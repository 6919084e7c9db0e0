#!/usr/bin/env bash
# Installs Debian's packages that are missing: the given ones, or without arguments what building,
# running and testing on Linux need. Idempotent; root or sudo.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libqt6sql6-sqlite libqt6sql6-ibase libqt6sql6-psql libqt6sql6-odbc libsqliteodbc
  sqlite3 python3 rsync xvfb xauth
  fuse3 libfuse3-dev
  samba smbclient smbnetfs
)
[ $# -eq 0 ] || packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Debian's samba would start the system's smbd on every address as it installs: the tests run a
# server of their own on the loopback, so no service starts while packages install here.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 0755 "$policy"
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
