#!/usr/bin/env bash
# Side-by-side benchmark of whole processes on the same pages: veldrax, the
# read-and-decode floor (pcx_floor), libtiff's encoder alone (tiffcp from an
# uncompressed TIFF), Pillow and GraphicsMagick; then the archive run on 1, 2
# and all cores, and the microbenchmarks. Prints a Markdown report.
#
#   bench/run.sh                      from the repository, after building build-bench
#
# Environment (all optional):
#   BUILD=dir        build folder holding veldrax and pcx_floor (default build-bench)
#   VELDRAX=file     the converter to measure (default: found in BUILD)
#   PCX_FLOOR=file   the floor program (default: found in BUILD)
#   WORK=dir         corpus and results (default BUILD/bench-data); the corpus is made once
#   BASELINE=file    another build of veldrax, timed as the tool "baseline" (before/after
#                    in one run; added to TOOLS when set)
#   RUNS=n           timed runs per command (default 15; fax200.dcx: RUNS_LARGE, default 6)
#   ROUNDS=n         the runs are split into n rounds over all tools (default 3)
#   TOOLS="..."      subset of: veldrax floor startup tiffcp pillow gm (startup: the
#                    floor program given no file, i.e. the cost of starting a process)
#   DOCS="..."       subset of the documents (file names in the corpus)
#   ARCHIVE=0        skip the archive run;  MICRO=0  skip the microbenchmarks
#   PIN=cpu          time on that processor only: hyperfine runs under taskset -c, and
#                    the commands it starts inherit the processor (no exec of taskset
#                    in front of each); the spread on a shared machine narrows a great deal
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
cd "$repo"
BUILD=${BUILD:-build-bench}
WORK=${WORK:-$BUILD/bench-data}
RUNS=${RUNS:-15}
RUNS_LARGE=${RUNS_LARGE:-6}
ROUNDS=${ROUNDS:-3}
TOOLS=${TOOLS:-veldrax floor startup tiffcp pillow gm}
if [ -n "${BASELINE:-}" ]; then
    BASELINE=$(realpath "$BASELINE")
    case " $TOOLS " in *" baseline "*) ;; *) TOOLS="veldrax baseline ${TOOLS#veldrax }" ;; esac
fi
DOCS=${DOCS:-fax1.pcx fax1.dcx fax20.dcx fax200.dcx text300.pcx text600.pcx halftone.pcx noise.pcx white.pcx black.pcx grey8.pcx blank20.dcx}
PY=/usr/bin/python3

find_binary() {  # the top-level build puts targets in BUILD, the standalone bench build in BUILD/veldrax
    for f in "$BUILD/$1" "$BUILD/veldrax/$1" "$BUILD/bench/$1"; do
        if [ -x "$f" ] && [ -f "$f" ]; then echo "$f"; return; fi
    done
    echo "cannot find $1 in $BUILD (build it first, or set ${2})" >&2
    exit 2
}
VELDRAX=${VELDRAX:-$(find_binary veldrax VELDRAX)}
PCX_FLOOR=${PCX_FLOOR:-$(find_binary pcx_floor PCX_FLOOR)}
VELDRAX=$(realpath "$VELDRAX")
PCX_FLOOR=$(realpath "$PCX_FLOOR")

for tool in hyperfine tiffcp gm /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install -y hyperfine libtiff-tools graphicsmagick time)" >&2; exit 2; }
done

corpus=$WORK/corpus
if [ ! -f "$corpus/MANIFEST.tsv" ]; then
    echo "making the corpus in $corpus" >&2
    $PY "$here/make_corpus.py" "$corpus"
fi
stamp=$(date -u +%Y%m%dT%H%M%SZ)
res=$WORK/results/$stamp
mkdir -p "$res/out"
echo "results in $res" >&2

# The machine and the versions, for the report.
{
    echo "date	$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cpu	$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "nproc	$(nproc)"
    echo "kernel	$(uname -sr)"
    echo "memory	$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
    echo "load	$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "pinned	${PIN:-no}"
    # The last commit that touched the product code, and whether it has been changed since.
    echo "veldrax	$(git -C "$repo" log -1 --format='%h %s' -- io pcx g4 tiff app 2>/dev/null || echo unknown)$(git -C "$repo" diff --quiet HEAD -- io pcx g4 tiff app 2>/dev/null || echo ' (+ uncommitted changes)')"
    echo "compiler	$(c++ --version | head -1)"
    echo "hyperfine	$(hyperfine --version)"
    echo "libtiff	$(dpkg-query -W -f='${Version}' libtiff6 2>/dev/null || echo unknown)"
    echo "pillow	$($PY -c 'import PIL; print(PIL.__version__)')"
    echo "graphicsmagick	$(gm version | head -1)"
} >"$res/machine.tsv"

pin=""
if [ -n "${PIN:-}" ]; then
    command -v taskset >/dev/null || { echo "PIN needs taskset (apt-get install -y util-linux)" >&2; exit 2; }
    pin="taskset -c $PIN"
