#!/usr/bin/python3
"""Batches of archive/veldrax-archive are durable before they are recorded:
under strace -f, every write of an output, of its link into place and of a
manifest line comes before a syncfs of the output tree, and that syncfs
before the batch's documents are written to its .done record. So a power
cut can only make a resume convert documents again, never skip one whose
output was lost. With --no-sync there is no syncfs and the records are
still made.

    durability_test.py VELDRAX_BINARY

Exits 77 when GNU parallel, flock, jq or strace is missing.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_test as rt  # noqa: E402

check = rt.check

# "PID name(FD</path>..." with -yy; a call cut by another process's line
# goes on in "PID <... name resumed>".
CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)$")
FD_PATH = re.compile(r"^(?:AT_FDCWD|-?\d+)<(.*?)>")


def events(trace, out, bdir):
    """The calls that matter, in the order they finished: ("data", path) for
    a write or a link into the output tree or a manifest part, ("sync",
    path) for a syncfs that succeeded, ("record", path) for a write of a
    .done file."""
    found = []
    pending = {}
    for line in trace.split("\n"):
        m = CALL.match(line)
        if not m:
            continue
        pid, name, rest = m.groups()
        if "<unfinished ...>" in rest:
            pending[pid] = (name, rest)
            continue
        if " resumed>" in line and pid in pending:
            name, first = pending.pop(pid)
            rest = first.split("<unfinished ...>")[0] + rest
        if name == "syncfs":
            p = FD_PATH.match(rest)
            if p and re.search(r"\)\s+= 0$", rest):
                found.append(("sync", p.group(1)))
        elif name in ("write", "pwrite64", "writev"):
            p = FD_PATH.match(rest)
            if not p:
                continue
            path = p.group(1)
            if path.startswith(bdir + "/") and path.endswith(".done"):
                found.append(("record", path))
            elif path.startswith(out + "/") or (path.startswith(bdir + "/") and path.endswith(".jsonl")):
                found.append(("data", path))
        elif name in ("linkat", "renameat", "renameat2", "rename", "link"):
            targets = re.findall(r'"((?:[^"\\]|\\.)*)"', rest)
            if targets and targets[-1].startswith(out + "/"):
                found.append(("data", targets[-1]))
    return found


def test(tmp, veldrax, memo, fax):
    src = os.path.join(tmp, "src")
    names = ["a/%d.pcx" % k for k in range(5)] + ["b/%d.DCX" % k for k in range(3)] + ["a/bad.pcx"]
    for rel in names:
        rt.write(os.path.join(src, rel), b"not a picture" if "bad" in rel else fax if rel.endswith("DCX") else memo)

    # (name, options, syncs expected)
    for name, opts, synced in [("synced", [], True), ("--no-sync", ["--no-sync"], False)]:
        out = os.path.join(tmp, "out " + name)
        bdir = os.path.join(out, ".veldrax-joblog.d")
        trace = os.path.join(tmp, "trace " + name)
        r = subprocess.run(["strace", "-f", "-qq", "-yy", "-o", trace,
                            "-e", "trace=write,pwrite64,writev,linkat,link,renameat,renameat2,rename,syncfs",
                            rt.SCRIPT, "-j", "1", "--batch", "3", "--veldrax", veldrax] + opts + [src, out],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(r.returncode == 1 and b"8 of 9 documents converted, 1 failed" in r.stderr,
              "%s: the run converts all but the bad document" % name, r.stderr.decode(errors="replace")[-300:])
        ev = events(rt.read(trace).decode(errors="replace"), out, bdir)
        records = [e for e in ev if e[0] == "record"]
        check(len(records) == 3, "%s: three batches are recorded" % name, repr(records))
        syncs = [e for e in ev if e[0] == "sync"]
        if not synced:
            check(not syncs, "%s: nothing is synced" % name, repr(syncs[:3]))
            continue
        check(syncs and all(p == out for _, p in syncs), "%s: the syncs are of the output tree" % name,
              repr(syncs[:3]))
        # Between a batch's data and its record: a sync, and after that sync
        # no data of any batch.
        faults = []
        dirty, synced_since_record = False, False
        for kind, path in ev:
            if kind == "data":
                dirty = True
            elif kind == "sync":
                dirty, synced_since_record = False, True
            else:
                if dirty or not synced_since_record:
                    faults.append(path)
                synced_since_record = False
        check(not faults, "%s: every record follows a sync of everything written before it" % name, repr(faults))
        check(sum(1 for e in ev if e[0] == "data") >= 8, "%s: the trace shows the outputs' writes" % name)


def main():
    rt.run_suite("archive durability", "durability_test.py", ("parallel", "flock", "jq", "strace"), (test,))


if __name__ == "__main__":
    main()
