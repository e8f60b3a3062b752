#!/usr/bin/python3
"""Turns one results folder of bench/run.sh into Markdown tables.

    report.py RESULTS_DIR MANIFEST.tsv
"""

import glob
import json
import os
import statistics
import sys

res, manifest_path = sys.argv[1], sys.argv[2]

docs = {}
for line in open(manifest_path).read().splitlines()[1:]:
    f = line.split("\t")
    docs[f[0]] = {"pages": int(f[1]), "pixels": int(f[2])}

machine = dict(l.split("\t", 1) for l in open(os.path.join(res, "machine.tsv")).read().splitlines())

rss = {}
if os.path.exists(os.path.join(res, "rss.tsv")):
    for line in open(os.path.join(res, "rss.tsv")):
        d, t, kb = line.split()
        rss[(d, t)] = max(rss.get((d, t), 0), int(kb))
sizes = {}
if os.path.exists(os.path.join(res, "sizes.tsv")):
    for line in open(os.path.join(res, "sizes.tsv")):
        d, t, b = line.split()
        sizes[(d, t)] = int(b)

timing = {}  # doc -> tool -> list of seconds
order = []
for path in sorted(glob.glob(os.path.join(res, "time-*.json"))):
    name = os.path.basename(path)[5:-5]  # time-DOC.json, or time-DOC.roundN.json
    doc = name.rsplit(".round", 1)[0] if ".round" in name else name
    if doc not in timing:
        order.append(doc)
        timing[doc] = {}
    for r in json.load(open(path))["results"]:
        timing[doc].setdefault(r["command"], []).extend(r["times"])

preferred = ["fax1.pcx", "fax1.dcx", "fax20.dcx", "fax200.dcx", "text300.pcx", "text600.pcx",
             "halftone.pcx", "noise.pcx", "white.pcx", "black.pcx", "grey8.pcx", "blank20.dcx"]
order.sort(key=lambda d: preferred.index(d) if d in preferred else 99)


def med(xs):
    return statistics.median(xs)


def paired(a, b):
    """Median over run pairs (the i-th run of each) of b / a."""
    return med([y / x for x, y in zip(a, b)])


def spread(xs):
    q = statistics.quantiles(xs, n=4) if len(xs) >= 4 else [min(xs), med(xs), max(xs)]
    return (q[2] - q[0]) / med(xs)


print("## Machine\n")
for k in ("date", "cpu", "nproc", "memory", "kernel", "load", "load at the end", "pinned", "veldrax", "compiler", "hyperfine", "libtiff",
          "pillow", "graphicsmagick"):
    if k in machine:
        print("- %s: %s" % (k, machine[k]))
print()

if os.path.exists(os.path.join(res, "strips.txt")):
    print("## Strips of veldrax against `tiffcp -c g4 -r 512`\n")
    print("| document | strips | |\n|---|---|---|")
    for line in open(os.path.join(res, "strips.txt")).read().splitlines():
        d, verdict, detail = (line.split("\t") + ["", ""])[:3]
        print("| %s | %s | %s |" % (d, verdict, detail))
    print()

print("## Whole processes\n")
print("Median (and minimum) wall time of the runs; pages/s, Mpx/s and ms/page from the median; the ratio column is the median over run pairs of "
      "(tool time / veldrax time): above 1, veldrax is faster. For the floor it is "
      "veldrax / floor instead (how many floors veldrax costs). IQR = interquartile range / median.\n")
