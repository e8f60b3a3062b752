#!/usr/bin/python3
"""What archive/veldrax-archive tells at the end of a run, with the real
veldrax: the summary's two parts (this run, and the whole tree) on a first
run, a rerun and runs after documents are added or mended; the outputs of
failed documents listed in FAILED.txt and in the summary; an interrupted
run told as such, with how to resume; and outcomes taken from the
manifest, so that a veldrax whose messages mislead gives the same counts.

    outcomes_test.py VELDRAX_BINARY

Exits 77 when GNU parallel, flock or jq is missing.
"""

import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_test as rt  # noqa: E402

check = rt.check
PROG = b"veldrax-archive: "
INTERRUPTED = b"veldrax-archive: interrupted; run the same command again to resume."
HEADER = (b"# veldrax-archive: outputs of failed documents (partial or older files; do not ship them), "
          b"one a line, relative to this folder")


def summary(err):
    """The summary's two lines, the tree's without its "(log: ...)" part."""
    lines = err.split(b"\n")
    this = [l[len(PROG):] for l in lines if l.startswith(PROG + b"this run: ")]
    tree = [l[len(PROG):].split(b" (log: ")[0] for l in lines if l.startswith(PROG + b"the tree: ")]
    return this, tree


def make_tree(src, memo, fax):
    """Six documents that convert; two that fail: one cut before its first
    page ends (nothing is kept), one cut in its second page (its first page
    is kept), with a tab in its name."""
    for rel in ["a.pcx", "b/memo.PCX", "b/fax.dcx", "c/1.pcx", "c/2.Dcx", "c/3.pcx"]:
        rt.write(os.path.join(src, rel), fax if rel.lower().endswith(".dcx") else memo)
    rt.write(os.path.join(src, "bad/trunc.pcx"), memo[:100])
    rt.write(os.path.join(src, "bad/cut\tpage.dcx"), fax[:31663])


def failed_txt(out):
    path = os.path.join(out, "FAILED.txt")
    return rt.read(path).split(b"\n")[:-1] if os.path.exists(path) else None


def summaries(tmp, veldrax, memo, fax):
    src, out = os.path.join(tmp, "src"), os.path.join(tmp, "out")
    make_tree(src, memo, fax)
    args = ["-j", "2", "--batch", "3", "--veldrax", veldrax, src, out]
    cut = os.fsencode(os.path.join(out, "bad", "cut\tpage.TIF"))
    listed = PROG + b"output of a failed document: " + rt.shell_quoted(cut)

    # (what, change to the tree before the run, exit status, this run, the
    # tree, FAILED.txt's names)
    steps = [
        ("first run", None, 1, b"this run: 6 converted, 2 failed, 0 already done, 0 not reached",
         b"the tree: 6 of 8 documents converted, 2 failed, 0 not reached", [b"$'bad/cut\\tpage.TIF'"]),
        ("rerun", None, 1, b"this run: 0 converted, 2 failed, 6 already done, 0 not reached",
         b"the tree: 6 of 8 documents converted, 2 failed, 0 not reached", [b"$'bad/cut\\tpage.TIF'"]),
        ("one mended, one added", [("bad/trunc.pcx", memo), ("d/new.pcx", memo)], 1,
         b"this run: 2 converted, 1 failed, 6 already done, 0 not reached",
         b"the tree: 8 of 9 documents converted, 1 failed, 0 not reached", [b"$'bad/cut\\tpage.TIF'"]),
        ("all mended", [("bad/cut\tpage.dcx", fax)], 0,
         b"this run: 1 converted, 0 failed, 8 already done, 0 not reached",
         b"the tree: 9 of 9 documents converted, 0 failed, 0 not reached", None),
        ("nothing to do", None, 0, b"this run: 0 converted, 0 failed, 9 already done, 0 not reached",
         b"the tree: 9 of 9 documents converted, 0 failed, 0 not reached", None),
    ]
    for what, change, status, this, tree, names in steps:
        for rel, data in change or []:
            rt.write(os.path.join(src, rel), data)
        r = rt.run(args)
        got = summary(r.stderr)
        check(r.returncode == status, "%s: exit status %d" % (what, status), str(r.returncode))
        check(got == ([this], [tree]), "%s: the summary tells this run and the tree" % what, repr(got))
        check(failed_txt(out) == (None if names is None else [HEADER] + names),
              "%s: FAILED.txt lists the outputs of failed documents" % what, repr(failed_txt(out)))
        check((listed in r.stderr.split(b"\n")) == (names is not None),
              "%s: the summary lists them too" % what, r.stderr.decode(errors="replace")[-400:])
    check(not r.stderr.startswith(b"veldrax-archive: failed"), "nothing failed at the end")

    # A FAILED.txt that is not the archive's stays, with a warning when it
    # would have listed something.
    rt.write(os.path.join(out, "FAILED.txt"), b"my own notes\n")
    r = rt.run(args)
    check(r.returncode == 0 and failed_txt(out) == [b"my own notes"], "a FAILED.txt of the user's is left alone")
    rt.write(os.path.join(src, "bad/cut again.dcx"), fax[:31663])
    r = rt.run(args)
    check(r.returncode == 1 and failed_txt(out) == [b"my own notes"] and
          b"FAILED.txt is not this program's; the outputs of failed documents are not listed there" in r.stderr,
          "and with failures, it is not overwritten and the summary says so",
          r.stderr.decode(errors="replace")[-400:])