fi

command_for() {  # tool doc out
    local tool=$1 doc=$2 out=$3 base=${2%.*}
    case $tool in
        veldrax) echo "$VELDRAX $corpus/$doc $out" ;;
        baseline) echo "$BASELINE $corpus/$doc $out" ;;
        floor) echo "$PCX_FLOOR $corpus/$doc" ;;
        startup) echo "$PCX_FLOOR" ;;
        tiffcp) echo "tiffcp -c g4 -r 512 $corpus/$base.raw.tif $out" ;;
        pillow) echo "$PY $here/pillow_g4.py $corpus/$doc $out" ;;
        gm) echo "gm convert $corpus/$doc -compress Group4 $out" ;;
    esac
}

# Output must equal libtiff's encoder, strip for strip.
: >"$res/strips.txt"
for doc in $DOCS; do
    base=${doc%.*}
    $VELDRAX "$corpus/$doc" "$res/out/$doc.check.tif" 2>/dev/null
    tiffcp -c g4 -r 512 "$corpus/$base.raw.tif" "$res/out/$doc.tiffcp-check.tif"
    if verdict=$($PY "$here/compare_strips.py" "$res/out/$doc.check.tif" "$res/out/$doc.tiffcp-check.tif"); then
        echo "$doc	same	$verdict" >>"$res/strips.txt"
    else
        echo "$doc	DIFFERENT	$(echo "$verdict" | head -3 | tr '\n' ' ')" >>"$res/strips.txt"
        echo "warning: $doc: veldrax and tiffcp strips differ" >&2
    fi
    rm -f "$res/out/$doc.check.tif" "$res/out/$doc.tiffcp-check.tif"
done

for doc in $DOCS; do
    runs=$RUNS
    [ "$doc" = fax200.dcx ] && runs=$RUNS_LARGE
    args=()
    for tool in $TOOLS; do
        # Pillow and GraphicsMagick code only bilevel images in Group 4.
        case "$doc:$tool" in grey8.pcx:pillow | grey8.pcx:gm) continue ;; esac
        out="$res/out/$doc.$tool.tif"
        args+=(--command-name "$tool" "$(command_for "$tool" "$doc" "$out")")
        # Peak resident memory: the largest of three runs.
        for i in 1 2 3; do
            /usr/bin/time -v $(command_for "$tool" "$doc" "$out") 2>&1 >/dev/null |
                awk -v t="$tool" -v d="$doc" '/Maximum resident set size/ {print d "\t" t "\t" $NF}'
        done >>"$res/rss.tsv"
        if [ -f "$out" ]; then echo "$doc	$tool	$(stat -c %s "$out")" >>"$res/sizes.tsv"; fi
    done
    # Several rounds, each timing every tool in turn, so that a slow spell of
    # the machine hits all tools alike and run i of one tool pairs with run i
    # of another taken minutes, not tens of minutes, apart.
    rounds=$ROUNDS
    [ "$rounds" -gt "$runs" ] && rounds=$runs
    per=$(((runs + rounds - 1) / rounds))
    echo "timing $doc ($rounds rounds of $per runs each)" >&2
    for r in $(seq "$rounds"); do
        $pin hyperfine -N --style basic --warmup 1 --runs "$per" --export-json "$res/time-$doc.round$r.json" "${args[@]}" \
            >>"$res/hyperfine-$doc.txt" 2>&1
    done
done

if [ "${ARCHIVE:-1}" != 0 ]; then
    cores=$(nproc)
    levels="1 2"
    [ "$cores" -gt 2 ] && levels="1 2 $cores"
    args=()
    for p in $levels; do
        args+=(--command-name "P=$p" "bash -c 'find $corpus/archive -name \"*.pcx\" -print0 | xargs -0 -P $p -n 64 $VELDRAX 2>/dev/null'")
    done
    echo "timing the archive run on $levels cores" >&2
    hyperfine --style basic --warmup 1 --runs "${ARCHIVE_RUNS:-3}" --export-json "$res/archive.json" "${args[@]}" >"$res/hyperfine-archive.txt"
    find "$corpus/archive" -name '*.TIF' -delete
fi

if [ "${MICRO:-1}" != 0 ]; then
    micro=$(dirname "$PCX_FLOOR")/veldrax_micro
    if [ -x "$micro" ]; then
        echo "running the microbenchmarks" >&2
        VELDRAX_MICRO_PAGE=$corpus/fax1.pcx "$micro" --benchmark_repetitions="${MICRO_REPS:-5}" \
            --benchmark_min_time="${MICRO_TIME:-0.2}" --benchmark_report_aggregates_only=true \
            --benchmark_out="$res/micro.json" --benchmark_out_format=json >"$res/micro.txt" 2>&1
    fi
fi

echo "load at the end	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$res/machine.tsv"
$PY "$here/report.py" "$res" "$corpus/MANIFEST.tsv" | tee "$res/report.md"
echo "report: $res/report.md" >&2
