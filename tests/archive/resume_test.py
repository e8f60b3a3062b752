#!/usr/bin/python3
"""Interrupted archive runs: archive/veldrax-archive is killed three ways in
the middle of a tree of a few hundred documents with awkward names, then run
to the end, and the outputs must be those of an uninterrupted conversion,
with no temporary file left and no finished document converted twice.

    resume_test.py VELDRAX_BINARY

veldrax is run through a wrapper that keeps each call's arguments and
messages, so that every call the runs made can be told; the conversions
veldrax finished are counted from the manifest lines it wrote. Exits 77
when GNU parallel, flock or jq is missing.
"""

import base64
import fcntl
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "archive", "veldrax-archive")
SAMPLES = os.path.join(SOURCE, "samples")

passed = 0
failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL: %s%s" % (what, (": " + detail) if detail else ""), flush=True)
    return ok


def finish(title="archive"):
    print("%s: %d passed, %d failed" % (title, passed, failed), flush=True)
    sys.exit(1 if failed else 0)


def run_suite(title, script, tools, tests):
    """The archive tests' common main: the binary from the command line,
    skipped (77) without the tools, each test on the samples in a folder of
    its own that is removed after, and the count line."""
    if len(sys.argv) != 2:
        print("usage: %s VELDRAX_BINARY" % script, file=sys.stderr)
        sys.exit(2)
    veldrax = os.path.abspath(sys.argv[1])
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print("%s: skipped (%s not installed)" % (title, ", ".join(missing)))
        sys.exit(77)
    memo, fax = read(os.path.join(SAMPLES, "memo.pcx")), read(os.path.join(SAMPLES, "fax.dcx"))
    tmp = tempfile.mkdtemp(prefix="veldrax-%s-" % title.split()[-1])
    try:
        for test in tests:
            try:
                test(tmp, veldrax, memo, fax)
            except Exception:
                check(False, "%s: the test itself" % test.__name__, traceback.format_exc())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish(title)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def output_rel(rel):
    """The output the archive gets for input REL: the extension becomes .TIF."""
    base, _ = os.path.splitext(rel)
    return base + ".TIF"


# Folder and file names with what shells and scripts trip over: spaces,
# quotes, $(...), backquotes, a leading dash, a tab, glob characters,
# backslashes, non-ASCII, and every letter case of the extensions.
FOLDERS = ["box 01", "box 02", "box 03/sub folder", "it's", "$(touch PWNED)", "-dash",
           "tab\there", "*?[glob]", "back\\slash", "ünïcödé", "semi;colon & amp", "plain"]
PATTERNS = ["doc %03d.pcx", "FAX %03d.DCX", "mixed %03d.Pcx", "-lead %03d.pcx", 'quote"%03d.dcx',
            "`tick` %03d.pcx", "two  spaces %03d.dCx", "x%03d.PCX"]


def make_tree(root, memo, fax):
    """Writes the archive; returns the inputs (relative names) and the ones that fail."""
    docs = []
    for f, folder in enumerate(FOLDERS):
        for k in range(25):
            name = PATTERNS[(f + k) % len(PATTERNS)] % (f * 100 + k)
            rel = os.path.join(folder, name)
            write(os.path.join(root, rel), fax if name.lower().endswith(".dcx") else memo)
            docs.append(rel)
    # A line break in a name, and an input inside a folder named like one.
    for rel in ["new\nline.pcx", "folder.pcx/inner.pcx"]:
        write(os.path.join(root, rel), memo)
        docs.append(rel)
    # Documents that fail: a cut header, no PCX at all, a DCX cut in page 2's
    # header (page 1 stays), one whose name holds veldrax's message of
    # success, which a reader of the messages line by line would take for
    # one, and one whose name has a control character and a byte that is
    # not UTF-8. They sort first, so every run reaches them.
    bad = {"!fail/trunc.pcx": memo[:100], "!fail/garbage.PCX": b"not a picture\n" * 20,
           "!fail/cut.dcx": fax[:31663], "!fail/spoof\nConversion done.\nx.pcx": b"not a picture\n",
           "!fail/bell\x07 \udcff.pcx": memo[:100]}
    for rel, data in bad.items():
        write(os.path.join(root, rel), data)
        docs.append(rel)
    # Not inputs.
    for rel in ["readme.txt", "plain/scan.pcxz", "plain/pcx", "plain/.pcx.bak"]:
        write(os.path.join(root, rel), memo)
    return docs, set(bad)


