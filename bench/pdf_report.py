#!/usr/bin/python3
"""The Markdown report of bench/pdf.sh: wall times, the ratios over paired
runs (run i of one command against run i of the other, in the same round),
output sizes and peak RSS.

    pdf_report.py RESULTS_DIR
"""
import glob
import json
import os
import statistics
import sys


def load(res, doc):
    """{command: [seconds per run, in order]}, rounds concatenated; pairs
    only ever join runs of the same round and index."""
    times = {}
    for path in sorted(glob.glob(os.path.join(res, "time-%s.round*.json" % doc))):
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    return times


def ratio(times, a, b):
    pairs = [x / y for x, y in zip(times[a], times[b])]
    return statistics.median(pairs), min(pairs), max(pairs)


def main():
    res = sys.argv[1]
    machine = dict(line.rstrip("\n").split("\t", 1) for line in open(os.path.join(res, "machine.tsv")))
    print("- date: %s; %s, nproc %s; load %s; pinned to processor %s" % (
        machine["date"], machine["cpu"], machine["nproc"], machine["load"], machine["pinned"]))
    print("- %s, %s; veldrax at %s" % (machine["hyperfine"], machine["img2pdf"], machine["veldrax"]))
    print()
    print("| document | command | runs | median ms | min ms | per page ms |")
    print("| --- | --- | ---: | ---: | ---: | ---: |")
    ratios = []
    for doc, pages in (("fax20", 20), ("fax200", 200)):
        times = load(res, doc)
        for cmd, t in times.items():
            print("| %s.dcx | %s | %d | %.1f | %.1f | %.2f |" % (doc, cmd, len(t), 1000 * statistics.median(t),
                                                                1000 * min(t), 1000 * statistics.median(t) / pages))
        ratios.append((doc, "veldrax-pdf / veldrax-tiff", ratio(times, "veldrax-pdf", "veldrax-tiff"), "<= 1.15"))
        ratios.append((doc, "img2pdf / veldrax-pdf", ratio(times, "img2pdf", "veldrax-pdf"), ">= 5"))
    print()
    print("| document | ratio | median of pairs | min | max | goal |")
    print("| --- | --- | ---: | ---: | ---: | --- |")
    for doc, name, (med, lo, hi), goal in ratios:
        print("| %s.dcx | %s | %.3f | %.3f | %.3f | %s |" % (doc, name, med, lo, hi, goal))
    print()
    print("| document | output | bytes |")
    print("| --- | --- | ---: |")
    for line in open(os.path.join(res, "sizes.tsv")):
        doc, out, size = line.split()
        print("| %s | %s | %s |" % (doc, out, size))
    print()
    rss = {}
    for line in open(os.path.join(res, "rss.tsv")):
        doc, ext, kib = line.split()
        rss[(doc, ext)] = int(kib)
    print("| output | 100 pages KiB | 4000 pages KiB | growth KiB (goal for PDF: <= 256) |")
    print("| --- | ---: | ---: | ---: |")
    for ext in ("pdf", "tif"):
        a, b = rss[("memo100.dcx", ext)], rss[("memo4000.dcx", ext)]
        print("| %s | %d | %d | %+d |" % (ext, a, b, b - a))


if __name__ == "__main__":
    main()