def slow_veldrax(path, veldrax):
    """veldrax after a pause, so that a run lasts long enough to be stopped."""
    with open(path, "w") as f:
        f.write("#!/bin/bash\nsleep 0.2\nexec %s \"$@\"\n" % shlex.quote(veldrax))
    os.chmod(path, 0o755)


def interrupted(tmp, veldrax, memo, fax):
    """SIGINT or SIGTERM to the script, SIGTERM to parallel: the run stops
    with its summary, says it was interrupted and how to resume, exits 255,
    leaves no process, and the same command finishes the work."""
    wrapper = os.path.join(tmp, "slow-veldrax")
    slow_veldrax(wrapper, veldrax)
    for how in ("SIGINT to the script", "SIGTERM to the script", "SIGTERM to parallel"):
        src, out = os.path.join(tmp, "isrc"), os.path.join(tmp, "iout " + how)
        for k in range(40):
            rt.write(os.path.join(src, "%02d.pcx" % k), memo)
        log = os.path.join(out, ".veldrax-joblog")
        args = ["-j", "2", "--batch", "2", "--veldrax", wrapper, src, out]
        errf = tempfile.TemporaryFile()
        p = subprocess.Popen([rt.SCRIPT] + args, stdout=subprocess.DEVNULL, stderr=errf, start_new_session=True)
        while p.poll() is None and rt.done_records(log) < 2:
            time.sleep(0.01)
        if how == "SIGTERM to parallel":
            for pid in rt.descendants(p.pid):
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        if f.read().strip() == "parallel":
                            os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
        else:
            p.send_signal(signal.SIGINT if how.startswith("SIGINT") else signal.SIGTERM)
        status = p.wait()
        gone = rt.wait_session_gone(p.pid)
        errf.seek(0)
        err = errf.read()
        lines = err.split(b"\n")[:-1]
        this, tree = summary(err)
        check(status == 255, "%s: exit status 255" % how, str(status))
        check(lines[-1:] == [INTERRUPTED], "%s: the last line says it was interrupted and how to resume" % how,
              repr(lines[-3:]))
        check(len(this) == 1 and not this[0].endswith(b" 0 not reached") and len(tree) == 1,
              "%s: the summary comes first, with documents not reached" % how, repr(this + tree))
        check(gone, "%s: no process of the run is left" % how)
        done = rt.done_records(log)
        r = rt.run(args)
        this, tree = summary(r.stderr)
        check(r.returncode == 0 and INTERRUPTED not in r.stderr and
              this == [b"this run: %d converted, 0 failed, %d already done, 0 not reached" % (40 - done, done)],
              "%s: the same command resumes and finishes" % how, r.stderr.decode(errors="replace")[-300:])


# veldrax with its messages made worthless: none at all; or each outcome
# told the wrong way round, and a false success after every line.
MISLEADING = {
    "silent": "%s \"$@\" 2>/dev/null",
    "lying": "{ %s \"$@\" 2>&1 >&3 3>&- | sed -u -e 's/^Conversion done\\.$/Conversion XX/' "
             "-e 's/^Conversion failed!$/Conversion done./' -e 's/^Conversion XX$/Conversion failed!/' "
             "-e 'a Conversion done.' >&2; exit ${PIPESTATUS[0]}; } 3>&1",
}


def misleading(tmp, veldrax, memo, fax):
    src = os.path.join(tmp, "msrc")
    make_tree(src, memo, fax)
    good = {"a.TIF", "b/memo.TIF", "b/fax.TIF", "c/1.TIF", "c/2.TIF", "c/3.TIF"}
    for name, body in MISLEADING.items():
        wrapper = os.path.join(tmp, "veldrax-" + name)
        with open(wrapper, "w") as f:
            f.write("#!/bin/bash\n" + body % shlex.quote(veldrax) + "\n")
        os.chmod(wrapper, 0o755)
        out = os.path.join(tmp, "mout-" + name)
        r = rt.run(["-j", "2", "--batch", "4", "--veldrax", wrapper, src, out])
        _, tree = summary(r.stderr)
        check(r.returncode == 1 and tree == [b"the tree: 6 of 8 documents converted, 2 failed, 0 not reached"],
              "%s veldrax: the counts come from the manifest" % name, r.stderr.decode(errors="replace")[-300:])
        lines = [json.loads(l) for l in rt.read(os.path.join(out, ".veldrax-manifest.jsonl")).split(b"\n")[:-1]]
        done = {os.path.relpath(l["output"], out) for l in lines if l["result"] == "done"}
        check(done == good, "%s veldrax: the manifest has the good documents done" % name, repr(sorted(done)))
        listed = set(rt.listed_failures(r.stderr))
        check(listed == {os.fsencode(os.path.join(src, "bad", n)) for n in ("trunc.pcx", "cut\tpage.dcx")},
              "%s veldrax: the failed documents are listed" % name, repr(sorted(listed)))
        check(b"bad/trunc.pcx: Premature end of file." in r.stderr,
              "%s veldrax: a failure's message comes from the manifest" % name)


def main():
    rt.run_suite("archive outcomes", "outcomes_test.py", ("parallel", "flock", "jq"),
                 (summaries, interrupted, misleading))


if __name__ == "__main__":
    main()
