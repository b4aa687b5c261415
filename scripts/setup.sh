#!/usr/bin/env bash
# Installs everything zqlibd needs to build, test and run from Debian's
# packages. Safe to run again; needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  cmake g++ make pkg-config bison flex
  libxml2-dev libxml2-utils libmariadb-dev
  mariadb-server mariadb-client
  libgtest-dev googletest libbenchmark-dev
  python3
  clang libclang-rt-14-dev valgrind
  gnuplot-nox
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
