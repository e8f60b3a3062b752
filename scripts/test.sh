#!/usr/bin/env bash
# Builds and runs every test: the optimised build, then the same suite under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, then a short
# fuzzing run when clang's libFuzzer is at hand.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The suites need libtiff's tools and other real readers and writers.
if ! command -v tiffcp >/dev/null || ! command -v gm >/dev/null || ! command -v pdftoppm >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    scripts/install-deps.sh
  else
    echo "missing test tools: run scripts/install-deps.sh as root first" >&2
    exit 1
  fi
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRAX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

if [ -x fuzz/run.sh ]; then
  fuzz/run.sh "${VELDRAX_FUZZ_SECONDS:-120}"
fi
