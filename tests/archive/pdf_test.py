#!/usr/bin/python3
"""archive/veldrax-archive --pdf: a tree converted into NAME.PDF files that
qpdf --check accepts, each byte for byte what veldrax --pdf makes of its
document alone (dates fixed by SOURCE_DATE_EPOCH), no TIFF among them, the
manifest naming the PDFs; a rerun converts nothing again.

    pdf_test.py VELDRAX_BINARY

Exits 77 when GNU parallel, flock, jq or qpdf is missing.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_test as rt  # noqa: E402

check = rt.check
DOCS = ["a.pcx", "b/fax.dcx", "b/Memo.PCX", "c d/two pages.Dcx"]


def test(tmp, veldrax, memo, fax):
    src, out, ref = (os.path.join(tmp, d) for d in ("src", "out", "ref"))
    for rel in DOCS:
        rt.write(os.path.join(src, rel), fax if rel.lower().endswith(".dcx") else memo)
    env = dict(os.environ, SOURCE_DATE_EPOCH="1000000000")
    r = rt.run(["-j", "2", "--batch", "2", "--pdf", "--veldrax", veldrax, src, out], env=env)
    check(r.returncode == 0, "the run converts every document", r.stderr.decode(errors="replace")[-500:])

    made = []
    for d, dirs, fs in os.walk(out):
        dirs[:] = [x for x in dirs if not x.startswith(".")]  # the log's folder
        made += [os.path.relpath(os.path.join(d, f), out) for f in fs if not f.startswith(".")]
    made.sort()
    expected = sorted(os.path.splitext(rel)[0] + ".PDF" for rel in DOCS)
    check(made == expected, "one NAME.PDF for each input, nothing else", repr(made))
    os.makedirs(ref)
    for rel in DOCS:
        pdf = os.path.join(out, os.path.splitext(rel)[0] + ".PDF")
        if not os.path.exists(pdf):
            continue
        q = subprocess.run(["qpdf", "--check", pdf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(q.returncode == 0, "qpdf --check accepts %s" % rel, q.stdout.decode(errors="replace")[-300:])
        alone = os.path.join(ref, os.path.basename(rel) + ".pdf")
        subprocess.run([veldrax, "-q", "--pdf", os.path.join(src, rel), alone], env=env, check=True)
        check(rt.read(pdf) == rt.read(alone), "%s: byte for byte what veldrax makes of it alone" % rel)

    lines = [json.loads(l) for l in rt.read(os.path.join(out, ".veldrax-manifest.jsonl")).split(b"\n")[:-1]]
    outputs = sorted(os.path.relpath(l["output"], out) for l in lines if l["result"] == "done")
    check(outputs == expected, "the manifest has each document done under its PDF", repr(outputs))

    again = rt.run(["--pdf", "--veldrax", veldrax, src, out], env=env)
    err = again.stderr.decode(errors="replace")
    check(again.returncode == 0 and "this run: 0 converted, 0 failed, %d already done" % len(DOCS) in err,
          "a rerun converts nothing again", err[-300:])


def main():
    rt.run_suite("archive pdf", "pdf_test.py", ("parallel", "flock", "jq", "qpdf"), (test,))


if __name__ == "__main__":
    main()
