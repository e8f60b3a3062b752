#!/usr/bin/env bash
# Builds the program and converts the shipped samples into build/. On a
# machine without a compiler or CMake, as root, it first installs just those
# from Debian's packages; where they are present it needs neither root nor
# the network.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v cmake >/dev/null || ! command -v c++ >/dev/null || ! command -v make >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "needs cmake, make and a C++ compiler: run as root to install them, or install cmake make g++" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends cmake make g++ libc6-dev
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target veldrax
build/veldrax samples/fax.dcx build/fax.TIF samples/memo.pcx build/memo.TIF
ls -l build/fax.TIF build/memo.TIF
