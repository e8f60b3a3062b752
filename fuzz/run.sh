#!/usr/bin/env bash
# Builds the libFuzzer target with clang into build-fuzz/ and fuzzes the
# converter for SECONDS seconds (default 120), starting from the seed corpus
# and the dictionary. Exits non-zero on any finding (crash, sanitizer report,
# leak, timeout, out-of-memory or a failed TIFF check); the input that caused
# it is left in build-fuzz/artifacts/. Further arguments go to the fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true

out=${VELDRAX_FUZZ_BUILD:-build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}
mkdir -p "$out/corpus" "$out/artifacts"
binary=$out/convert_fuzzer

# The target drives the conversion core and its stages alone.
sources=(io/*.cpp pcx/*.cpp g4/*.cpp tiff/*.cpp pdf/*.cpp core/*.cpp fuzz/convert_fuzzer.cpp)
# Rebuild only when a source or header is newer than the binary.
if [ ! -x "$binary" ] || [ -n "$(find io pcx g4 tiff pdf core fuzz/convert_fuzzer.cpp fuzz/tiff_check.h -newer "$binary" -print -quit)" ]; then
  echo "fuzz: building $binary"
  # The first errors are the ones that tell; the whole output stays in the log.
  if ! "$cxx" -std=c++20 -g -O1 -Wall -Wextra -Wpedantic \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
      -I. -Iinclude "${sources[@]}" -o "$binary.tmp" >"$out/build.log" 2>&1; then
    head -n 40 "$out/build.log" >&2
    echo "fuzz: the build FAILED (log in $out/build.log)" >&2
    exit 1
  fi
  cat "$out/build.log"
  mv "$binary.tmp" "$binary"
fi

# Artifacts from an earlier run are not findings of this one.
before=$(find "$out/artifacts" -type f ! -name "slow-unit-*" | wc -l)
log=$out/fuzz.log
echo "fuzz: running for ${seconds}s (log in $log)"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
  "$binary" "$out/corpus" fuzz/seeds \
    -dict=fuzz/veldrax.dict -max_total_time="$seconds" -max_len=8192 -timeout=60 -report_slow_units=30 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@" >"$log" 2>&1 || status=$?
after=$(find "$out/artifacts" -type f ! -name "slow-unit-*" | wc -l)

grep -E '^#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log" | tail -3 || true
if [ "$status" -ne 0 ] || [ "$after" -ne "$before" ]; then
  echo "fuzz: FINDING (fuzzer status $status); end of the log:" >&2
  tail -n 60 "$log" >&2
  exit 1
fi
echo "fuzz: no findings"
