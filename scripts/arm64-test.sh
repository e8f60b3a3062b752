#!/usr/bin/env bash
# Builds the program for arm64, where no SSE2 path exists, and runs the
# interoperability suite on it under qemu: every page of every writer's
# documents read back exact by libtiff, ghostscript, poppler and Pillow, and
# every strip identical to tiffcp's. Needs g++-aarch64-linux-gnu and
# qemu-user (scripts/install-deps.sh installs both). Each writer group is one
# test; a group's documents are listed only when one fails or is a known
# fault, and the last line counts the groups: "arm64: N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm64}
work=$build/interop

# The build and the corpus are steps before the groups: a failure there is
# the one failed test of the run.
mkdir -p "$build"
log=$build/arm64-build.log
if ! { cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
         -DVELDRAX_TESTS=OFF -DVELDRAX_BENCH=OFF && cmake --build "$build" -j "$(nproc)" --target veldrax; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "arm64: FAILED: the arm64 build (log in $log)" >&2
  echo "arm64: 0 passed, 1 failed"
  exit 1
fi
if ! file "$build/veldrax" | grep -q 'ARM aarch64'; then
  echo "arm64: FAILED: $build/veldrax is not an arm64 program" >&2
  echo "arm64: 0 passed, 1 failed"
  exit 1
fi

# The suite starts the program by path; this one runs it under qemu.
runner=$(realpath "$build")/veldrax-qemu
printf '#!/bin/sh\nexec qemu-aarch64 %s "$@"\n' "$(realpath "$build/veldrax")" >"$runner"
chmod +x "$runner"

read -r -a groups <<<"$(/usr/bin/python3 tests/interop/interop.py groups)"
rm -rf "$work"
mkdir -p "$work"
if ! /usr/bin/python3 tests/interop/interop.py corpus --work "$work" >"$work/corpus.log" 2>&1; then
  cat "$work/corpus.log" >&2
  echo "arm64: FAILED: the interoperability corpus" >&2
  echo "arm64: 0 passed, 1 failed"
  exit 1
fi
passed=0
failed=0
for group in "${groups[@]}"; do
  # A group's log keeps every document; shown are the ones not simply ok.
  if /usr/bin/python3 tests/interop/interop.py check "$group" --work "$work" --veldrax "$runner" >"$work/$group.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  grep -vE '^[^ ]+ +ok +[0-9]+ page' "$work/$group.log" || true
done
# The table over all groups; it fails when a group failed or left no results,
# both counted above.
/usr/bin/python3 tests/interop/interop.py summary --work "$work" "${groups[@]}" | tail -9 || true
echo "arm64: $passed passed, $failed failed"
[ "$failed" = 0 ]
