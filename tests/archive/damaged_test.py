#!/usr/bin/python3
"""A document that fails in the middle of a page does not make the later
documents of its batch fail: archive/veldrax-archive runs one batch of a
damaged memo (cut in half, then a byte 0xC7, a run-length count with no
byte to repeat) followed by good memos and faxes, and every good one is
converted, byte for byte as veldrax converts it alone, and recorded as done
in the manifest.

    damaged_test.py VELDRAX_BINARY

Exits 77 when GNU parallel, flock or jq is missing.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_test as rt  # noqa: E402

check = rt.check


def test(tmp, veldrax, memo, fax):
    src, out, ref = (os.path.join(tmp, d) for d in ("src", "out", "ref"))
    damaged = memo[:len(memo) // 2] + b"\xc7"
    # In name order: the damaged one first, then the good ones.
    good = ["1 memo.pcx", "2 fax.dcx", "3 memo.pcx", "4 fax.dcx", "5 memo.pcx"]
    rt.write(os.path.join(src, "0 damaged.pcx"), damaged)
    for rel in good:
        rt.write(os.path.join(src, rel), fax if rel.endswith(".dcx") else memo)
    os.makedirs(ref)
    for rel in good:
        subprocess.run([veldrax, os.path.join(src, rel), os.path.join(ref, rt.output_rel(rel))],
                       stderr=subprocess.DEVNULL, check=True)

    r = rt.run(["-j", "1", "--batch", "8", "--veldrax", veldrax, src, out])
    err = r.stderr.decode(errors="replace")
    batches = [n for n in os.listdir(out + "/.veldrax-joblog.d") if n.isdigit()]
    check(batches == ["000001"], "the documents make one batch", repr(batches))
    check(r.returncode == 1 and "the tree: 5 of 6 documents converted, 1 failed, 0 not reached" in err,
          "the damaged document alone fails", err[-500:])
    listed = set(rt.listed_failures(r.stderr))
    check(listed == {os.fsencode(os.path.join(src, "0 damaged.pcx"))}, "the damaged document is listed as failed",
          repr(sorted(listed)))
    for rel in good:
        path = os.path.join(out, rt.output_rel(rel))
        check(os.path.exists(path) and rt.read(path) == rt.read(os.path.join(ref, rt.output_rel(rel))),
              "%s after the damaged one: converted as veldrax converts it alone" % rel)
    lines = [json.loads(l) for l in rt.read(os.path.join(out, ".veldrax-manifest.jsonl")).split(b"\n")[:-1]]
    result = {os.path.basename(l["input"]): l["result"] for l in lines}
    check(result == dict({rel: "done" for rel in good}, **{"0 damaged.pcx": "failed"}),
          "the manifest has every good document done, the damaged one failed", repr(result))


def main():
    rt.run_suite("archive damaged", "damaged_test.py", ("parallel", "flock", "jq"), (test,))


if __name__ == "__main__":
    main()
