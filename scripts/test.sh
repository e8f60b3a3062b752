#!/usr/bin/env bash
# Builds and runs every test, all of which gate a change: the optimised build
# with its unit, end-to-end, libtiff, interoperability and package tests; the
# same suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer; the thread test under ThreadSanitizer; the arm64 build's
# interoperability run under qemu; a short fuzzing run.
#
# Every pass runs even after one fails. Passing tests are not listed, failing
# ones show their output; each pass's full log stays in its build folder. The
# last line counts the tests of all passes, "N passed, N failed", and the
# exit status is non-zero when any failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
jobs=$(nproc)

# The suites need libtiff's tools, other real readers and writers, GoogleTest:
# every package of install-deps.sh's list.
missing=$(scripts/install-deps.sh --missing)
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    scripts/install-deps.sh || exit 1
  else
    echo "missing test tools:" $missing >&2
    echo "run scripts/install-deps.sh as root first" >&2
    exit 1
  fi
fi

total_passed=0
total_failed=0
results=()

# Adds a pass's counts to the totals: NAME PASSED FAILED.
record() {
  results+=("$(printf '%-24s %5d passed, %d failed' "$1" "$2" "$3")")
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
}

# Configures and builds FOLDER quietly: FOLDER "CONFIGURE ARGS" [BUILD ARGS...].
# Shows the compiler's warnings; on failure the errors, and counts the pass as
# one failed test.
build() {
  local dir=$1 configure=$2
  shift 2
  mkdir -p "$dir"
  local log=$dir/build.log
  # shellcheck disable=SC2086  # the configure arguments are words
  if cmake -S . -B "$dir" $configure >"$log" 2>&1 && cmake --build "$dir" -j "$jobs" "$@" >>"$log" 2>&1; then
    grep -A3 'warning:' "$log" | grep -vE '^\[ *[0-9]+%\] ' | head -n 60
    return 0
  fi
  if grep -qiE 'error' "$log"; then
    grep -iE -A5 'error' "$log" | head -n 80
  else
    tail -n 40 "$log"
  fi
  echo "build of $dir FAILED (log in $log)"
  record "$dir (build)" 0 1
  return 1
}

# Runs ctest in FOLDER, counting its tests: NAME FOLDER [CTEST ARGS...].
# The lines of starting and passing tests are left out.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  local log=$dir/ctest.log status counts failed total
  ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$log" |
    grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^Internal ctest changing into directory: '
  status=${PIPESTATUS[0]}
  counts=$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$log" | tail -n 1)
  if [ -n "$counts" ]; then
    read -r failed total <<<"$counts"
  else
    failed=0 total=0
  fi
  # A run that fails without a failed test (none found, ctest's own error)
  # still fails once.
  [ "$status" != 0 ] && [ "$failed" = 0 ] && failed=1 total=$((total + 1))
  record "$name" $((total - failed)) "$failed"
}

# Runs a test script, counting its tests: NAME LOG COMMAND... The script's
# last "NAME: N passed, M failed" line gives the counts, or else its "ok N"
# lines; a script with neither is one test. Its "ok N" lines and indented
# "#" listings are left out.
run_script() {
  local name=$1 log=$2
  shift 2
  local status line passed failed
  mkdir -p "$(dirname "$log")"
  "$@" 2>&1 | tee "$log" | grep -vE '^ok [0-9]+ |^#   '
  status=${PIPESTATUS[0]}
  line=$(grep -E '^[a-z0-9_-]+: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    read -r passed failed <<<"$(echo "$line" | sed -E 's/.*: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/')"
  else
    passed=$(grep -cE '^ok [0-9]+ ' "$log")
    failed=0
    [ "$passed" = 0 ] && [ "$status" = 0 ] && passed=1
  fi
  [ "$status" != 0 ] && [ "$failed" = 0 ] && failed=1
  record "$name" "$passed" "$failed"
}

heading() {
  echo
  echo "=== $*"
}

heading "optimised build: unit, end-to-end, interoperability and archive tests"
if build build "-DCMAKE_BUILD_TYPE=Release"; then
  run_ctest "optimised" build -j "$jobs"
  heading "package tests"
  run_script "package" build/package-test.log scripts/package-test.sh build
  # The .deb installed with apt-get on a fresh Debian 12 root (mmdebstrap and
  # a chroot: root only, and Debian's package archive).
  if [ "$(id -u)" = 0 ]; then
    heading "the package on a fresh Debian root"
    run_script "deb-root" build/deb-root-test.log scripts/deb-root-test.sh build
  fi
fi

heading "AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer"
if build build-sanitize "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRAX_SANITIZE=ON -DVELDRAX_BENCH=OFF"; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest "sanitizers" build-sanitize -j "$jobs"
fi

heading "ThreadSanitizer"
if build build-tsan "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRAX_TSAN=ON -DVELDRAX_BENCH=OFF" --target veldrax threads_test; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "threadsanitizer" build-tsan -R '^(Threads|Api)\.'
fi

heading "arm64 under qemu"
run_script "arm64" build-arm64/arm64-test.log scripts/arm64-test.sh build-arm64

if [ -x fuzz/run.sh ]; then
  heading "fuzzing"
  run_script "fuzz" "${VELDRAX_FUZZ_BUILD:-build-fuzz}/run.log" fuzz/run.sh "${VELDRAX_FUZZ_SECONDS:-120}"
fi

heading "summary"
printf '%s\n' "${results[@]}"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" = 0 ]
