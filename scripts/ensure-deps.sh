#!/usr/bin/env bash
# Installs the Debian packages that building and testing qvfs_globals needs,
# when some are missing. As root it installs them with apt-get; otherwise it
# names them and fails.
set -euo pipefail

packages=(
  cmake g++ clang libclang-rt-14-dev make binutils pkg-config
  libboost-dev libboost-thread-dev libboost-system-dev
  libgtest-dev libbenchmark-dev
  abigail-tools
  spin relacy-dev
  build-essential debhelper dpkg-dev lintian git
  doxygen
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
