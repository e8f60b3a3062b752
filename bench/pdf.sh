#!/usr/bin/env bash
# PDF output timed against TIFF output of the same pages, and against
# img2pdf --pdfa on a single-strip G4 TIFF of them; then the peak RSS of a
# long document to PDF. Prints a Markdown report (bench/PDF.md has the figures).
#
#   bench/pdf.sh                      from the repository, after building build
#
# Environment (all optional):
#   BUILD=dir       build folder holding veldrax (default build)
#   VELDRAX=file    the converter to measure (default BUILD/veldrax)
#   WORK=dir        corpus and results (default BUILD/bench-pdf); the corpus is made once
#   PIN=cpu         processor that hyperfine and what it starts run on (default 3; PIN= for none)
#   RUNS=n          timed runs per command for fax20.dcx (default 30); fax200.dcx: RUNS_LARGE (default 10)
#   ROUNDS=n        the runs split into n rounds over the commands (default 5), so run i
#                   of one command pairs with run i of another taken seconds apart
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
cd "$repo"
BUILD=${BUILD:-build}
VELDRAX=$(realpath "${VELDRAX:-$BUILD/veldrax}")
WORK=${WORK:-$BUILD/bench-pdf}
PIN=${PIN-3}
RUNS=${RUNS:-30}
RUNS_LARGE=${RUNS_LARGE:-10}
ROUNDS=${ROUNDS:-5}
PY=/usr/bin/python3
# img2pdf's default profile (/usr/share/color/icc/sRGB.icc) is not in every
# installation; Ghostscript's sRGB profile always is, beside the gs this
# project's tests need.
ICC=/usr/share/color/icc/ghostscript/srgb.icc

for tool in hyperfine tiffcp tiffinfo img2pdf /usr/bin/time taskset; do
    command -v "$tool" >/dev/null || {
        echo "missing $tool (apt-get install -y hyperfine libtiff-tools img2pdf time util-linux)" >&2; exit 2; }
done
[ -f "$ICC" ] || { echo "missing $ICC (apt-get install -y ghostscript)" >&2; exit 2; }

corpus=$WORK/corpus
if [ ! -f "$corpus/MANIFEST.tsv" ]; then
    echo "making the corpus in $corpus" >&2
    $PY "$here/make_corpus.py" "$corpus" >&2
fi
res=$WORK/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$res/out"
echo "results in $res" >&2
{
    echo "date	$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cpu	$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "nproc	$(nproc)"
    echo "load	$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "pinned	${PIN:-no}"
    # The last commit that touched the product code.
    echo "veldrax	$(git -C "$repo" log -1 --format='%h' -- cli core output pdf pcx g4 tiff io library include)"
    echo "hyperfine	$(hyperfine --version)"
    echo "img2pdf	$(img2pdf --version 2>&1)"
} >"$res/machine.tsv"
pin=""
[ -n "$PIN" ] && pin="taskset -c $PIN"

# img2pdf's input: veldrax's TIFF of the same pages, each page one strip.
for n in 20 200; do
    doc=$corpus/fax$n.dcx
    "$VELDRAX" -q "$doc" "$res/out/fax$n.tif"
    rows=$(tiffinfo "$res/out/fax$n.tif" 2>/dev/null | awk '/Image Length/ {print $NF}' | sort -n | tail -1)
    tiffcp -c g4 -r "$rows" "$res/out/fax$n.tif" "$res/out/fax$n.strip.tif"
    strips=$(tiffinfo "$res/out/fax$n.strip.tif" 2>/dev/null | grep -c 'Rows/Strip: '"$rows")
    [ "$strips" = "$n" ] || { echo "fax$n.strip.tif: $strips pages of one strip, expected $n" >&2; exit 1; }
    # Every command's output must be a PDF of all pages before it is timed.
    "$VELDRAX" -q "$doc" "$res/out/fax$n.pdf"
    img2pdf --pdfa "$ICC" -o "$res/out/fax$n.img2pdf.pdf" "$res/out/fax$n.strip.tif"
    for pdf in "$res/out/fax$n.pdf" "$res/out/fax$n.img2pdf.pdf"; do
        pages=$(pdfinfo "$pdf" | awk '/^Pages:/ {print $2}')
        [ "$pages" = "$n" ] || { echo "$pdf: $pages pages, expected $n" >&2; exit 1; }
        echo "fax$n.dcx	$(basename "$pdf")	$(stat -c %s "$pdf")" >>"$res/sizes.tsv"
    done
    echo "fax$n.dcx	$(basename "$res/out/fax$n.tif")	$(stat -c %s "$res/out/fax$n.tif")" >>"$res/sizes.tsv"

    runs=$RUNS
    [ "$n" = 200 ] && runs=$RUNS_LARGE
    per=$(((runs + ROUNDS - 1) / ROUNDS))
    echo "timing fax$n.dcx ($ROUNDS rounds of $per runs each)" >&2
    for r in $(seq "$ROUNDS"); do
        $pin hyperfine -N --style basic --warmup 1 --runs "$per" --export-json "$res/time-fax$n.round$r.json" \
            --command-name "veldrax-pdf" "$VELDRAX -q $doc $res/out/t.pdf" \
            --command-name "veldrax-tiff" "$VELDRAX -q $doc $res/out/t.tif" \
            --command-name "img2pdf" "img2pdf --pdfa $ICC -o $res/out/t.img2pdf.pdf $res/out/fax$n.strip.tif" \
            >>"$res/hyperfine-fax$n.txt" 2>&1
    done
done

# Peak RSS: DCX files of N copies of samples/memo.pcx, the smallest of five
# runs of each (GNU time's %M), to PDF and to TIFF.
$PY - "$repo/samples/memo.pcx" "$res/out" <<'EOF'
import struct, sys
page = open(sys.argv[1], "rb").read()
for count in (100, 4000):
    head = 4 + 4 * (count + 1)
    offsets = [head + i * len(page) for i in range(count)]
    with open("%s/memo%d.dcx" % (sys.argv[2], count), "wb") as f:
        f.write(struct.pack("<I", 987654321) + struct.pack("<%dI" % (count + 1), *(offsets + [0])) + page * count)
EOF
for count in 100 4000; do
    for ext in pdf tif; do
        best=""
        for i in 1 2 3 4 5; do
            kib=$($pin /usr/bin/time -f %M "$VELDRAX" -q "$res/out/memo$count.dcx" "$res/out/memo$count.$ext" 2>&1 >/dev/null | tail -1)
            if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best=$kib; fi
        done
        echo "memo$count.dcx	$ext	$best" >>"$res/rss.tsv"
    done
done
rm -f "$res"/out/memo*.dcx "$res"/out/t.*

$PY "$here/pdf_report.py" "$res" | tee "$res/report.md"
echo "report: $res/report.md" >&2
