#!/usr/bin/env bash
# Checks what a configured and built tree gives its users: `cmake --install`
# into a temporary prefix, programs built against that prefix with pkg-config
# and with CMake (shared and static), the shared library's exports, the
# library through Python's ctypes, and the three Debian packages `cpack -G
# DEB` makes (veldrax, libveldrax1, libveldrax-dev): cpack refusing to make
# them without dpkg-shlibdeps, lintian without an error or a warning, each
# package's files and dependencies, then unpacked and used, the program's
# package alone too.
#
#   scripts/package-test.sh BUILD_DIR
#
# Needs cc, c++, cmake, cpack, pkg-config (with libtiff-dev and libssl-dev),
# nm, readelf, dpkg-deb, dpkg-shlibdeps, lintian, zcat and /usr/bin/python3;
# root and unshare for the run without dpkg-shlibdeps. Leaves nothing behind
# but the .deb files in BUILD_DIR. scripts/deb-root-test.sh installs the
# packages on a fresh Debian root.
set -Eeuo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built veldrax build folder)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
sample=$src/samples/fax.dcx
consumer_c=$src/tests/package/consumer.c

tmp=$(mktemp -d "${TMPDIR:-/tmp}/veldrax-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

passed=0
step="starting"
# The first failure is the one reported; a failure inside $(...) makes its
# caller fail too, and that one stays silent.
fail() {
  if [ ! -e "$tmp/failed" ]; then
    : >"$tmp/failed"
    echo "package: FAILED: $*" >&2
    echo "package: $passed passed, 1 failed" >&2
  fi
  exit 1
}
# A command that fails where no check expects it still says where it was.
trap 'fail "$step: \`$BASH_COMMAND\` exited with status $? (line $LINENO)"' ERR
# A list of lines as one line, for messages.
oneline() {
  printf '%s' "$1" | tr '\n' ' '
}
pass() {
  passed=$((passed + 1))
  echo "ok $passed - $*"
}
# Runs a command quietly; on failure shows its output and names the step.
quiet() {
  local log=$tmp/last.log
  if ! "$@" >"$log" 2>&1; then
    sed 's/^/    /' "$log" >&2
    fail "$step: $*"
  fi
}

for tool in cc c++ cmake cpack pkg-config nm readelf objdump ldd dpkg dpkg-deb dpkg-query lintian zcat file /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "the tool $tool is missing"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
soversion=${version%%.*}
arch=$(dpkg --print-architecture)
echo "# veldrax $version, $arch, build folder $build"

# The functions and statuses the header declares: what must be exported and
# documented.
header=$src/include/veldrax.h
api_functions=$(grep -oE '^VELDRAX_API [^(]*\(' "$header" | sed -E 's/.*[ *]([a-z_0-9]+)\($/\1/' | sort)
api_statuses=$(grep -oE '^ +VELDRAX_[A-Z_]+' "$header" | tr -d ' ')
[ "$(echo "$api_functions" | wc -l)" -ge 5 ] || fail "cannot read the functions of $header"

# The directory holding libveldrax.so.1 below ROOT, relative to it: lib,
# lib64 or lib/<multiarch>, whichever GNUInstallDirs chose.
find_libdir() {
  local found count
  found=$(cd "$1" && find . -name "libveldrax.so.$soversion" | sed 's|^\./||')
  count=$(echo "$found" | awk 'NF' | wc -l)
  [ "$count" = 1 ] || fail "$2: libveldrax.so.$soversion found $count times below $1: $(oneline "$found")"
  case $found in
    lib*/*) dirname "$found" ;;
    *) fail "$2: libveldrax.so.$soversion is in $found, not below lib*" ;;
  esac
}

# The Debian packages; the library's is named by its SONAME.
lib_package=libveldrax$soversion
packages="veldrax $lib_package libveldrax-dev"

# Every file and link of PACKAGE, relative to the prefix: package_files
# PACKAGE LIBDIR. Each package has its own copyright, changelog and lintian
# overrides.
package_files() {
  local libdir=$2
  case $1 in
    veldrax)
      printf '%s\n' bin/veldrax bin/veldrax-archive libexec/veldrax/veldrax-proof libexec/veldrax/veldrax-proof-tiff share/man/man1/veldrax.1.gz share/man/man1/veldrax-archive.1.gz ;;
    "$lib_package")
      printf '%s\n' "$libdir/libveldrax.so.$soversion" "$libdir/libveldrax.so.$version" ;;
    libveldrax-dev)
      printf '%s\n' include/veldrax.h "$libdir/libveldrax.a" "$libdir/libveldrax.so" \
        "$libdir/cmake/veldrax/veldraxConfig.cmake" "$libdir/cmake/veldrax/veldraxConfigVersion.cmake" \
        "$libdir/cmake/veldrax/veldraxTargets.cmake" "$libdir/pkgconfig/veldrax.pc" share/man/man3/veldrax.3.gz ;;
    *) fail "no package $1" ;;
  esac
  printf '%s\n' "share/doc/$1/copyright" "share/doc/$1/changelog.gz" "share/lintian/overrides/$1"
}

# Every file and link the tree must hold, relative to its prefix: all the
# packages' files.
expected_files() {
  local p
  for p in $packages; do
    package_files "$p" "$1"
  done
}

# Checks the tree below ROOT against the list, NAME in messages.
check_tree() {
  local root=$1 libdir=$2 name=$3 missing unexpected
  (cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$tmp/have"
  expected_files "$libdir" | sort >"$tmp/want"
  missing=$(comm -13 "$tmp/have" "$tmp/want")
  [ -z "$missing" ] || fail "$name lacks: $(oneline "$missing")"
  # The per-configuration part of the exported targets is named by the build type.
  unexpected=$(comm -23 "$tmp/have" "$tmp/want" | grep -vE "^$libdir/cmake/veldrax/veldraxTargets-[a-z]+\.cmake$" || true)
  [ -z "$unexpected" ] || fail "$name holds files nobody asked for: $(oneline "$unexpected")"
  [ -x "$root/bin/veldrax" ] || fail "$name: bin/veldrax is not executable"
  if [ ! -L "$root/$libdir/libveldrax.so" ] || [ ! -L "$root/$libdir/libveldrax.so.$soversion" ]; then
    fail "$name: libveldrax.so and libveldrax.so.$soversion are not links"
  fi
  [ "$(readlink "$root/$libdir/libveldrax.so.$soversion")" = "libveldrax.so.$version" ] \
    || fail "$name: libveldrax.so.$soversion points to $(readlink "$root/$libdir/libveldrax.so.$soversion")"
  [ "$(cd "$root/$libdir" && readlink -f libveldrax.so)" = "$(cd "$root/$libdir" && readlink -f "libveldrax.so.$version")" ] \
    || fail "$name: libveldrax.so does not lead to libveldrax.so.$version"
  cmp -s "$root/include/veldrax.h" "$header" || fail "$name: include/veldrax.h is not the project's header"
}

# The library a program loads, as the dynamic loader resolves it.
loaded_veldrax() {
  ldd "$1" | awk '$1 ~ /^libveldrax\.so/ { print $3 }'
}

# pkg-config on the veldrax.pc below ROOT, the system's files behind it
# (for libtiff-4 and libcrypto), with the prefix set to ROOT when the file
# names another one (the unpacked package's /usr).
pc() {
  local pc_dir=$1/$2/pkgconfig define=()
  [ -z "${3:-}" ] || define=(--define-variable=prefix="$1")
  PKG_CONFIG_PATH=$pc_dir pkg-config "${define[@]}" "${@:4}" veldrax
}

# Builds tests/package/consumer.c with the pkg-config file below ROOT, runs
# it on the sample with the library from there, and compares with ROOT's
# program; then links libveldrax.a with `pkg-config --static` alone. SLUG
# names the work folder, NAME the tree in messages, PREFIX what veldrax.pc
# gives as prefix.
check_pkg_config_consumer() {
  local root=$1 libdir=$2 slug=$3 name=$4 want_prefix=$5
  local out=$tmp/$slug-pc lib_dir=$1/$2 cflags flags pc_prefix loaded moved='' word
  [ "$want_prefix" = "$root" ] || moved=1
  mkdir -p "$out"
  step="$name: pkg-config"
  [ "$(pc "$root" "$libdir" "$moved" --modversion)" = "$version" ] \
    || fail "$name: pkg-config --modversion veldrax is not $version"
  # Plain paths from the prefix the tree was installed to.
  pc_prefix=$(pc "$root" "$libdir" '' --variable=prefix)
  [ "$pc_prefix" = "$want_prefix" ] || fail "$name: veldrax.pc puts the prefix at $pc_prefix, not at $want_prefix"
  for word in "libdir=$want_prefix/$libdir" "includedir=$want_prefix/include"; do
    [ "$(pc "$root" "$libdir" '' --variable="${word%%=*}")" = "${word#*=}" ] \
      || fail "$name: veldrax.pc gives ${word%%=*} $(pc "$root" "$libdir" '' --variable="${word%%=*}"), not ${word#*=}"
  done
  cflags=$(pc "$root" "$libdir" "$moved" --cflags)
  flags=$(pc "$root" "$libdir" "$moved" --cflags --libs)
  step="$name: cc consumer.c \$(pkg-config --cflags --libs veldrax)"
  # shellcheck disable=SC2086  # the flags are words
  quiet cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$out/consumer" "$consumer_c" $flags
  # The header is meant for C++ as well.
  # shellcheck disable=SC2086
  quiet c++ -x c++ -std=c++11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only $cflags - <<<'#include <veldrax.h>'
  step="$name: run the pkg-config consumer"
  loaded=$(LD_LIBRARY_PATH=$lib_dir loaded_veldrax "$out/consumer")
  [ "$loaded" = "$lib_dir/libveldrax.so.$soversion" ] \
    || fail "$name: the consumer loads '$loaded', not $lib_dir/libveldrax.so.$soversion"
  LD_LIBRARY_PATH=$lib_dir "$out/consumer" "$sample" "$out/memory.TIF" "$out/file.TIF" >"$out/stdout" 2>"$out/stderr" \
    || { sed 's/^/    /' "$out/stderr" >&2; fail "$name: the pkg-config consumer failed on $sample"; }
  [ "$(cat "$out/stdout")" = "veldrax $version" ] || fail "$name: the consumer printed '$(cat "$out/stdout")', not 'veldrax $version'"
  quiet "$root/bin/veldrax" "$sample" "$out/program.TIF"
  cmp -s "$out/program.TIF" "$out/memory.TIF" || fail "$name: the library and bin/veldrax disagree on $sample"
  pass "$name: a C99 program built with pkg-config converts $sample from memory and from its file alike"

  # libveldrax.a in place of -lveldrax: what Requires.private and
  # Libs.private add must be all the archive needs (libveldrax-dev's
  # dependencies are read from them).
  step="$name: cc consumer.c libveldrax.a \$(pkg-config --static --libs veldrax)"
  flags=$(pc "$root" "$libdir" "$moved" --static --libs)
  case " $flags " in *" -ltiff "*" -lcrypto "*) ;; *) fail "$name: pkg-config --static --libs veldrax lacks libtiff or libcrypto: $flags" ;; esac
  flags=" $flags "
  flags=${flags/ -lveldrax / $lib_dir/libveldrax.a }
  # shellcheck disable=SC2086
  quiet cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$out/consumer-static" "$consumer_c" $cflags $flags
  [ -z "$(loaded_veldrax "$out/consumer-static")" ] || fail "$name: the static pkg-config consumer loads libveldrax.so"
  "$out/consumer-static" "$sample" "$out/static-memory.TIF" "$out/static-file.TIF" >"$out/stdout" 2>"$out/stderr" \
    || { sed 's/^/    /' "$out/stderr" >&2; fail "$name: the static pkg-config consumer failed on $sample"; }
  cmp -s "$out/static-memory.TIF" "$out/memory.TIF" || fail "$name: libveldrax.a and libveldrax.so disagree on $sample"
  pass "$name: libveldrax.a named in place of -lveldrax links with pkg-config --static's libraries alone (libtiff, libcrypto, the C++ runtime) and gives the same TIFF"
}

# Configures, builds and runs tests/package/cmake-consumer against ROOT.
check_cmake_consumer() {
  local root=$1 libdir=$2 slug=$3 name=$4
  local out=$tmp/$slug-cmake found loaded
  step="$name: CMake consumer"
  quiet cmake -S "$src/tests/package/cmake-consumer" -B "$out" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release
  found=$(sed -n 's/^veldrax_DIR:PATH=//p' "$out/CMakeCache.txt")
  [ "$(readlink -f "$found")" = "$(readlink -f "$root/$libdir/cmake/veldrax")" ] \
    || fail "$name: find_package(veldrax) took '$found', not the package in $root"
  quiet cmake --build "$out"
  # No LD_LIBRARY_PATH: the imported target has to name the library's real place.
  loaded=$(loaded_veldrax "$out/consumer")
  [ "$(readlink -f "$loaded")" = "$(readlink -f "$root/$libdir/libveldrax.so.$soversion")" ] \
    || fail "$name: the CMake consumer loads '$loaded', not the library in $root/$libdir"
  "$out/consumer" "$sample" "$out/memory.TIF" "$out/file.TIF" >"$out/stdout" 2>"$out/stderr" \
    || { sed 's/^/    /' "$out/stderr" >&2; fail "$name: the CMake consumer (veldrax::veldrax) failed on $sample"; }
  [ "$(cat "$out/stdout")" = "veldrax $version" ] || fail "$name: the CMake consumer printed '$(cat "$out/stdout")'"
  pass "$name: find_package(veldrax 1.1) and veldrax::veldrax build a C program that works"
  [ -z "$(loaded_veldrax "$out/consumer_static")" ] || fail "$name: the veldrax::static consumer loads libveldrax.so"
  "$out/consumer_static" "$sample" "$out/static-memory.TIF" "$out/static-file.TIF" >"$out/stdout" 2>"$out/stderr" \
    || { sed 's/^/    /' "$out/stderr" >&2; fail "$name: the CMake consumer (veldrax::static) failed on $sample"; }
  cmp -s "$out/memory.TIF" "$out/static-memory.TIF" || fail "$name: libveldrax.a and libveldrax.so disagree on $sample"
  pass "$name: veldrax::static links into a C-only project and gives the same TIFF"
}

# ---------------------------------------------------------------- install tree
step="cmake --install"
prefix=$tmp/prefix
quiet cmake --install "$build" --prefix "$prefix"
libdir=$(find_libdir "$prefix" "install tree")
echo "# install tree ($prefix):"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./|#   |' | sort)
check_tree "$prefix" "$libdir" "install tree"
# Modes do not follow the checkout's umask.
odd=$(cd "$prefix" && find . \( -type f ! -perm 0644 ! -perm 0755 \) -o \( -type d ! -perm 0755 \) | sed 's|^\./||')
[ -z "$odd" ] || fail "install tree: files or folders neither 0644 nor 0755: $(oneline "$odd")"
pass "cmake --install gives bin (veldrax, veldrax-archive), $libdir (archive, library and links, CMake package, pkg-config), include, the man pages, each package's copyright, changelog and lintian overrides, all 0644 or 0755"

step="man pages"
for page in man1/veldrax.1 man1/veldrax-archive.1 man3/veldrax.3; do
  # Compressed as Debian's policy wants: gzip -9n, no name or time stored.
  [ "$(od -An -tx1 -j3 -N5 "$prefix/share/man/$page.gz" | tr -d ' ')" = 0000000000 ] \
    || fail "share/man/$page.gz keeps a file name or a time in its gzip header"
  zcat "$prefix/share/man/$page.gz" >"$tmp/page"
  [ -s "$tmp/page" ] || fail "share/man/$page is empty"
  if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$tmp/page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  fi
  # The title line names the release: MAJOR.MINOR of the project.
  grep -q "^\.TH .*\"veldrax ${version%.*}\"" "$tmp/page" ||
    fail "$page does not name veldrax ${version%.*} in its title line"
done
zcat "$prefix/share/man/man3/veldrax.3.gz" >"$tmp/veldrax.3"
for name in $api_functions $api_statuses pkg-config find_package veldrax::veldrax; do
  grep -qF -- "$name" "$tmp/veldrax.3" || fail "veldrax.3 does not mention $name"
done
zcat "$prefix/share/man/man1/veldrax.1.gz" | grep -q '^\.BR veldrax-archive (1)' \
  || fail "veldrax.1 does not point to veldrax-archive(1) in SEE ALSO"
pass "the man pages are compressed, render without warnings and name this release; veldrax.3 covers every function and status of veldrax.h"

step="changelog and copyright"
zcat "$prefix/share/doc/veldrax/changelog.gz" >"$tmp/changelog"
top=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>/dev/null || sed -n '1s/^veldrax (\([^)]*\)).*/\1/p' "$tmp/changelog")
[ "$top" = "$version" ] || fail "the changelog's newest entry is $top, not $version"
grep -q '^License: MIT$' "$prefix/share/doc/veldrax/copyright" || fail "the copyright file names no MIT licence"
pass "the changelog's newest entry is $version; the copyright file gives the MIT licence"

# The manual's example, as a reader would copy it, builds and converts.
step="the example of veldrax.3"
awk '/^\.SH EXAMPLE/ { inside = 1 } inside && /^\.EE/ { exit } inside && code { print } inside && /^\.EX/ { code = 1 }' \
  "$tmp/veldrax.3" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$tmp/example.c"
grep -q veldrax_convert_memory "$tmp/example.c" || fail "no example with veldrax_convert_memory in veldrax.3"
# shellcheck disable=SC2046
quiet cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$tmp/example" "$tmp/example.c" $(pc "$prefix" "$libdir" '' --cflags --libs)
quiet env LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/example" "$sample" "$tmp/example.TIF"
quiet "$prefix/bin/veldrax" "$sample" "$tmp/program.TIF"
cmp -s "$tmp/example.TIF" "$tmp/program.TIF" || fail "the example of veldrax.3 writes another TIFF than veldrax(1)"
pass "the example of veldrax.3 builds and writes what veldrax(1) writes"

check_pkg_config_consumer "$prefix" "$libdir" prefix "install tree" "$prefix"
check_cmake_consumer "$prefix" "$libdir" prefix "install tree"

step="find_package version check"
mkdir -p "$tmp/version-check"
cat >"$tmp/version-check/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(version_check C)  # C: the search then knows the multiarch lib folder
find_package(veldrax ${WANT} REQUIRED)
EOF
quiet cmake -S "$tmp/version-check" -B "$tmp/version-check/older" -DCMAKE_PREFIX_PATH="$prefix" -DWANT="$soversion.0"
next_major=$((soversion + 1))
if cmake -S "$tmp/version-check" -B "$tmp/version-check/newer" -DCMAKE_PREFIX_PATH="$prefix" -DWANT="$next_major.0" \
  >"$tmp/version-check/newer.log" 2>&1; then
  fail "find_package(veldrax $next_major.0) accepted version $version"
fi
# Refused for its version, not for being lost.
grep -q "compatible with requested version" "$tmp/version-check/newer.log" \
  || fail "find_package(veldrax $next_major.0) failed for another reason than the version: $(oneline "$(tail -n 5 "$tmp/version-check/newer.log")")"
pass "find_package(veldrax) accepts $soversion.0 and refuses $next_major.0"

# ------------------------------------------------------------- shared library
step="exports of libveldrax.so"
so=$prefix/$libdir/libveldrax.so
# Global and weak symbols alone: a local one in the dynamic table (libqpdf
# needs a few of the C++ runtime's, which the library holds hidden) binds
# nothing outside it.
exports=$(nm -D --defined-only "$so" | awk '$2 ~ /^[A-Z]$/ { print $NF }' | sed 's/@.*//')
# VELDRAX_1, VELDRAX_1.2: version nodes of the map file, not symbols.
foreign=$(echo "$exports" | grep -vE '^(veldrax_[a-z_0-9]+|VELDRAX_[0-9]+(\.[0-9]+)*)$' || true)
[ -z "$foreign" ] || fail "libveldrax.so exports more than veldrax_*: $(oneline "$(echo "$foreign" | awk 'NR <= 20')")"
[ "$(echo "$exports" | grep '^veldrax_' | sort)" = "$api_functions" ] \
  || fail "libveldrax.so exports $(oneline "$(echo "$exports" | grep '^veldrax_' || true)"), the header declares $(oneline "$api_functions")"
pass "libveldrax.so exports the functions of veldrax.h and nothing else"

soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libveldrax.so.$soversion" ] || fail "the SONAME of libveldrax.so is '$soname', not libveldrax.so.$soversion"
# libc, libtiff, libcrypto, libqpdf and the C++ runtime, which libqpdf
# loads too, and nothing else.
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  grep -vE '^(libc\.so\.6|libm\.so\.6|libtiff\.so\.6|libcrypto\.so\.3|libqpdf\.so\.[0-9]+|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$' || true)
[ -z "$needed" ] || fail "libveldrax.so needs more than libc, libtiff, libcrypto, libqpdf and the C++ runtime: $(oneline "$needed")"
pass "libveldrax.so has the SONAME libveldrax.so.$soversion and needs libc, libtiff and libcrypto alone"

step="ctypes test"
quiet /usr/bin/python3 "$src/tests/package/ctypes_test.py" "$prefix/$libdir/libveldrax.so.$soversion" "$prefix/bin/veldrax" "$sample"
pass "Python ctypes: veldrax_convert_memory gives the bytes veldrax(1) writes for $sample"

# ------------------------------------------------------------ Debian packages
debs=()
for p in $packages; do
  debs+=("$build/${p}_${version}_${arch}.deb")
done
deb_of() {
  echo "$build/${1}_${version}_${arch}.deb"
}
rm -f "${debs[@]}"

# Without dpkg-shlibdeps (dpkg-dev not installed) cpack cannot know what the
# binaries need: it has to stop, not make packages that do not run. The
# program is hidden in a mount namespace of its own, which needs root.
step="cpack -G DEB without dpkg-shlibdeps"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  status=0
  (cd "$build" && unshare -m sh -c 'mount --bind /dev/null "$1" && exec cpack -G DEB' sh "$(command -v dpkg-shlibdeps)") \
    >"$tmp/cpack-no-shlibdeps.log" 2>&1 || status=$?
  made=$(find "$build" -maxdepth 1 -name "*_${version}_${arch}.deb")
  [ "$status" != 0 ] || fail "cpack -G DEB without dpkg-shlibdeps exits 0"
  [ -z "$made" ] || fail "cpack -G DEB without dpkg-shlibdeps makes $(oneline "$made")"
  grep -q 'install dpkg-dev' "$tmp/cpack-no-shlibdeps.log" \
    || { sed 's/^/    /' "$tmp/cpack-no-shlibdeps.log" >&2; fail "cpack -G DEB without dpkg-shlibdeps does not say to install dpkg-dev"; }
  pass "cpack -G DEB without dpkg-shlibdeps fails, makes no package and names dpkg-dev"
else
  echo "# not root: cpack without dpkg-shlibdeps is not tried"
fi

step="cpack -G DEB"
(cd "$build" && cpack -G DEB) >"$tmp/cpack.log" 2>&1 || { sed 's/^/    /' "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
made=$(cd "$build" && find . -maxdepth 1 -name "*_${version}_${arch}.deb" | sed 's|^\./||' | sort)
want=$(for deb in "${debs[@]}"; do basename "$deb"; done | sort)
[ "$made" = "$want" ] || fail "cpack made $(oneline "$made"), not $(oneline "$want")"
! grep -i 'warning' "$tmp/cpack.log" || fail "cpack -G DEB warns"
pass "cpack -G DEB makes $(oneline "$want") without a warning"

# Any error or warning fails the test. The overrides the packages ship are
# shown, and may be those of the maintainer's address alone.
step="lintian"
lintian --info --display-info --pedantic --show-overrides "${debs[@]}" >"$tmp/lintian.log" 2>&1 || true
sed -n 's/^\([EWXO]\): /# lintian \1: /p' "$tmp/lintian.log"
echo "# lintian: $(grep -c '^I: ' "$tmp/lintian.log" || true) notes, $(grep -c '^P: ' "$tmp/lintian.log" || true) pedantic notes"
bad=$(grep -E '^[EWX]: ' "$tmp/lintian.log" || true)
[ -z "$bad" ] || fail "lintian finds $(echo "$bad" | wc -l) errors or warnings: $(oneline "$bad")"
lintian --fail-on error,warning "${debs[@]}" >/dev/null 2>&1 || fail "lintian --fail-on error,warning refuses the packages"
overridden=$(sed -n 's/^O: [^:]*: \([^ ]*\) .*/\1/p' "$tmp/lintian.log" | sort -u)
foreign=$(echo "$overridden" | grep -vxE 'bogus-mail-host|bogus-mail-host-in-debian-changelog' || true)
[ -z "$foreign" ] || fail "lintian overrides more than the maintainer's address: $(oneline "$foreign")"
! grep -E '^O: ' "$tmp/lintian.log" | grep -vq 'veldrax@localhost' || fail "a lintian override hides another address than veldrax@localhost"
pass "lintian finds no error and no warning in the $(echo "$packages" | wc -w) packages (overridden: $(oneline "$overridden"))"

# Each package holds its own files under /usr; together they are the install tree.
deb_root=$tmp/deb
mkdir -p "$deb_root"
for p in $packages; do
  deb=$(deb_of "$p")
  step="dpkg-deb -c $(basename "$deb")"
  dpkg-deb -c "$deb" >"$tmp/$p.contents"
  echo "# $(basename "$deb"):"
  sed 's/^/#   /' "$tmp/$p.contents"
  # Path is the sixth column; a link adds " -> target".
  awk '$1 !~ /^d/ { print $6 }' "$tmp/$p.contents" | sed 's|^\./||' | sort >"$tmp/$p.paths"
  outside=$(grep -vE '^usr/' "$tmp/$p.paths" || true)
  [ -z "$outside" ] || fail "$p installs outside /usr: $(oneline "$outside")"
  package_files "$p" "$libdir" | sed 's|^|usr/|' | sort >"$tmp/$p.want"
  sed -i -E "/^usr\/$(echo "$libdir" | sed 's|/|\\/|g')\/cmake\/veldrax\/veldraxTargets-[a-z]+\.cmake$/d" "$tmp/$p.paths"
  cmp -s "$tmp/$p.paths" "$tmp/$p.want" \
    || fail "$p holds other files than it should: $(diff "$tmp/$p.want" "$tmp/$p.paths" | grep '^[<>]' | tr '\n' ' ' || true)"
  step="dpkg-deb -x $(basename "$deb")"
  quiet dpkg-deb -x "$deb" "$deb_root"
done
deb_libdir=$(find_libdir "$deb_root/usr" "the packages")
check_tree "$deb_root/usr" "$deb_libdir" "the packages"
[ "$deb_libdir" = "$libdir" ] || fail "the packages have the library in usr/$deb_libdir, the install tree in $libdir"
(cd "$deb_root/usr" && find . \( -type f -o -type l \) | sort) >"$tmp/deb-tree"
(cd "$prefix" && find . \( -type f -o -type l \) | sort) >"$tmp/install-tree"
cmp -s "$tmp/deb-tree" "$tmp/install-tree" || fail "the packages and the install tree hold different files: $(diff "$tmp/install-tree" "$tmp/deb-tree" | grep '^[<>]' | tr '\n' ' ' || true)"
pass "veldrax holds the programs and their pages, $lib_package the library and its SONAME link, libveldrax-dev the rest; together the files of the install tree"

step="dpkg-deb -f"
sections="veldrax:graphics $lib_package:libs libveldrax-dev:libdevel"
for p in $packages; do
  deb=$(deb_of "$p")
  section=$(echo "$sections" | tr ' ' '\n' | sed -n "s/^$p://p")
  for field in "Package:$p" "Version:$version" "Architecture:$arch" "Source:veldrax" "Section:$section" "Homepage:"; do
    got=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$got" = "${field#*:}" ] || fail "$p's ${field%%:*} is '$got', not '${field#*:}'"
  done
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  case $maintainer in *example* | *invalid* | "") fail "$p's maintainer is a placeholder: '$maintainer'" ;; esac
done
pass "each package has its name, version, architecture, section and source veldrax; no Homepage, no placeholder maintainer"

# Every library a package's binaries load comes from a package its Depends
# names; the libc they ask for, by symbol version, is the least it names.
multiarch=$(cc -print-multiarch)
check_shlib_depends() {
  local p=$1 elf=$2 deb depends names lib owner wanted floor
  deb=$(deb_of "$p")
  depends=$(dpkg-deb -f "$deb" Depends)
  names=$(echo "$depends" | tr ',|' '\n' | sed -E 's/\(.*\)//; s/\[.*\]//; s/[[:space:]]//g' | awk 'NF' | sort -u)
  for lib in $(readelf -d "$deb_root/$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    if [ "$lib" = "libveldrax.so.$soversion" ]; then
      owner=$lib_package
    else
      owner=$(dpkg-query -S "*/$multiarch/$lib" 2>/dev/null | sed -n '1s/:.*//p')
    fi
    [ -n "$owner" ] || fail "no installed package holds $lib, which $elf needs"
    echo "$names" | grep -qx "$owner" || fail "$elf needs $lib of $owner, which $p's Depends ($depends) lacks"
  done
  wanted=$(objdump -T "$deb_root/$elf" | { grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' || true; } | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  floor=$(echo "$depends" | sed -nE 's/.*libc6 *\(>= *([^)]*)\).*/\1/p')
  [ -n "$floor" ] || fail "$p depends on libc6 of any version ($depends), $elf needs glibc $wanted"
  if [ -n "$wanted" ] && ! dpkg --compare-versions "$floor" ge "$wanted"; then
    fail "$p asks for libc6 >= $floor, $elf uses glibc $wanted symbols"
  fi
  echo "# $p: Depends: $depends"
}
step="Depends"
check_shlib_depends veldrax usr/bin/veldrax
check_shlib_depends "$lib_package" "usr/$deb_libdir/libveldrax.so.$version"
# The program is built from the objects, not against libveldrax.so.
if readelf -d "$deb_root/usr/bin/veldrax" | grep -q "(NEEDED).*\[libveldrax\.so"; then
  echo "# usr/bin/veldrax links libveldrax.so"
else
  ! dpkg-deb -f "$(deb_of veldrax)" Depends | grep -q "$lib_package" || fail "veldrax depends on $lib_package, which its program does not load"
fi
[ "$(dpkg-deb -f "$(deb_of veldrax)" Recommends)" = "parallel, jq" ] || fail "veldrax does not recommend parallel and jq (for veldrax-archive)"
# libveldrax-dev: the library of this very version, and the packages of what
# veldrax.pc requires and of the C++ runtime's development links.
dev_depends=$(dpkg-deb -f "$(deb_of libveldrax-dev)" Depends)
echo "# libveldrax-dev: Depends: $dev_depends"
dev_names=$(echo "$dev_depends" | tr ',' '\n' | sed -E 's/^ +//; s/ +$//')
echo "$dev_names" | grep -qxF "$lib_package (= $version)" || fail "libveldrax-dev does not depend on $lib_package (= $version): $dev_depends"
for module in $(sed -n 's/^Requires\(\.private\)\?: *//p' "$deb_root/usr/$deb_libdir/pkgconfig/veldrax.pc"); do
  owner=$(dpkg-query -S "$(pkg-config --path "$module")" | sed -n '1s/:.*//p')
  echo "$dev_names" | grep -qx "$owner" || fail "veldrax.pc requires $module of $owner, which libveldrax-dev's Depends ($dev_depends) lacks"
done
stdcxx=$(realpath -s "$(c++ -print-file-name=libstdc++.so)")
owner=$(dpkg-query -S "$stdcxx" | sed -n '1s/:.*//p')
echo "$dev_names" | grep -qx "$owner" || fail "libveldrax.a needs libstdc++.so of $owner, which libveldrax-dev's Depends ($dev_depends) lacks"
pass "the packages depend on what their binaries load, veldrax recommends parallel and jq, libveldrax-dev depends on $lib_package (= $version) and on what veldrax.pc and libveldrax.a need"

step="package control files"
for p in $packages; do
  mkdir -p "$tmp/control/$p"
  quiet dpkg-deb -e "$(deb_of "$p")" "$tmp/control/$p"
  # dpkg's trigger runs ldconfig; maintainer scripts that call it are outdated.
  ! grep -ls ldconfig "$tmp/control/$p/postinst" "$tmp/control/$p/postrm" >/dev/null || fail "a maintainer script of $p calls ldconfig"
  if [ "$p" != "$lib_package" ]; then
    [ ! -e "$tmp/control/$p/shlibs" ] && [ ! -e "$tmp/control/$p/triggers" ] || fail "$p has a shlibs or triggers file"
  fi
done
shlibs=$(cat "$tmp/control/$lib_package/shlibs" 2>/dev/null || true)
[ "$shlibs" = "libveldrax $soversion $lib_package (>= $version)" ] || fail "$lib_package's shlibs file is '$shlibs'"
grep -qx 'activate-noawait ldconfig' "$tmp/control/$lib_package/triggers" 2>/dev/null || fail "$lib_package has no ldconfig trigger"
pass "$lib_package has a shlibs entry for libveldrax.so.$soversion and the ldconfig trigger; no package calls ldconfig"

step="stripped binaries"
for elf in usr/bin/veldrax "usr/$deb_libdir/libveldrax.so.$version"; do
  file -b "$deb_root/$elf" | grep -q ', stripped' || fail "$elf in the packages is not stripped: $(file -b "$deb_root/$elf")"
done
file -b "$deb_root/usr/bin/veldrax" | grep -q 'dynamically linked' || fail "usr/bin/veldrax in the package is not linked dynamically"
pass "the packages' program and library are stripped, and the program links the system's libraries"

step="the unpacked package's program"
quiet "$deb_root/usr/bin/veldrax" "$sample" "$tmp/deb-program.TIF"
[ "$(head -c 4 "$tmp/deb-program.TIF" | od -An -c | tr -d ' ')" = 'II*\0' ] || fail "usr/bin/veldrax wrote no TIFF file"
cmp -s "$tmp/deb-program.TIF" "$tmp/program.TIF" || fail "usr/bin/veldrax of the package and bin/veldrax of the install tree disagree"
if command -v tiffinfo >/dev/null; then
  quiet tiffinfo "$tmp/deb-program.TIF"
fi
pass "usr/bin/veldrax of the unpacked packages converts $sample"

# The program's package alone, without the library's: what installing
# veldrax by itself gives.
step="veldrax unpacked alone"
quiet dpkg-deb -x "$(deb_of veldrax)" "$tmp/alone"
[ "$("$tmp/alone/usr/bin/veldrax" --version)" = "veldrax $version" ] || fail "veldrax unpacked alone: --version says '$("$tmp/alone/usr/bin/veldrax" --version)'"
quiet "$tmp/alone/usr/bin/veldrax" "$sample" "$tmp/alone.TIF"
cmp -s "$tmp/alone.TIF" "$tmp/program.TIF" || fail "veldrax unpacked alone writes another TIFF than bin/veldrax"
pass "veldrax unpacked alone, without $lib_package and libveldrax-dev, runs and converts $sample"

step="the unpacked package's veldrax-archive"
if command -v parallel >/dev/null; then
  mkdir -p "$tmp/archive/in/a b"
  cp "$sample" "$tmp/archive/in/a b/fax.DCX"
  quiet env VELDRAX="$deb_root/usr/bin/veldrax" "$deb_root/usr/bin/veldrax-archive" "$tmp/archive/in" "$tmp/archive/out"
  cmp -s "$tmp/archive/out/a b/fax.TIF" "$tmp/program.TIF" || fail "veldrax-archive of the package wrote another TIFF than bin/veldrax"
  quiet env VELDRAX="$deb_root/usr/bin/veldrax" "$deb_root/usr/bin/veldrax-archive" --audit "$tmp/archive/in" "$tmp/archive/out"
  pass "usr/bin/veldrax-archive of the unpacked package converts a tree and audits it"
else
  echo "# GNU parallel is missing: veldrax-archive is not run"
fi

# The packages' veldrax.pc names /usr: the prefix is set to the unpacked tree.
check_pkg_config_consumer "$deb_root/usr" "$deb_libdir" deb "unpacked packages" /usr
check_cmake_consumer "$deb_root/usr" "$deb_libdir" deb "unpacked packages"

echo "package: $passed passed, 0 failed"
