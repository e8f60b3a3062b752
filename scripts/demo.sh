#!/usr/bin/env bash
# Builds the program and converts the shipped samples into build/, checked
# by libtiff on the way (--verify). On a machine without what the build
# needs, as root, it first installs just that from Debian's packages; where
# it is present it needs neither root nor the network.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build needs CMake, make, g++, pkg-config and the headers of libtiff,
# OpenSSL and nlohmann/json (with the static archives the program links).
packages=(cmake make g++ libc6-dev pkg-config libtiff-dev libssl-dev nlohmann-json3-dev libqpdf-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "needs ${missing[*]}: run as root to install them, or install them with apt-get" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target veldrax
build/veldrax --verify samples/fax.dcx build/fax.TIF samples/memo.pcx build/memo.TIF
ls -l build/fax.TIF build/memo.TIF
