#!/usr/bin/env bash
# Builds the program and converts the shipped samples into build/, checked
# by libtiff on the way (--verify), and says what was checked. On a machine without what the build
# needs, as root, it first installs just that from Debian's packages; where
# it is present it needs neither root nor the network.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build needs CMake, make, g++, pkg-config and the headers of libtiff,
# OpenSSL, qpdf and nlohmann/json (with the static archives the program
# links); the Debian packages (cpack -G DEB) need dpkg-dev's dpkg-shlibdeps
# for their dependencies.
packages=(cmake make g++ libc6-dev pkg-config libtiff-dev libssl-dev libqpdf-dev nlohmann-json3-dev dpkg-dev)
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
# The manifest tells what was read back: a line per document, a digest per page.
manifest=build/demo-manifest.jsonl
rm -f "$manifest"
build/veldrax --verify --manifest "$manifest" samples/fax.dcx build/fax.TIF samples/memo.pcx build/memo.TIF
ls -l build/fax.TIF build/memo.TIF
documents=$(grep -c '"result":"done"' "$manifest")
verified=$(grep -c '"verified":true' "$manifest")
pages=$(grep -o '"pixels_sha256"' "$manifest" | wc -l)
if [ "$documents" != 2 ] || [ "$verified" != 2 ]; then
  echo "the manifest $manifest does not have both documents converted and verified" >&2
  exit 1
fi
echo "Verified: $pages pages of $documents documents read back by libtiff from the files as written," \
  "every row matching the row coded (by a 64-bit fingerprint of each); digests in $manifest."
