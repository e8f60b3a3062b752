#!/usr/bin/env bash
# Profiles one build of veldrax on the 20-page fax DCX, the noise page and the
# blank page: perf (sampled time, per function and per source line) when it
# works here, and callgrind (exact instruction counts, per function and line).
# Build with debug information first, e.g.
#   cmake -S . -B build-bench/prof -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DVELDRAX_TESTS=OFF
#   cmake --build build-bench/prof --target veldrax
#   bench/profile.sh build-bench/prof/veldrax [WORK]
# WORK holds the corpus (default build-bench/bench-data, made by run.sh).
set -eu  # no pipefail: the listings are cut short with head

here=$(cd "$(dirname "$0")" && pwd)
VELDRAX=$(realpath "${1:?usage: profile.sh VELDRAX [WORK]}")
WORK=${2:-$here/../build-bench/bench-data}
corpus=$WORK/corpus
[ -f "$corpus/MANIFEST.tsv" ] || /usr/bin/python3 "$here/make_corpus.py" "$corpus"
out=$WORK/profile-$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Repetitions so that each profile holds some thousands of samples.
for item in fax20.dcx:20 noise.pcx:30 white.pcx:200; do
    doc=${item%%:*} reps=${item##*:}
    {
        echo "# $doc"
        echo
        if command -v perf >/dev/null && perf record -q -F 20000 -o "$tmp/perf.data" -- \
            bash -c "for i in \$(seq $reps); do $VELDRAX $corpus/$doc $tmp/out.tif 2>/dev/null; done" 2>/dev/null; then
            echo "## perf: share of the samples of veldrax, per function"
            echo
            perf report -i "$tmp/perf.data" --stdio --no-children --comm veldrax --percentage relative \
                --sort sym 2>/dev/null | grep -v '^#' | grep -v '^$' | head -15
            echo
            echo "## perf: per source line"
            echo
            perf report -i "$tmp/perf.data" --stdio --no-children --comm veldrax --percentage relative \
                --sort sym,srcline 2>/dev/null | grep -v '^#' | grep -v '^$' | head -30
            echo
        fi
        valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$doc.out" \
            "$VELDRAX" "$corpus/$doc" "$tmp/out.tif" 2>&1 | grep -E 'Collected' | sed 's/^==[0-9]*== /callgrind: instructions /'
        echo
        echo "## callgrind: instructions per function (inclusive of inlined code)"
        echo
        callgrind_annotate "$out/callgrind.$doc.out" 2>/dev/null |
            sed -n '/file:function/,/Auto-annotated/p' | grep -E '^ *[0-9,]+ \(' | head -12
        echo
        echo "## callgrind: hottest source lines"
        echo
        callgrind_annotate --auto=yes "$out/callgrind.$doc.out" 2>/dev/null |
            grep -E '^ *[0-9,]+ \( *[0-9.]+%\)  ' | grep -v '=>' | grep -v 'PROGRAM TOTALS' |
            grep -vE '^ *[0-9,]+ \( *[0-9.]+%\)  [^ ]*:[A-Za-z_.]' | grep -v 'events annotated' | sort -t'(' -k2 -rn | head -25
        echo
    } | tee "$out/$doc.txt"
done
echo "profiles in $out" >&2
