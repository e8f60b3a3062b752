#!/usr/bin/env bash
# Builds the program for arm64, where no SSE2 path exists, and runs the
# interoperability suite on it under qemu: every page of every writer's
# documents read back exact by libtiff, ghostscript, poppler and Pillow, and
# every strip identical to tiffcp's. Needs g++-aarch64-linux-gnu and
# qemu-user (scripts/install-deps.sh installs both).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm64}
work=$build/interop

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DVELDRAX_TESTS=OFF -DVELDRAX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target veldrax
file "$build/veldrax" | grep -q 'ARM aarch64' || { echo "arm64: $build/veldrax is not an arm64 program" >&2; exit 1; }

# The suite starts the program by path; this one runs it under qemu.
runner=$(realpath "$build")/veldrax-qemu
printf '#!/bin/sh\nexec qemu-aarch64 %s "$@"\n' "$(realpath "$build/veldrax")" >"$runner"
chmod +x "$runner"

read -r -a groups <<<"$(/usr/bin/python3 tests/interop/interop.py groups)"
rm -rf "$work"
mkdir -p "$work"
/usr/bin/python3 tests/interop/interop.py corpus --work "$work"
status=0
for group in "${groups[@]}"; do
  /usr/bin/python3 tests/interop/interop.py check "$group" --work "$work" --veldrax "$runner" || status=1
done
/usr/bin/python3 tests/interop/interop.py summary --work "$work" "${groups[@]}" | tail -9
[ "$status" = 0 ] && echo "arm64: interoperability suite passed under qemu" || echo "arm64: FAILED" >&2
exit "$status"
