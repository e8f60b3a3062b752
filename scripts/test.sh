#!/usr/bin/env bash
# Builds and runs every test, all of which gate a change: the optimised build
# with its unit, end-to-end, libtiff, interoperability and package tests; the
# same suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer; the thread test under ThreadSanitizer; the arm64 build's
# interoperability run under qemu; a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The suites need libtiff's tools, other real readers and writers, GoogleTest:
# every package of install-deps.sh's list.
missing=$(scripts/install-deps.sh --missing)
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    scripts/install-deps.sh
  else
    echo "missing test tools:" $missing >&2
    echo "run scripts/install-deps.sh as root first" >&2
    exit 1
  fi
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
scripts/package-test.sh build

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRAX_SANITIZE=ON -DVELDRAX_BENCH=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRAX_TSAN=ON -DVELDRAX_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target veldrax threads_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -R '^(Threads|Api)\.'

scripts/arm64-test.sh build-arm64

if [ -x fuzz/run.sh ]; then
  fuzz/run.sh "${VELDRAX_FUZZ_SECONDS:-120}"
fi
