#!/usr/bin/env bash
# Checks what a configured and built tree gives its users: `cmake --install`
# into a temporary prefix, programs built against that prefix with pkg-config
# and with CMake, the shared library's exports, the library through Python's
# ctypes, and the Debian package `cpack -G DEB` makes, unpacked and used.
#
#   scripts/package-test.sh BUILD_DIR
#
# Needs cc, c++, cmake, cpack, pkg-config, nm, readelf, dpkg-deb and
# /usr/bin/python3. Leaves nothing behind but the .deb in BUILD_DIR.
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

for tool in cc c++ cmake cpack pkg-config nm readelf objdump ldd dpkg dpkg-deb /usr/bin/python3; do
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

# Every file and link the tree must hold, relative to its prefix.
expected_files() {
  local libdir=$1
  printf '%s\n' bin/veldrax include/veldrax.h \
    "$libdir/libveldrax.a" "$libdir/libveldrax.so" "$libdir/libveldrax.so.$soversion" \
    "$libdir/libveldrax.so.$version" \
    "$libdir/cmake/veldrax/veldraxConfig.cmake" "$libdir/cmake/veldrax/veldraxConfigVersion.cmake" \
    "$libdir/cmake/veldrax/veldraxTargets.cmake" \
    "$libdir/pkgconfig/veldrax.pc" share/man/man1/veldrax.1 share/man/man3/veldrax.3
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

# Builds tests/package/consumer.c with the pkg-config file below ROOT, runs
# it on the sample with the library from there, and compares with ROOT's
# program. SLUG names the work folder, NAME the tree in messages.
check_pkg_config_consumer() {
  local root=$1 libdir=$2 slug=$3 name=$4
  local out=$tmp/$slug-pc pc_dir=$1/$2/pkgconfig lib_dir=$1/$2 cflags flags pc_prefix loaded
  mkdir -p "$out"
  step="$name: pkg-config"
  [ "$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_LIBDIR=$pc_dir pkg-config --modversion veldrax)" = "$version" ] \
    || fail "$name: pkg-config --modversion veldrax is not $version"
  # The file locates the tree from its own place: a moved tree still works.
  pc_prefix=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_LIBDIR=$pc_dir pkg-config --variable=prefix veldrax)
  [ "$(readlink -f "$pc_prefix")" = "$(readlink -f "$root")" ] \
    || fail "$name: veldrax.pc puts the prefix at $pc_prefix, not at $root"
  cflags=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags veldrax)
  flags=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags --libs veldrax)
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
pass "cmake --install gives bin, $libdir (archive, library and links, CMake package, pkg-config), include and both man pages"

step="man pages"
for page in man1/veldrax.1 man3/veldrax.3; do
  [ -s "$prefix/share/man/$page" ] || fail "share/man/$page is empty"
  if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$prefix/share/man/$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  fi
  # The title line names the release: MAJOR.MINOR of the project.
  grep -q "^\.TH .*\"veldrax ${version%.*}\"" "$prefix/share/man/$page" ||
    fail "$page does not name veldrax ${version%.*} in its title line"
done
for name in $api_functions $api_statuses pkg-config find_package veldrax::veldrax; do
  grep -qF -- "$name" "$prefix/share/man/man3/veldrax.3" || fail "veldrax.3 does not mention $name"
done
pass "the man pages render without warnings and name this release; veldrax.3 covers every function and status of veldrax.h"

# The manual's example, as a reader would copy it, builds and converts.
step="the example of veldrax.3"
awk '/^\.SH EXAMPLE/ { inside = 1 } inside && /^\.EE/ { exit } inside && code { print } inside && /^\.EX/ { code = 1 }' \
  "$prefix/share/man/man3/veldrax.3" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$tmp/example.c"
grep -q veldrax_convert_memory "$tmp/example.c" || fail "no example with veldrax_convert_memory in veldrax.3"
# shellcheck disable=SC2046
quiet cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$tmp/example" "$tmp/example.c" \
  $(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig pkg-config --cflags --libs veldrax)
quiet env LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/example" "$sample" "$tmp/example.TIF"
quiet "$prefix/bin/veldrax" "$sample" "$tmp/program.TIF"
cmp -s "$tmp/example.TIF" "$tmp/program.TIF" || fail "the example of veldrax.3 writes another TIFF than veldrax(1)"
pass "the example of veldrax.3 builds and writes what veldrax(1) writes"

check_pkg_config_consumer "$prefix" "$libdir" prefix "install tree"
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
exports=$(nm -D --defined-only "$so" | awk '{ print $NF }' | sed 's/@.*//')
# VELDRAX_1 is the version node of the map file, not a symbol.
foreign=$(echo "$exports" | grep -vE '^(veldrax_[a-z_0-9]+|VELDRAX_[0-9]+)$' || true)
[ -z "$foreign" ] || fail "libveldrax.so exports more than veldrax_*: $(oneline "$(echo "$foreign" | awk 'NR <= 20')")"
[ "$(echo "$exports" | grep '^veldrax_' | sort)" = "$api_functions" ] \
  || fail "libveldrax.so exports $(oneline "$(echo "$exports" | grep '^veldrax_' || true)"), the header declares $(oneline "$api_functions")"
pass "libveldrax.so exports the functions of veldrax.h and nothing else"

soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libveldrax.so.$soversion" ] || fail "the SONAME of libveldrax.so is '$soname', not libveldrax.so.$soversion"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vE '^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$' || true)
[ -z "$needed" ] || fail "libveldrax.so needs more than libc: $(oneline "$needed")"
pass "libveldrax.so has the SONAME libveldrax.so.$soversion and needs libc alone"

step="ctypes test"
quiet /usr/bin/python3 "$src/tests/package/ctypes_test.py" "$prefix/$libdir/libveldrax.so.$soversion" "$prefix/bin/veldrax" "$sample"
pass "Python ctypes: veldrax_convert_memory gives the bytes veldrax(1) writes for $sample"

# ------------------------------------------------------------- Debian package
step="cpack -G DEB"
deb=$build/veldrax_${version}_${arch}.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB) >"$tmp/cpack.log" 2>&1 || { sed 's/^/    /' "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"), but: $(oneline "$(find "$build" -maxdepth 1 -name '*.deb')")"
pass "cpack -G DEB makes $(basename "$deb")"

step="dpkg-deb -c"
dpkg-deb -c "$deb" >"$tmp/deb-contents"
echo "# $(basename "$deb"):"
sed 's/^/#   /' "$tmp/deb-contents"
# Path is the sixth column; a link adds " -> target".
awk '{ print $6 }' "$tmp/deb-contents" | sed 's|^\./||; s|/$||' | grep . >"$tmp/deb-paths"
outside=$(grep -vE '^usr(/|$)' "$tmp/deb-paths" || true)
[ -z "$outside" ] || fail "the package installs outside /usr: $(oneline "$outside")"
deb_root=$tmp/deb
step="dpkg-deb -x"
quiet dpkg-deb -x "$deb" "$deb_root"
deb_libdir=$(find_libdir "$deb_root/usr" "the package")
check_tree "$deb_root/usr" "$deb_libdir" "the package"
[ "$deb_libdir" = "$libdir" ] || fail "the package has the library in usr/$deb_libdir, the install tree in $libdir"
(cd "$deb_root/usr" && find . \( -type f -o -type l \) | sort) >"$tmp/deb-tree"
(cd "$prefix" && find . \( -type f -o -type l \) | sort) >"$tmp/install-tree"
cmp -s "$tmp/deb-tree" "$tmp/install-tree" || fail "the package and the install tree hold different files: $(diff "$tmp/install-tree" "$tmp/deb-tree" | grep '^[<>]' | tr '\n' ' ' || true)"
pass "the package installs under /usr exactly the files of the install tree"

step="dpkg-deb -f"
for field in Package:veldrax "Version:$version" "Architecture:$arch"; do
  got=$(dpkg-deb -f "$deb" "${field%%:*}")
  [ "$got" = "${field#*:}" ] || fail "the package's ${field%%:*} is '$got', not '${field#*:}'"
done
depends=$(dpkg-deb -f "$deb" Depends)
names=$(echo "$depends" | tr ',|' '\n' | sed -E 's/\(.*\)//; s/\[.*\]//; s/[[:space:]]//g' | awk 'NF' | sort -u)
[ "$names" = libc6 ] || fail "the package depends on '$depends', not on libc6 alone"
# The libc the binaries ask for, by symbol version, is the least Depends may name.
# (A static program has no dynamic symbols: objdump then says so and fails.)
wanted=$( { objdump -T "$deb_root/usr/$deb_libdir/libveldrax.so.$version"; objdump -T "$deb_root/usr/bin/veldrax" 2>/dev/null || true; } \
  | { grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' || true; } | sed 's/GLIBC_//' | sort -uV | tail -n 1)
floor=$(echo "$depends" | sed -nE 's/.*libc6 *\(>= *([^)]*)\).*/\1/p')
[ -n "$floor" ] || fail "the package depends on libc6 of any version ($depends), the library needs $wanted"
if [ -n "$wanted" ] && ! dpkg --compare-versions "$floor" ge "$wanted"; then
  fail "the package asks for libc6 >= $floor, its library uses glibc $wanted symbols"
fi
pass "the package depends on libc6 alone ($depends; its binaries need glibc ${wanted:-none})"

step="package control files"
mkdir -p "$tmp/control"
quiet dpkg-deb -e "$deb" "$tmp/control"
shlibs=$(cat "$tmp/control/shlibs" 2>/dev/null || true)
[ "$shlibs" = "libveldrax $soversion veldrax (>= $version)" ] || fail "the package's shlibs file is '$shlibs'"
grep -q ldconfig "$tmp/control/postinst" 2>/dev/null || fail "the package does not run ldconfig after installing"
pass "the package has a shlibs entry for libveldrax.so.$soversion and runs ldconfig"

step="the unpacked package's program"
quiet "$deb_root/usr/bin/veldrax" "$sample" "$tmp/deb-program.TIF"
[ "$(head -c 4 "$tmp/deb-program.TIF" | od -An -c | tr -d ' ')" = 'II*\0' ] || fail "usr/bin/veldrax wrote no TIFF file"
cmp -s "$tmp/deb-program.TIF" "$tmp/program.TIF" || fail "usr/bin/veldrax of the package and bin/veldrax of the install tree disagree"
if command -v tiffinfo >/dev/null; then
  quiet tiffinfo "$tmp/deb-program.TIF"
fi
pass "usr/bin/veldrax of the unpacked package converts $sample"

check_pkg_config_consumer "$deb_root/usr" "$deb_libdir" deb "unpacked package"
check_cmake_consumer "$deb_root/usr" "$deb_libdir" deb "unpacked package"

echo "package: $passed passed, 0 failed"
