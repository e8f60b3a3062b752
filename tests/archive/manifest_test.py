#!/usr/bin/python3
"""The manifest of archive/veldrax-archive, --verify and --audit, with the
real veldrax: after runs that are killed, resumed, and rerun once failed
documents are mended, the manifest has exactly one "done" line for each
converted document, with the digest of the output on disk, and a document
that failed before has its failures first and its conversion last. --audit
finds a changed output and, with --inputs, a changed input.

    manifest_test.py VELDRAX_BINARY

Exits 77 when GNU parallel, flock or jq is missing.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_test as rt  # noqa: E402

check = rt.check


def lines_of(path):
    """The manifest's lines as objects; None for a line that is not JSON."""
    out = []
    for raw in rt.read(path).split(b"\n")[:-1]:
        try:
            out.append(json.loads(raw))
        except ValueError:
            out.append(None)
    return out


def input_of(line):
    return base64.b64decode(line["input_b64"]) if "input_b64" in line else line["input"].encode()


def make_tree(src, memo, fax):
    """Documents whose names JSON has to escape (a quote, a backslash, a tab,
    a line break, a control character, a byte that is not UTF-8), in several
    batches; the ones under broken/ fail until they are mended."""
    docs = []
    for k in range(30):
        rel = os.path.join(["plain", 'quo"te', "back\\slash", "tab\there", "ünï"][k % 5],
                           ("fax %02d.DCX" if k % 3 == 0 else "memo %02d.pcx") % k)
        docs.append(rel)
    docs += ["odd/ctl\x01.pcx", "odd/byte\udcff.pcx", "odd/new\nline.pcx"]
    broken = ["broken/cut.pcx", "broken/garbage.DCX"]
    for rel in docs:
        rt.write(os.path.join(src, rel), fax if rel.lower().endswith(".dcx") else memo)
    for rel in broken:
        rt.write(os.path.join(src, rel), memo[:100])
    return docs + broken, broken


def test(tmp, veldrax, memo, fax):
    src, out = os.path.join(tmp, "src"), os.path.join(tmp, "out")
    docs, broken = make_tree(src, memo, fax)
    names = {os.fsencode(os.path.join(src, rel)): rel for rel in docs}
    log = os.path.join(out, ".veldrax-joblog")
    manifest = os.path.join(out, ".veldrax-manifest.jsonl")
    args = ["-j", "2", "--batch", "4", "--veldrax", veldrax, src, out]

    # A run killed midway, then one to the end: the broken documents fail.
    stopped, _, _ = rt.interrupted_run(args, log, 8, "session")
    check(stopped, "the first run is stopped midway")
    r = rt.run(args)
    check(r.returncode == 1, "the second run ends with the broken documents failed",
          r.stderr.decode(errors="replace")[-300:])

    # What a kill between veldrax's lines and the record leaves: a batch
    # whose documents are converted and in its part, not recorded, not
    # finished in parallel's log; and a line cut short.
    bdir = log + ".d"
    victim = "000003"
    done = rt.read(os.path.join(bdir, victim + ".done")).split(b"\n")[:-1]
    with open(os.path.join(bdir, victim + ".done"), "wb") as f:
        f.write(b"".join(x + b"\n" for x in done[:1]))
    joblog = rt.read(log).split(b"\n")
    with open(log, "wb") as f:
        f.write(b"\n".join(l for l in joblog if not l.startswith(b"3\t")))
    with open(os.path.join(bdir, victim + ".jsonl"), "ab") as f:
        f.write(b'{"input":"' + os.fsencode(src) + b'/plain/memo')

    # Mended, and run again: everything converts.
    for rel in broken:
        rt.write(os.path.join(src, rel), fax if rel.lower().endswith(".dcx") else memo)
    r = rt.run(args)
    check(r.returncode == 0, "the last run converts everything", r.stderr.decode(errors="replace")[-300:])

    lines = lines_of(manifest)
    check(None not in lines, "every manifest line is JSON")
    lines = [l for l in lines if l]
    check(all(input_of(l) in names for l in lines), "every line is one of the tree's documents")
    per_doc = {}
    for l in lines:
        per_doc.setdefault(input_of(l), []).append(l)
    once = [n for n in names if [l["result"] for l in per_doc.get(n, [])].count("done") == 1]
    check(len(once) == len(names), "each document has exactly one done line",
          repr(sorted(set(names) - set(once)))[:300])
    check(all(per_doc[n][-1]["result"] == "done" for n in once), "each document's last line is its conversion")
    for rel in broken:
        results = [l["result"] for l in per_doc.get(os.fsencode(os.path.join(src, rel)), [])]
        check(len(results) >= 2 and set(results[:-1]) == {"failed"} and results[-1] == "done",
              "mended %s: its failures come first, its conversion last" % rel, repr(results))
    stale = []
    for n, ls in per_doc.items():
        d = [l for l in ls if l["result"] == "done"][-1:]
        path = os.path.join(out, rt.output_rel(names[n]))
        if not d or d[0].get("output_sha256") != hashlib.sha256(rt.read(path)).hexdigest():
            stale.append(names[n])
    check(not stale, "each done line has the digest of the output on disk", repr(stale[:3]))
    check(any("input_b64" in l for l in lines), "the name that is not UTF-8 is there by its bytes")

    # The audit: intact, then one output replaced by another page's TIFF,
    # then an input changed.
    r = rt.run(["--audit", "--veldrax", veldrax, src, out])
    check(r.returncode == 0 and b"%d documents" % len(names) in r.stdout,
          "--audit finds every output intact", (r.stdout + r.stderr).decode(errors="replace")[-300:])
    victim_out = os.path.join(out, rt.output_rel("plain/memo 05.pcx"))
    shutil.copy(os.path.join(out, rt.output_rel("plain/fax 00.DCX")), victim_out)
    r = rt.run(["--audit", "--veldrax", veldrax, src, out])
    check(r.returncode == 4 and os.fsencode(victim_out) in r.stdout,
          "--audit names a changed output", (r.stdout + r.stderr).decode(errors="replace")[-300:])
    rt.write(os.path.join(src, "plain/memo 10.pcx"), fax)
    r = rt.run(["--audit", "--inputs", "--veldrax", veldrax, src, out])
    check(r.returncode == 4 and b"memo 10.pcx: input changed" in r.stdout,
          "--audit --inputs names a changed input", (r.stdout + r.stderr).decode(errors="replace")[-300:])

    # --verify reaches veldrax; --manifest puts the manifest elsewhere.
    elsewhere = os.path.join(tmp, "kept", "archive.jsonl")
    out2 = os.path.join(tmp, "out verified")
    r = rt.run(["--verify", "--manifest", elsewhere, "--veldrax", veldrax, src, out2])
    check(r.returncode == 0 and os.path.exists(elsewhere) and
          not os.path.exists(os.path.join(out2, ".veldrax-manifest.jsonl")),
          "--manifest FILE: the manifest is FILE", r.stderr.decode(errors="replace")[-300:])
    verified = [l for l in lines_of(elsewhere) if l]
    check(len(verified) == len(names) and all(l.get("verified") is True for l in verified),
          "--verify: every document is verified")
    check(not any("verified" in l for l in lines), "without --verify nothing is")
    r = rt.run(["--audit", "--manifest", elsewhere, "--veldrax", veldrax, src, out2])
    check(r.returncode == 0, "--audit --manifest FILE audits FILE", (r.stdout + r.stderr).decode(errors="replace")[-300:])


def main():
    rt.run_suite("archive manifest", "manifest_test.py", ("parallel", "flock", "jq"), (test,))


if __name__ == "__main__":
    main()