def reference(veldrax, src, docs, ref):
    """The outputs veldrax makes when nothing interrupts it, one call a document."""
    results = {}
    for rel in docs:
        out = os.path.join(ref, output_rel(rel))
        os.makedirs(os.path.dirname(out), exist_ok=True)
        r = subprocess.run([veldrax, os.path.join(src, rel), out], stderr=subprocess.PIPE)
        results[rel] = r.returncode == 0 and r.stderr.endswith(b"\nConversion done.\n")
    return results


def make_wrapper(path, veldrax, calls):
    """veldrax, keeping each call's arguments and messages under CALLS. tee
    writes the copy first and the script's stream second, so that a kill
    between the two can never leave a document recorded done whose message
    the copy lacks."""
    with open(path, "w") as f:
        f.write("""#!/bin/bash
id=%s/$EPOCHREALTIME-$$
printf '%%s\\0' "$@" >"$id.args"
{ %s "$@" 2>&1 >&3 3>&- | tee /dev/stderr >"$id.err"; s=${PIPESTATUS[0]}; } 3>&1
exit $s
""" % (shlex.quote(calls), shlex.quote(veldrax)))
    os.chmod(path, 0o755)


def calls_of(calls):
    """Every veldrax call: (start time, inputs in order, its messages' lines)."""
    out = []
    for name in sorted(os.listdir(calls)):
        if not name.endswith(".args"):
            continue
        stem = os.path.join(calls, name[:-5])
        args = read(stem + ".args").split(b"\0")[:-1]
        inputs = [a for a in args if a.lower().endswith((b".pcx", b".dcx"))]
        err = read(stem + ".err") if os.path.exists(stem + ".err") else b""
        out.append((float(name.split("-")[0]), inputs, err.split(b"\n")))
    return out


def manifest_input(line):
    """The input of a manifest line as bytes (a name that is not UTF-8 from
    its _b64 key)."""
    return base64.b64decode(line["input_b64"]) if "input_b64" in line else line["input"].encode()


def conversions(log):
    """For each input, the results of the conversions veldrax finished, in
    order: every line veldrax wrote in the batches' manifest parts."""
    seen = {}
    d = log + ".d"
    for name in sorted(os.listdir(d)):
        if name.endswith(".jsonl"):
            for raw in read(os.path.join(d, name)).split(b"\n")[:-1]:
                try:
                    line = json.loads(raw)
                except ValueError:
                    continue
                seen.setdefault(manifest_input(line), []).append(line["result"] == "done")
    return seen


def shell_quoted(name):
    """NAME as bash's printf %q writes it."""
    return subprocess.run(["bash", "-c", 'printf %q "$1"', "-", name], stdout=subprocess.PIPE,
                          check=True).stdout


def listed_failures(err):
    """The names the summary lists as failed, each read back from its one
    line by bash, with that line's text."""
    names = {}
    for line in err.split(b"\n"):
        m = re.match(rb"veldrax-archive: failed: (.*)$", line)
        if m:
            back = subprocess.run(["bash", "-c", 'eval "x=$1"; printf %s "$x"', "-", m.group(1)],
                                  stdout=subprocess.PIPE).stdout
            names[back] = m.group(1)
    return names


