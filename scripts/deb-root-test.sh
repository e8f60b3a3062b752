#!/usr/bin/env bash
# Installs the Debian packages on a fresh Debian 12 root, as a user would:
# `mmdebstrap --variant=minbase bookworm`, then in a chroot of it `apt-get
# install ./veldrax_*.deb` alone, which brings what Depends and Recommends
# name (GNU parallel and jq for veldrax-archive) and not the library's packages;
# veldrax and veldrax-archive convert and audit a small tree there. Then
# `apt-get install ./*.deb` of all three packages, and a C program built
# with `cc consumer.c $(pkg-config --cflags --libs veldrax)` (gcc and
# pkg-config installed for it) converts a document; at last the packages
# are removed again.
#
#   scripts/deb-root-test.sh BUILD_DIR
#
# BUILD_DIR is a configured and built veldrax build folder; its .deb files
# are made with cpack when one is not there. Needs root (chroot, mounts),
# mmdebstrap (apt-get install mmdebstrap) and Debian's package archive. The
# root, about 500 MB, is made under $TMPDIR and removed at the end.
set -Eeuo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built veldrax build folder)" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "$0: needs root, for chroot and mounts" >&2; exit 2; }
command -v mmdebstrap >/dev/null || { echo "$0: needs mmdebstrap (apt-get install mmdebstrap)" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
soversion=${version%%.*}
lib_package=libveldrax$soversion
packages="veldrax $lib_package libveldrax-dev"
debs=()
for p in $packages; do
  debs+=("$build/${p}_${version}_${arch}.deb")
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/veldrax-deb-root.XXXXXX")
root=$tmp/root
cleanup() {
  if mountpoint -q "$root/proc" 2>/dev/null; then umount "$root/proc"; fi
  rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT

passed=0
step="starting"
fail() {
  echo "deb-root: FAILED: $*" >&2
  echo "deb-root: $passed passed, 1 failed" >&2
  exit 1
}
trap 'fail "$step: \`$BASH_COMMAND\` exited with status $? (line $LINENO)"' ERR
pass() {
  passed=$((passed + 1))
  echo "ok $passed - $*"
}
# Runs a command quietly; on failure shows its output and names the step.
quiet() {
  if ! "$@" >"$tmp/last.log" 2>&1; then
    sed 's/^/    /' "$tmp/last.log" >&2
    fail "$step: $*"
  fi
}
# A command in the root, with Debian's usual PATH.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

for deb in "${debs[@]}"; do
  if [ ! -f "$deb" ]; then
    step="cpack -G DEB"
    (cd "$build" && quiet cpack -G DEB)
    break
  fi
done
echo "# $(for deb in "${debs[@]}"; do basename "$deb"; done | tr '\n' ' ')on a fresh bookworm root in $root"
total_start=$SECONDS

step="mmdebstrap"
start=$SECONDS
quiet mmdebstrap --variant=minbase bookworm "$root"
mount -t proc proc "$root/proc"
[ ! -e /etc/resolv.conf ] || cp -L /etc/resolv.conf "$root/etc/resolv.conf"
pass "mmdebstrap --variant=minbase bookworm makes a root ($((SECONDS - start)) s)"

installed() {
  [ "$(in_root dpkg-query -W -f '${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# The program's package alone: it needs neither the library's packages nor
# any development package.
step="apt-get install ./veldrax_${version}_${arch}.deb"
start=$SECONDS
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
quiet in_root apt-get update -q
quiet in_root sh -c "cd /tmp/debs && apt-get install -y -q ./veldrax_${version}_${arch}.deb"
for p in veldrax parallel jq; do
  installed "$p" || fail "$p is not installed after apt-get install ./veldrax_${version}_${arch}.deb"
done
for p in "$lib_package" libveldrax-dev libtiff-dev libssl-dev; do
  ! installed "$p" || fail "apt-get install ./veldrax_${version}_${arch}.deb brings $p as well"
done
[ "$(in_root veldrax --version)" = "veldrax $version" ] || fail "veldrax --version in the root says '$(in_root veldrax --version)'"
for page in man1/veldrax.1.gz man1/veldrax-archive.1.gz; do
  [ -s "$root/usr/share/man/$page" ] || fail "the root has no /usr/share/man/$page"
done
pass "apt-get install ./veldrax_${version}_${arch}.deb alone installs it with its dependencies, GNU parallel and jq, and veldrax --version runs ($((SECONDS - start)) s)"

step="veldrax and veldrax-archive in the root"
mkdir -p "$root/tmp/tree/box 1" "$root/tmp/tree/it's" "$tmp/ref"
cp "$src/samples/fax.dcx" "$root/tmp/tree/box 1/fax.DCX"
cp "$src/samples/memo.pcx" "$root/tmp/tree/it's/memo.pcx"
head -c 100 "$src/samples/memo.pcx" >"$root/tmp/tree/box 1/cut.pcx"
"$build/veldrax" "$src/samples/fax.dcx" "$tmp/ref/fax.TIF" "$src/samples/memo.pcx" "$tmp/ref/memo.TIF" 2>/dev/null
quiet in_root veldrax "/tmp/tree/box 1/fax.DCX" /tmp/fax.TIF
cmp -s "$root/tmp/fax.TIF" "$tmp/ref/fax.TIF" || fail "veldrax in the root wrote another TIFF file than the build tree's program"
# A run that asks for proof becomes the program in libexec.
quiet in_root veldrax --verify "/tmp/tree/box 1/fax.DCX" /tmp/verified.TIF
cmp -s "$root/tmp/verified.TIF" "$tmp/ref/fax.TIF" || fail "veldrax --verify in the root wrote another TIFF file"
status=0
in_root veldrax-archive /tmp/tree /tmp/out >"$tmp/archive.log" 2>&1 || status=$?
grep -q "2 of 3 documents converted, 1 failed, 0 not reached" "$tmp/archive.log" && [ "$status" = 1 ] \
  || { sed 's/^/    /' "$tmp/archive.log" >&2; fail "veldrax-archive in the root: status $status"; }
grep -qx "veldrax-archive: failed: /tmp/tree/box\\\\ 1/cut.pcx" "$tmp/archive.log" \
  || { sed 's/^/    /' "$tmp/archive.log" >&2; fail "veldrax-archive in the root does not list the failed document"; }
cmp -s "$root/tmp/out/box 1/fax.TIF" "$tmp/ref/fax.TIF" && cmp -s "$root/tmp/out/it's/memo.TIF" "$tmp/ref/memo.TIF" \
  || fail "veldrax-archive in the root wrote other TIFF files than the build tree's program"
quiet in_root veldrax-archive --audit /tmp/tree /tmp/out
pass "veldrax converts a sample in the root, with --verify too; veldrax-archive converts a tree, lists the failed document, and its manifest audits clean"

# All the packages the build made, and a C program built against them.
step="apt-get install ./*.deb"
start=$SECONDS
quiet in_root sh -c "cd /tmp/debs && apt-get install -y -q ./*.deb"
for p in $packages; do
  installed "$p" || fail "$p is not installed after apt-get install ./*.deb"
done
[ "$(in_root veldrax --version)" = "veldrax $version" ] || fail "veldrax --version says '$(in_root veldrax --version)' after apt-get install ./*.deb"
in_root ldconfig -p | grep -q "libveldrax.so.$soversion " || fail "the loader's cache lacks libveldrax.so.$soversion after the install (no ldconfig trigger?)"
[ -s "$root/usr/share/man/man3/veldrax.3.gz" ] || fail "the root has no /usr/share/man/man3/veldrax.3.gz"
pass "apt-get install ./*.deb installs $(echo "$packages" | tr ' ' ','); the loader knows libveldrax ($((SECONDS - start)) s)"

step="cc consumer.c \$(pkg-config --cflags --libs veldrax) in the root"
start=$SECONDS
quiet in_root apt-get install -y -q --no-install-recommends gcc pkg-config
cp "$src/tests/package/consumer.c" "$root/tmp/consumer.c"
quiet in_root sh -c 'cd /tmp && cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o consumer consumer.c $(pkg-config --cflags --libs veldrax)'
# The installed library, whichever name of its folder the loader's cache has (/lib is /usr/lib).
loaded=$(in_root ldd /tmp/consumer | awk '$1 == "libveldrax.so.'"$soversion"'" { print $3 }')
[ -n "$loaded" ] && [ "$(in_root readlink -f "$loaded")" = "/usr/lib/$(gcc -print-multiarch)/libveldrax.so.$version" ] \
  || fail "the consumer loads '$loaded', not the package's libveldrax.so.$soversion"
in_root /tmp/consumer "/tmp/tree/box 1/fax.DCX" /tmp/memory.TIF /tmp/file.TIF >"$tmp/consumer.out" 2>&1 \
  || { sed 's/^/    /' "$tmp/consumer.out" >&2; fail "the consumer failed in the root"; }
[ "$(cat "$tmp/consumer.out")" = "veldrax $version" ] || fail "the consumer in the root printed '$(cat "$tmp/consumer.out")', not 'veldrax $version'"
cmp -s "$root/tmp/memory.TIF" "$tmp/ref/fax.TIF" || fail "the consumer in the root wrote another TIFF than the build tree's program"
pass "with gcc and pkg-config, cc consumer.c \$(pkg-config --cflags --libs veldrax) builds a program that converts a sample ($((SECONDS - start)) s)"

step="apt-get remove"
for p in $packages; do
  in_root dpkg-query -L "$p"
done >"$tmp/files"
quiet in_root apt-get remove -y -q $packages
while read -r f; do
  [ -d "$root$f" ] || [ ! -e "$root$f" ] || fail "$f stays after apt-get remove $packages"
done <"$tmp/files"
! in_root ldconfig -p | grep -q libveldrax || fail "the loader's cache keeps libveldrax after the packages are removed"
pass "apt-get remove $packages takes their files and the loader forgets the library"

echo "# fresh-root test: $((SECONDS - total_start)) s"
echo "deb-root: $passed passed, 0 failed"
