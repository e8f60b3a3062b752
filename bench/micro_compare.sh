#!/usr/bin/env bash
# Runs two builds of the microbenchmarks in alternation (a busy machine drifts
# by tens of percent over minutes, so only runs taken side by side compare)
# and prints, per benchmark, the median and the minimum ns per line of each
# and their ratios. On a shared machine the minimum is the steadier figure:
# interference only ever adds time.
#
#   bench/micro_compare.sh OLD/veldrax_micro NEW/veldrax_micro [rounds] [filter]
#
# VELDRAX_MICRO_PAGE=file.pcx adds the lines of a real page.
set -eu

old=${1:?usage: micro_compare.sh OLD_MICRO NEW_MICRO [rounds] [filter]}
new=${2:?usage: micro_compare.sh OLD_MICRO NEW_MICRO [rounds] [filter]}
rounds=${3:-3}
filter=${4:-.}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for r in $(seq "$rounds"); do
    for which in old new; do
        bin=$old
        [ "$which" = new ] && bin=$new
        "$bin" --benchmark_filter="$filter" --benchmark_min_time="${MICRO_TIME:-0.2}" \
            --benchmark_out="$tmp/$which.$r.json" --benchmark_out_format=json >/dev/null 2>&1
    done
done

/usr/bin/python3 - "$tmp" "$rounds" <<'EOF'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
kinds = {"0": "blank", "1": "text", "2": "noise", "3": "page"}
times = {"old": {}, "new": {}}
names = []
for which in ("old", "new"):
    for r in range(1, rounds + 1):
        for b in json.load(open("%s/%s.%d.json" % (tmp, which, r)))["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            times[which].setdefault(b["name"], []).append(b["real_time"] * scale)
            if b["name"] not in names:
                names.append(b["name"])
print("| benchmark | line | width | old median ns | new median ns | old / new | old min ns | new min ns | old / new |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
for n in names:
    if n not in times["old"] or n not in times["new"]:
        continue
    o, w = statistics.median(times["old"][n]), statistics.median(times["new"][n])
    lo, lw = min(times["old"][n]), min(times["new"][n])
    parts = n.split("/")
    kind = kinds.get(parts[1].split(":")[1], parts[1])
    width = parts[2].split(":")[1]
    print("| %s | %s | %s | %.0f | %.0f | %.2fx | %.0f | %.0f | %.2fx |" % (
        parts[0], kind, width if width != "0" else "page", o, w, o / w, lo, lw, lo / lw))
EOF
