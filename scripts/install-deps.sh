#!/usr/bin/env bash
# Installs, from Debian's packages, the compilers, libraries and the
# third-party readers and writers that the tests use. With --missing it
# installs nothing and prints the packages of the list that are not
# installed (nothing when all are).
set -euo pipefail
packages=(
  cmake make g++ clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  libtiff-tools python3 python3-pil netpbm graphicsmagick imagemagick
  ghostscript poppler-utils groff-base groff man-db fonts-dejavu-core util-linux hyperfine time
  parallel pkg-config dpkg-dev file g++-aarch64-linux-gnu qemu-user
  libtiff-dev libssl-dev nlohmann-json3-dev strace lintian mmdebstrap valgrind
  libtiff-dev:arm64 libssl-dev:arm64
  libqpdf-dev libqpdf-dev:arm64  # proof of PDF outputs: qpdf reads them back
  qpdf liblcms2-dev libpdfbox2-java libactivation-java libjaxb-api-java default-jre-headless  # PDF/A: validators, ICC generator
  jq  # veldrax-archive reads veldrax's manifest with it
)
if [ "${1:-}" = --missing ]; then
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' || echo "$p"
  done
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
# The arm64 build links Debian's arm64 libtiff and libcrypto.
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
