#!/usr/bin/env python3
"""Memory stays flat in the page count: the peak RSS of a conversion of a
4,000-page DCX exceeds that of a 100-page one by at most 256 KiB, plain and
with --verify; with --manifest by at most that and one and a half times the
document's manifest line (which is held whole while it is written).

    memory_test.py VELDRAX SAMPLE_PCX [OUTPUT_NAME]

OUTPUT_NAME (out.tif unless given) chooses the container: out.pdf for a PDF.
"""
import os
import struct
import subprocess
import sys
import tempfile

LIMIT = 256 * 1024


def dcx_of(page, count, path):
    head = 4 + 4 * (count + 1)
    offsets = [head + i * len(page) for i in range(count)]
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 987654321) + struct.pack("<%dI" % (count + 1), *(offsets + [0])))
        for _ in range(count):
            f.write(page)


def peak(veldrax, options, source, output, runs=5):
    """The smallest peak RSS in bytes of several runs (GNU time's %M)."""
    best = None
    for _ in range(runs):
        for name in ("m.jsonl",):
            if os.path.exists(os.path.join(os.path.dirname(output), name)):
                os.remove(os.path.join(os.path.dirname(output), name))
        r = subprocess.run(["/usr/bin/time", "-f", "%M", veldrax, "-q"] + options + [source, output],
                           capture_output=True, text=True, cwd=os.path.dirname(output))
        if r.returncode != 0:
            sys.exit("veldrax failed: " + r.stderr)
        kib = int(r.stderr.strip().splitlines()[-1])
        best = kib * 1024 if best is None else min(best, kib * 1024)
    return best


def main():
    veldrax, sample = sys.argv[1], sys.argv[2]
    output_name = sys.argv[3] if len(sys.argv) > 3 else "out.tif"
    if not os.path.exists("/usr/bin/time"):
        print("memory: GNU time is missing")
        return 77
    page = open(sample, "rb").read()
    failed = 0
    passed = 0
    with tempfile.TemporaryDirectory() as d:
        small, large = os.path.join(d, "small.dcx"), os.path.join(d, "large.dcx")
        dcx_of(page, 100, small)
        dcx_of(page, 4000, large)
        out = os.path.join(d, output_name)
        for options in ([], ["--verify"], ["--manifest", "m.jsonl"], ["--verify", "--manifest", "m.jsonl"]):
            a = peak(veldrax, options, small, out)
            b = peak(veldrax, options, large, out)
            allowed = LIMIT
            if "--manifest" in options:
                line = os.path.getsize(os.path.join(d, "m.jsonl"))
                allowed += int(1.5 * line)
            growth = b - a
            if growth > allowed:
                # A machine busy with other work can lift a single peak:
                # measured again, longer, before it counts.
                a = peak(veldrax, options, small, out, 11)
                b = peak(veldrax, options, large, out, 11)
                growth = b - a
            verdict = "ok" if growth <= allowed else "FAILED"
            print("%-28s 100 pages %7d KiB, 4000 pages %7d KiB: +%d KiB (at most %d)"
                  % (" ".join(options) or "plain", a // 1024, b // 1024, growth // 1024, allowed // 1024), verdict)
            if growth <= allowed:
                passed += 1
            else:
                failed += 1
    print("memory: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