def run(args, **kw):
    return subprocess.run([SCRIPT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def recorded(log):
    """The documents the log has as converted, each as often as it is there."""
    names = []
    d = log + ".d"
    if os.path.isdir(d):
        for n in sorted(os.listdir(d)):
            if n.isdigit() and os.path.exists(os.path.join(d, n + ".done")):
                docs = read(os.path.join(d, n)).split(b"\0")[:-1]
                names += [docs[int(i)] for i in read(os.path.join(d, n + ".done")).split(b"\n")[:-1]]
    return names


def done_records(log):
    count = 0
    d = log + ".d"
    if os.path.isdir(d):
        for name in os.listdir(d):
            if name.endswith(".done"):
                count += read(os.path.join(d, name)).count(b"\n")
    return count


def session_pids(sid):
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                pids.append((int(p), fields))
    return pids


def descendants(root):
    """ROOT and every process below it, walked in a few reads of /proc."""
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def wait_session_gone(sid, limit=20):
    end = time.time() + limit
    while session_pids(sid) and time.time() < end:
        time.sleep(0.01)
    return not session_pids(sid)


def interrupted_run(args, log, at_least, how):
    """Starts a run in a session of its own, stops it once AT_LEAST more
    documents are recorded, and waits until every process of the run is
    gone; returns (stopped in time, exit status, stderr)."""
    start = done_records(log)
    errf = tempfile.TemporaryFile()
    p = subprocess.Popen([SCRIPT] + args, stdout=subprocess.DEVNULL, stderr=errf, start_new_session=True)
    stopped = False
    while p.poll() is None:
        if done_records(log) - start >= at_least:
            if how == "session":      # the machine goes down: every process of the run at once
                # Stopped first, so that none runs on, or starts another,
                # while the others are killed one by one.
                held = set()
                while True:
                    new = [pid for pid in descendants(p.pid) if pid not in held]
                    if not new:
                        break
                    for pid in new:
                        try:
                            os.kill(pid, signal.SIGSTOP)
                        except ProcessLookupError:
                            pass
                        held.add(pid)
                for pid in held:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            elif how == "group":      # kill -9 of the script's group: parallel's jobs live on
                os.killpg(p.pid, signal.SIGKILL)
            elif how == "term":       # SIGTERM to parallel, which stops its jobs
                for pid in descendants(p.pid):
                    try:
                        with open("/proc/%d/comm" % pid) as f:
                            if f.read().strip() == "parallel":
                                os.kill(pid, signal.SIGTERM)
                    except OSError:
                        pass
            stopped = True
            break
        time.sleep(0.003)
    status = p.wait()
    wait_session_gone(p.pid)
    errf.seek(0)
    return stopped, status, errf.read()


def main():
    run_suite("archive", "resume_test.py", ("parallel", "flock", "jq"), (test,))


def test(tmp, veldrax, memo, fax):
    src, ref, out = (os.path.join(tmp, d) for d in ("src tree", "ref", "out tree \\ x"))
    docs, bad = make_tree(src, memo, fax)
    good = [d for d in docs if d not in bad]
    results = reference(veldrax, src, docs, ref)
    check(all(results[d] for d in good) and not any(results[d] for d in bad),
          "reference: the good documents convert, the bad ones fail")

    calls = os.path.join(tmp, "calls")
    os.mkdir(calls)
    wrapper = os.path.join(tmp, "veldrax-wrapper")
    make_wrapper(wrapper, veldrax, calls)
    log = os.path.join(out, ".veldrax-joblog")
    args = ["-j", "2", "--batch", "8", "--veldrax", wrapper, src, out]

    # Three ways to stop a run, each after another forty documents. What the
    # log holds once a run's last process is gone must never be converted
    # again.
    runs = 0
    finished_by = []
    for how in ("session", "term", "group"):
        stopped, status, err = interrupted_run(args, log, 40, how)
        runs += 1
        finished_by.append((time.time(), set(recorded(log))))
        check(stopped, "%s: the run was stopped before it ended" % how)
        check(status != 0, "%s: a stopped run does not exit 0" % how, str(status))
        if how == "term":
            check(re.search(rb", [1-9][0-9]* not reached", err) is not None,
                  "term: the summary counts documents not reached", err.decode(errors="replace")[-300:])
        if how == "session":
            # What a kill leaves: half a line of parallel's log, a temporary
            # file; and files that only look like one.
            with open(log, "a") as f:
                f.write("9\t:\t1700000000.1")
            write(os.path.join(out, "box 01", ".doc 000.TIF.veldrax-Ab12Cd"), b"half")
            write(os.path.join(out, ".notes.veldrax-1"), b"keep")
            write(os.path.join(out, "keep.veldrax-abcdef"), b"keep")
        check(done_records(log) < len(good), "%s: documents were left for the rerun" % how)

    # The run that ends.
    r = run(args)
    runs += 1
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1, "final run: exit 1 for the failed documents", "%d %s" % (r.returncode, err[-500:]))
    summary = "%d of %d documents converted, %d failed, 0 not reached" % (len(good), len(docs), len(bad))
    check(summary in err, "final run: summary", err[-300:])
    # Each failed name on a line of its own, quoted as %q does, so that it
    # reads back as the name.
    listed = listed_failures(r.stderr)
    check(set(listed) == {os.fsencode(os.path.join(src, rel)) for rel in bad},
          "final run lists exactly the failed documents, one line each", repr(sorted(listed))[:400])
    for rel in bad:
        name = os.fsencode(os.path.join(src, rel))
        check(listed.get(name) == shell_quoted(name), "final run lists %r as %%q quotes it" % rel,
              repr(listed.get(name)))

    # The list of documents: every input once, nothing else.
    listed = []
    d = log + ".d"
    batches = sorted(n for n in os.listdir(d) if n.isdigit())
    for n in batches:
        listed += read(os.path.join(d, n)).split(b"\0")[:-1]
    expected = sorted(os.fsencode(os.path.join(src, rel)) for rel in docs)
    check(listed == expected, "the log lists every input once, in name order",
          "%d listed, %d expected" % (len(listed), len(expected)))

    # Outputs: the reference's, byte for byte, and nothing else.
    def tree(root):
        found = set()
        for dirpath, _, files in os.walk(root):
            for name in files:
                found.add(os.path.relpath(os.path.join(dirpath, name), root))
        return found
    state = {".veldrax-joblog", ".veldrax-joblog.roots", ".veldrax-joblog.job", ".veldrax-lock",
             ".veldrax-lock.jobs", ".veldrax-manifest.jsonl", ".notes.veldrax-1", "keep.veldrax-abcdef",
             "FAILED.txt"}
    got = {f for f in tree(out) if f not in state and not f.startswith(".veldrax-joblog.d/")}
    want = tree(ref)
    check(got == want, "the output tree has exactly the reference's files",
          "extra %r, missing %r" % (sorted(got - want)[:5], sorted(want - got)[:5]))
    different = [f for f in sorted(want & got) if read(os.path.join(out, f)) != read(os.path.join(ref, f))]
    check(not different, "every output is byte-identical to the reference", repr(different[:5]))
    check(not any(re.fullmatch(r"\..*\.veldrax-......", os.path.basename(f)) for f in tree(out)),
          "no temporary file is left")
    check(os.path.exists(os.path.join(out, ".notes.veldrax-1")) and
          os.path.exists(os.path.join(out, "keep.veldrax-abcdef")), "files that only look temporary stay")
    check(not any(os.path.basename(f) == "PWNED" for f in tree(tmp)) and not os.path.exists("PWNED"),
          "no name was run as a command")

    # Each good document recorded done once, the bad ones never.
    records = recorded(log)
    once = [rel for rel in good if records.count(os.fsencode(os.path.join(src, rel))) == 1]
    check(len(once) == len(good), "every good document is recorded done exactly once",
          "%d of %d" % (len(once), len(good)))
    check(not any(os.fsencode(os.path.join(src, rel)) in records for rel in bad),
          "no failed document is recorded done")

    # What veldrax was given: nothing a stopped run's log held once it was
    # over. A bad document fails in every run.
    again = []
    for started, inputs, _ in calls_of(calls):
        for ended, held in finished_by:
            if started > ended:
                again += [a for a in inputs if a in held]
    check(not again, "no finished document was converted again", repr(sorted(set(again))[:3]))
    seen = conversions(log)
    check(all(any(seen.get(os.fsencode(os.path.join(src, rel)), [])) for rel in good),
          "veldrax converted every good document")
    per_bad = [seen.get(os.fsencode(os.path.join(src, rel)), []) for rel in bad]
    check(per_bad == [[False] * runs] * len(bad), "a failed document is tried once in every run",
          "%r, %d runs" % (per_bad, runs))

    # parallel's log: every batch finished once, the failing one in each run.
    lines = [l.split("\t") for l in read(log).decode().split("\n")[1:] if l]
    by_seq = {}
    for l in lines:
        by_seq.setdefault(int(l[0]), []).append((l[6], l[7]))
    clean = [n for n in range(2, len(batches) + 1) if by_seq.get(n) == [("0", "0")]]
    check(len(clean) == len(batches) - 1, "each batch without a failure ends once with status 0",
          "%d of %d" % (len(clean), len(batches) - 1))
    check(by_seq.get(1) == [("4", "0")] * runs, "the failing batch exits 4 in every run", repr(by_seq.get(1)))

    # A rerun tries only the failed documents.
    before = set(os.listdir(calls))
    r = run(args)
    new_calls = set(os.listdir(calls)) - before
    passed_again = set()
    for name in new_calls:
        if name.endswith(".args"):
            passed_again |= {a for a in read(os.path.join(calls, name)).split(b"\0")[:-1]
                             if a.lower().endswith((b".pcx", b".dcx"))}
    check(r.returncode == 1 and passed_again == {os.fsencode(os.path.join(src, rel)) for rel in bad},
          "a rerun converts the failed documents alone", repr(sorted(passed_again))[:300])

    # A document added to the tree gets a batch of its own at the end.
    late = os.path.join("late", "arrival.PCX")
    write(os.path.join(src, late), memo)
    before = set(os.listdir(calls))
    r = run(args)
    newest = sorted(n for n in os.listdir(d) if n.isdigit())
    check(len(newest) == len(batches) + 1 and
          read(os.path.join(d, newest[-1])) == os.fsencode(os.path.join(src, late)) + b"\0",
          "a new document goes into a new batch")
    os.makedirs(os.path.join(ref, "late"))
    subprocess.run([veldrax, os.path.join(src, late), os.path.join(ref, output_rel(late))],
                   stderr=subprocess.DEVNULL)
    check(read(os.path.join(out, output_rel(late))) == read(os.path.join(ref, output_rel(late))),
          "the new document is converted")
    again = [a for n in set(os.listdir(calls)) - before if n.endswith(".args")
             for a in read(os.path.join(calls, n)).split(b"\0")[:-1]
             if a.lower().endswith((b".pcx", b".dcx")) and a not in {os.fsencode(os.path.join(src, b)) for b in bad}]
    check(again == [os.fsencode(os.path.join(src, late))], "only the new document is converted", repr(again)[:200])

    # The log belongs to its folders.
    r = run(["--veldrax", wrapper, "--joblog", log, src, os.path.join(tmp, "elsewhere")])
    check(r.returncode == 2 and b"belongs to other folders" in r.stderr, "a log of other folders is refused",
          "%d %s" % (r.returncode, r.stderr.decode(errors="replace")[-300:]))

    # A run waits for the lock, and leaves temporary files alone meanwhile.
    planted = os.path.join(out, "box 02", ".doc 101.TIF.veldrax-Zz99Yy")
    write(planted, b"in use")
    lock = open(os.path.join(out, ".veldrax-lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    p = subprocess.Popen([SCRIPT] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)
    check(p.poll() is None and os.path.exists(planted), "a run waits while another holds the tree")
    fcntl.flock(lock, fcntl.LOCK_UN)
    lock.close()
    _, err = p.communicate(timeout=60)
    check(b"waiting" in err and not os.path.exists(planted), "and goes on when it is free")

    beside_and_ssh(tmp, veldrax, memo, fax)
    vanishing(tmp, veldrax, memo)


def vanishing(tmp, veldrax, memo):
    """A batch whose documents change between runs: one becomes a folder
    (veldrax stops at it), one is removed (veldrax refuses the whole list);
    the others of the batch are still converted."""
    src, out = os.path.join(tmp, "vanish"), os.path.join(tmp, "vanish out")
    names = ["%d.pcx" % i for i in range(1, 8)]
    for rel in names:
        write(os.path.join(src, rel), b"garbage")
    args = ["--batch", "8", "--veldrax", veldrax, src, out]
    r = run(args)
    check(r.returncode == 1 and b"0 of 7 documents converted, 7 failed" in r.stderr,
          "vanishing: all fail at first", r.stderr.decode(errors="replace")[-300:])

    write(os.path.join(tmp, "memo", "memo.pcx"), memo)
    subprocess.run([veldrax, os.path.join(tmp, "memo", "memo.pcx")], stderr=subprocess.DEVNULL)
    expected = read(os.path.join(tmp, "memo", "memo.TIF"))

    def good(rel):
        path = os.path.join(out, output_rel(rel))
        return os.path.exists(path) and read(path) == expected

    os.remove(os.path.join(src, "2.pcx"))
    os.mkdir(os.path.join(src, "2.pcx"))
    for rel in names[2:6]:
        write(os.path.join(src, rel), memo)
    r = run(args)
    check(r.returncode == 1 and b"4 of 7 documents converted, 3 failed" in r.stderr and
          all(good(rel) for rel in names[2:6]),
          "vanishing: veldrax stops at a folder, the rest of the batch goes on",
          r.stderr.decode(errors="replace")[-300:])
    os.remove(os.path.join(src, "1.pcx"))
    write(os.path.join(src, "7.pcx"), memo)
    r = run(args)
    check(r.returncode == 1 and b"5 of 7 documents converted, 2 failed" in r.stderr and good("7.pcx"),
          "vanishing: a list veldrax refuses is converted document by document",
          r.stderr.decode(errors="replace")[-300:])


def beside_and_ssh(tmp, veldrax, memo, fax):
    # Without OUTPUT_DIR the outputs are veldrax's own default names.
    small, mine = os.path.join(tmp, "small"), os.path.join(tmp, "small-ref")
    names = ["it's/a b.pcx", "$(touch PWNED)/x.DCX", "-dash/-y.Pcx", "new\nline.pcx", "!fail/trunc.pcx"]
    for root in (small, mine):
        for rel in names:
            write(os.path.join(root, rel), memo[:100] if "fail" in rel else fax if rel.endswith("DCX") else memo)
    for rel in names:
        subprocess.run([veldrax, os.path.join(mine, rel)], stderr=subprocess.DEVNULL)
    r = run(["--veldrax", veldrax, small])
    check(r.returncode == 1, "beside the inputs: exit 1 for the failed document", r.stderr.decode()[-300:])

    def tifs(root):
        return sorted(os.path.relpath(os.path.join(p, f), root) for p, _, fs in os.walk(root)
                      for f in fs if f.endswith(".TIF"))
    check(tifs(small) == tifs(mine) and len(tifs(mine)) >= len(names) - 1 and
          all(read(os.path.join(small, f)) == read(os.path.join(mine, f)) for f in tifs(mine)),
          "beside the inputs: veldrax's default names and bytes", repr(tifs(small)))
    check(os.path.exists(os.path.join(small, ".veldrax-joblog")), "beside the inputs: the log is in SOURCE_DIR")

    # Through ssh to two hosts: a stand-in ssh that runs the command here,
    # in an empty environment, as a login on another machine would.
    fake = os.path.join(tmp, "ssh")
    with open(fake, "w") as f:
        f.write("""#!/bin/bash
while [ $# -gt 0 ]; do
  case $1 in
    -[1246AaCfGgKkMNnqsTtVvXxYy]*) shift ;;
    -*) shift 2 ;;
    *) shift; break ;;
  esac
done
[ "${1:-}" = -- ] && shift
exec env -i HOME="$HOME" PATH=/usr/bin:/bin SHELL=/bin/sh /bin/sh -c "$*"
""")
    os.chmod(fake, 0o755)
    out = os.path.join(tmp, "ssh out")
    env = dict(os.environ, PARALLEL_SSH=fake)
    r = run(["-S", "hostA", "-S", "hostB", "-j", "1", "--batch", "2", "--veldrax", veldrax, small, out], env=env)
    hosts = {l.split("\t")[1] for l in read(os.path.join(out, ".veldrax-joblog")).decode().split("\n")[1:] if l}
    check(r.returncode == 1 and hosts == {"hostA", "hostB"}, "through ssh: both hosts ran jobs",
          "%d %r %s" % (r.returncode, hosts, r.stderr.decode()[-300:]))
    check(all(read(os.path.join(out, f)) == read(os.path.join(mine, f)) for f in tifs(mine)),
          "through ssh: the same outputs")


if __name__ == "__main__":
    main()
