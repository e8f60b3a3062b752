#!/usr/bin/env bash
# Installs, from Debian's packages, the compilers, libraries and the
# third-party readers and writers that the tests use.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
  cmake make g++ clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libtiff-tools python3 python3-pil netpbm graphicsmagick imagemagick \
  ghostscript poppler-utils groff-base groff man-db fonts-dejavu-core util-linux hyperfine time \
  parallel pkg-config dpkg-dev file
