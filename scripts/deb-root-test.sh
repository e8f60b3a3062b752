#!/usr/bin/env bash
# Installs the Debian package on a fresh Debian 12 root, as a user would:
# `mmdebstrap --variant=minbase bookworm`, then `apt-get install
# ./veldrax_*.deb` in a chroot of it, which brings what Depends and
# Recommends name (GNU parallel for veldrax-archive); then veldrax and
# veldrax-archive convert and audit a small tree there, and the package is
# removed again.
#
#   scripts/deb-root-test.sh BUILD_DIR
#
# BUILD_DIR is a configured and built veldrax build folder; its .deb is
# made with cpack when it is not there. Needs root (chroot, mounts),
# mmdebstrap (apt-get install mmdebstrap) and Debian's package archive. The
# root, about 400 MB, is made under $TMPDIR and removed at the end.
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
deb=$build/veldrax_${version}_${arch}.deb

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

if [ ! -f "$deb" ]; then
  step="cpack -G DEB"
  (cd "$build" && quiet cpack -G DEB)
fi
echo "# $(basename "$deb") on a fresh bookworm root in $root"

step="mmdebstrap"
start=$SECONDS
quiet mmdebstrap --variant=minbase bookworm "$root"
mount -t proc proc "$root/proc"
[ ! -e /etc/resolv.conf ] || cp -L /etc/resolv.conf "$root/etc/resolv.conf"
pass "mmdebstrap --variant=minbase bookworm makes a root ($((SECONDS - start)) s)"

step="apt-get install ./$(basename "$deb")"
start=$SECONDS
cp "$deb" "$root/tmp/"
quiet in_root apt-get update -q
quiet in_root sh -c "cd /tmp && apt-get install -y -q ./$(basename "$deb")"
for p in veldrax parallel; do
  [ "$(in_root dpkg-query -W -f '${Status}' "$p" 2>/dev/null)" = "install ok installed" ] \
    || fail "$p is not installed after apt-get install ./$(basename "$deb")"
done
[ "$(in_root veldrax --version)" = "veldrax $version" ] || fail "veldrax --version in the root says '$(in_root veldrax --version)'"
in_root ldconfig -p | grep -q "libveldrax.so.${version%%.*} " || fail "the loader's cache lacks libveldrax.so after the install (no ldconfig trigger?)"
for page in man1/veldrax.1.gz man1/veldrax-archive.1.gz man3/veldrax.3.gz; do
  [ -s "$root/usr/share/man/$page" ] || fail "the root has no /usr/share/man/$page"
done
pass "apt-get install ./$(basename "$deb") installs it with its dependencies and GNU parallel; the loader knows libveldrax ($((SECONDS - start)) s)"

step="veldrax-archive in the root"
mkdir -p "$root/tmp/tree/box 1" "$root/tmp/tree/it's" "$tmp/ref"
cp "$src/samples/fax.dcx" "$root/tmp/tree/box 1/fax.DCX"
cp "$src/samples/memo.pcx" "$root/tmp/tree/it's/memo.pcx"
head -c 100 "$src/samples/memo.pcx" >"$root/tmp/tree/box 1/cut.pcx"
status=0
in_root veldrax-archive /tmp/tree /tmp/out >"$tmp/archive.log" 2>&1 || status=$?
grep -q "2 of 3 documents converted, 1 failed, 0 not reached" "$tmp/archive.log" && [ "$status" = 1 ] \
  || { sed 's/^/    /' "$tmp/archive.log" >&2; fail "veldrax-archive in the root: status $status"; }
grep -qx "veldrax-archive: failed: /tmp/tree/box\\\\ 1/cut.pcx" "$tmp/archive.log" \
  || { sed 's/^/    /' "$tmp/archive.log" >&2; fail "veldrax-archive in the root does not list the failed document"; }
"$build/veldrax" "$src/samples/fax.dcx" "$tmp/ref/fax.TIF" "$src/samples/memo.pcx" "$tmp/ref/memo.TIF" 2>/dev/null
cmp -s "$root/tmp/out/box 1/fax.TIF" "$tmp/ref/fax.TIF" && cmp -s "$root/tmp/out/it's/memo.TIF" "$tmp/ref/memo.TIF" \
  || fail "veldrax-archive in the root wrote other TIFF files than the build tree's program"
quiet in_root veldrax-archive --audit /tmp/tree /tmp/out
pass "veldrax-archive converts a tree in the root, lists the failed document, and its manifest audits clean"

step="apt-get remove veldrax"
in_root dpkg-query -L veldrax >"$tmp/files"
quiet in_root apt-get remove -y -q veldrax
while read -r f; do
  [ -d "$root$f" ] || [ ! -e "$root$f" ] || fail "$f stays after apt-get remove veldrax"
done <"$tmp/files"
! in_root ldconfig -p | grep -q libveldrax || fail "the loader's cache keeps libveldrax after the package is removed"
pass "apt-get remove veldrax takes its files and the loader forgets the library"

echo "deb-root: $passed passed, 0 failed"