for doc in order:
    info = docs.get(doc, {"pages": 1, "pixels": 0})
    t = timing[doc]
    print("### %s (%d page%s, %.1f Mpx)\n" % (doc, info["pages"], "" if info["pages"] == 1 else "s",
                                               info["pixels"] / 1e6))
    print("| tool | median ms | min ms | IQR | runs | pages/s | Mpx/s | ms/page | peak RSS MiB | output bytes | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    v = t.get("veldrax")
    for tool, times in t.items():
        m = med(times)
        if tool == "veldrax":
            ratio = "1"
        elif v is None:
            ratio = ""
        elif tool == "baseline":
            ratio = "veldrax %.2fx faster than the baseline" % paired(v, times)
        elif tool == "startup":
            ratio = "process start alone"
        elif tool == "floor":
            ratio = "veldrax = %.2fx floor" % paired(times, v)
        else:
            ratio = "veldrax %.2fx faster" % paired(v, times)
        r = rss.get((doc, tool))
        rates = ("-", "-", "-") if tool == "startup" else (
            "%.1f" % (info["pages"] / m), "%.1f" % (info["pixels"] / m / 1e6), "%.3f" % (m * 1e3 / info["pages"]))
        print("| %s | %.2f | %.2f | %.0f%% | %d | %s | %s | %s | %s | %s | %s |" % (
            tool, m * 1e3, min(times) * 1e3, 100 * spread(times), len(times), *rates, "%.2f" % (r / 1024) if r else "",
            sizes.get((doc, tool), "") if tool not in ("floor", "startup") else "-", ratio))
    print()

# The goals of the performance issue, against this run.
def ratio_of(doc, tool):
    t = timing.get(doc, {})
    if "veldrax" not in t or tool not in t:
        return None
    return paired(t["veldrax"], t[tool]) if tool != "floor" else paired(t[tool], t["veldrax"])


print("## Goals\n")
print("| goal | measured | met |\n|---|---|---|")
goals = [
    ("fax20.dcx: >= 4x faster than tiffcp", ratio_of("fax20.dcx", "tiffcp"), lambda r: r >= 4, "%.2fx"),
    ("fax20.dcx: >= 15x faster than Pillow", ratio_of("fax20.dcx", "pillow"), lambda r: r >= 15, "%.2fx"),
    ("fax20.dcx: <= 1.5x the floor", ratio_of("fax20.dcx", "floor"), lambda r: r <= 1.5, "%.2fx the floor"),
    ("grey8.pcx (8-bit, 1728 x 2291): >= 3x faster than tiffcp", ratio_of("grey8.pcx", "tiffcp"), lambda r: r >= 3,
     "%.2fx"),
    ("noise.pcx: >= 4x faster than tiffcp", ratio_of("noise.pcx", "tiffcp"), lambda r: r >= 4, "%.2fx"),
    ("text600.pcx (5104 px wide): >= 4x faster than tiffcp", ratio_of("text600.pcx", "tiffcp"), lambda r: r >= 4,
     "%.2fx"),
    ("blank20.dcx (20 blank pages): <= 1.1x the floor", ratio_of("blank20.dcx", "floor"), lambda r: r <= 1.1,
     "%.2fx the floor"),
]
for name, r, ok, fmt in goals:
    if r is not None:
        print("| %s | %s | %s |" % (name, fmt % r, "yes" if ok(r) else "**no**"))
vr = [(d, rss[(d, "veldrax")]) for d in order if (d, "veldrax") in rss]
if vr:
    worst = max(kb for _, kb in vr)
    print("| peak RSS <= 2 MiB on every document | max %.2f MiB (%s) | %s |" % (
        worst / 1024, ", ".join("%s %.2f" % (d, kb / 1024) for d, kb in vr), "yes" if worst <= 2048 else "**no**"))
print()

per_page = [(d, docs[d]["pages"], med(timing[d]["veldrax"])) for d in ("fax1.dcx", "fax20.dcx", "fax200.dcx")
            if d in timing and "veldrax" in timing[d]]
if per_page:
    print("### Cost per page (veldrax)\n")
    print("| document | pages | median ms | ms/page | peak RSS MiB |\n|---|---:|---:|---:|---:|")
    for d, n, m in per_page:
        r = rss.get((d, "veldrax"))
        print("| %s | %d | %.2f | %.3f | %s |" % (d, n, m * 1e3, m * 1e3 / n, "%.2f" % (r / 1024) if r else ""))
    if len(per_page) >= 2:
        (d1, n1, m1), (d2, n2, m2) = per_page[-2], per_page[-1]
        print("\nMarginal cost from %d to %d pages: %.3f ms/page (process start-up excluded)." % (
            n1, n2, (m2 - m1) * 1e3 / (n2 - n1)))
    print()

widths = [(d, w) for d, w in (("fax1.pcx", 1728), ("text300.pcx", 2552), ("text600.pcx", 5104))
          if (d, "veldrax") in rss]
if widths:
    print("### Peak RSS of veldrax by page width\n")
    print("| document | width | peak RSS MiB |\n|---|---:|---:|")
    for d, w in widths:
        print("| %s | %d | %.2f |" % (d, w, rss[(d, "veldrax")] / 1024))
    print()

arch = os.path.join(res, "archive.json")
if os.path.exists(arch):
    n = docs.get("archive", {"pages": 0})["pages"]
    print("## Archive: %d single-page PCX files in a folder tree\n" % n)
    print("`find DIR -name '*.pcx' -print0 | xargs -0 -P P -n 64 veldrax`\n")
    print("| cores (P) | median s | pages/s | speed-up |\n|---|---:|---:|---:|")
    results = json.load(open(arch))["results"]
    base = None
    for r in results:
        m = med(r["times"])
        base = base or m
        print("| %s | %.3f | %.0f | %.2fx |" % (r["command"][2:], m, n / m, base / m))
    print()

micro = os.path.join(res, "micro.json")
if os.path.exists(micro):
    names = {"0": "blank", "1": "text", "2": "noise", "3": "fax1.pcx lines"}
    print("## Microbenchmarks (median of repetitions, per line)\n")
    print("| benchmark | line | width | ns/line | Mpx/s |\n|---|---|---:|---:|---:|")
    for b in json.load(open(micro))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        kind = parts[1].split(":")[1]
        width = parts[2].split(":")[1]
        ns = b["real_time"] if b["time_unit"] == "ns" else b["real_time"] * {"us": 1e3, "ms": 1e6}[b["time_unit"]]
        print("| %s | %s | %s | %.0f | %.0f |" % (parts[0], names.get(kind, kind), width if width != "0" else "1728",
                                                   ns, b.get("px/s", 0) / 1e6))
    print()
