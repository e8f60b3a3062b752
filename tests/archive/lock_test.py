#!/usr/bin/python3
"""The lock of archive/veldrax-archive: no process but the script holds it,
so a rerun never waits for processes that convert nothing (GNU parallel's
placeholder sleeps when parallel is killed while it starts); a lock left to
such processes is taken over; converting jobs a killed run left behind are
waited for, and jobs of a parallel that outlived its run do nothing.

    lock_test.py VELDRAX_BINARY

Exits 77 when GNU parallel, flock or jq is missing.
"""

import fcntl
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_test as rt  # noqa: E402  (the tree, the reference, check())

check = rt.check
# Long enough for any run here; a run that waits on a stray lock holder
# would wait for hours.
LIMIT = 120


def holders(path):
    """The processes with a descriptor on PATH's file."""
    want = os.stat(path)
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                st = os.stat("/proc/%s/fd/%s" % (pid, fd))
                if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
                    found.add(int(pid))
        except OSError:
            pass
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def carries(pid, entry):
    """Whether process PID has ENTRY in its environment."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return entry in f.read().split(b"\0")
    except OSError:
        return False


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_for(what, limit=LIMIT):
    end = time.time() + limit
    while not what():
        if time.time() > end:
            return False
        time.sleep(0.01)
    return True


def outputs_match(out, ref):
    """Every reference output is in OUT with the same bytes, and OUT has no other TIFF."""
    def tifs(root):
        return {os.path.relpath(os.path.join(p, f), root) for p, _, fs in os.walk(root)
                for f in fs if f.endswith(".TIF")}
    got, want = tifs(out), tifs(ref)
    same = got == want and all(rt.read(os.path.join(out, f)) == rt.read(os.path.join(ref, f)) for f in want)
    return same, "extra %r, missing %r" % (sorted(got - want)[:3], sorted(want - got)[:3])


def start(args, env=None, stderr=subprocess.PIPE):
    return subprocess.Popen([rt.SCRIPT] + args, stdout=subprocess.DEVNULL, stderr=stderr,
                            start_new_session=True, env=env)


def small_tree(tmp, veldrax, memo, fax, name):
    src, ref = os.path.join(tmp, name), os.path.join(tmp, name + "-ref")
    docs = []
    for k in range(24):
        rel = os.path.join("box %d" % (k % 3), ("fax %02d.DCX" if k % 4 == 0 else "it's %02d.pcx") % k)
        rt.write(os.path.join(src, rel), fax if rel.endswith("DCX") else memo)
        docs.append(rel)
    results = rt.reference(veldrax, src, docs, ref)
    check(all(results.values()), "%s: the reference converts every document" % name)
    return src, ref


def parallel_killed_while_starting(tmp, veldrax, memo, fax):
    """parallel probes how many processes it may start with children that
    run `sleep 10101`, and kills them when it has counted; killed before,
    it leaves them behind for hours. A stand-in sleep notes its pid and
    stops parallel in the middle of that, and the test kills parallel
    there. parallel may kill its children before one of them stops it: then
    the run goes on, and another is tried."""
    src, ref = small_tree(tmp, veldrax, memo, fax, "probe")
    bindir = os.path.join(tmp, "probe-bin")
    os.mkdir(bindir)
    with open(os.path.join(bindir, "sleep"), "w") as f:
        f.write('#!/bin/sh\nif [ "$1" = 10101 ]; then echo $$ >>"$PROBE_MARKS"; kill -STOP $PPID; fi\n'
                'exec /bin/sleep "$@"\n')
    os.chmod(os.path.join(bindir, "sleep"), 0o755)

    def state(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                head, tail = f.read().rsplit(")", 1)
            return head.split("(", 1)[1], tail.split()[0]
        except OSError:
            return None, None

    for attempt in range(5):
        out = os.path.join(tmp, "probe out %d" % attempt)
        marks = os.path.join(tmp, "probe-sleeps-%d" % attempt)
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"], PROBE_MARKS=marks)
        # Many slots: parallel probes once a slot, which keeps it probing a while.
        args = ["-j", "32", "--batch", "4", "--veldrax", veldrax, src, out]
        # parallel's sleeps keep the descriptors they were given: a pipe
        # would stay open for hours.
        p = start(args, env, stderr=subprocess.DEVNULL)

        def stopped():
            return next((pid for pid in rt.descendants(p.pid) if state(pid) == ("parallel", "T")), None)
        try:
            wait_for(lambda: p.poll() is not None or stopped())
            parallel = stopped()
            if parallel:
                check(holders(os.path.join(out, ".veldrax-lock")) == {p.pid},
                      "probe: while parallel starts, the script alone holds the lock",
                      repr(holders(os.path.join(out, ".veldrax-lock"))))
                os.kill(parallel, signal.SIGKILL)
            p.wait(timeout=LIMIT)
            sleeps = [int(x) for x in rt.read(marks).split()] if os.path.exists(marks) else []
            if not parallel or not any(alive(pid) for pid in sleeps):
                continue

            with tempfile.TemporaryFile() as errf:
                r = subprocess.run([rt.SCRIPT] + args, stdout=subprocess.DEVNULL, stderr=errf, timeout=LIMIT)
                errf.seek(0)
                err = errf.read().decode(errors="replace")
            check(r.returncode == 0 and "waiting" not in err, "probe: the rerun starts at once and converts all",
                  "%d %s" % (r.returncode, err[-300:]))
            check(any(alive(pid) for pid in sleeps), "probe: parallel's sleeps were still there when the rerun ended")
            same, detail = outputs_match(out, ref)
            check(same, "probe: the outputs are a clean run's", detail)
            return
        except subprocess.TimeoutExpired:
            check(False, "probe: a run waits for processes that do not convert")
            return
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            # Every stand-in of this run, also one that started late.
            tag = ("PROBE_MARKS=%s" % marks).encode()
            for _ in range(20):
                mine = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and carries(int(pid), tag)]
                kill_all(mine)
                time.sleep(0.02)
    check(False, "probe: parallel was caught while it starts in one of five runs")


def stale_locks(tmp, veldrax, memo, fax):
    """A lock whose taker is gone, held by a process it left: taken over at
    once, with a note. Held by a live process that took it: waited for."""
    src, ref = small_tree(tmp, veldrax, memo, fax, "stale")
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()

    def left_to_child(lock):
        """A process takes the lock, starts a sleep that inherits it, and
        ends: the sleep holds it, /proc/locks names the dead taker."""
        r, w = os.pipe()
        taker = os.fork()
        if taker == 0:
            try:
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
                fcntl.flock(fd, fcntl.LOCK_EX)
                os.truncate(lock, 0)
                os.write(fd, b"%d 1 %s %s\n" % (os.getpid(), boot.encode(), os.uname().nodename.encode()))
                child = subprocess.Popen(["sleep", "600"], pass_fds=(fd,), start_new_session=True,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                os.write(w, b"%d\n" % child.pid)
            finally:
                os._exit(0)
        os.waitpid(taker, 0)
        os.close(w)
        with os.fdopen(r) as f:
            return [int(f.read())], None

    def live_taker(lock):
        """A process that takes the lock itself and keeps it."""
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'a'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                                   "print(flush=True); time.sleep(600)", lock],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        holder.stdout.readline()
        return [holder.pid], holder

    def reused_pid(lock):
        """The taker is alive but is not the run the file names: the file
        gives the taker's pid with another start time, as when a run's pid
        has gone to a new process."""
        pids, holder = live_taker(lock)
        with open(lock, "w") as f:
            f.write("%d 1 %s %s\n" % (holder.pid, boot, os.uname().nodename))
        return pids, holder

    # (name, how the lock is held, taken over at once)
    cases = [("left to a child", left_to_child, True),
             ("taker's pid reused", reused_pid, True),
             ("live taker", live_taker, False)]
    for name, hold, taken_over in cases:
        out = os.path.join(tmp, "stale out " + name)
        os.makedirs(out)
        lock = os.path.join(out, ".veldrax-lock")
        pids, holder = hold(lock)
        try:
            p = start(["-j", "2", "--veldrax", veldrax, src, out])
            if taken_over:
                try:
                    _, err = p.communicate(timeout=LIMIT)
                except subprocess.TimeoutExpired:
                    check(False, "stale, %s: the run waits for the old holder" % name)
                    continue
                check(p.returncode == 0 and b"taking it over" in err and b"waiting" not in err,
                      "stale, %s: the lock is taken over with a note, the run goes on" % name,
                      "%d %s" % (p.returncode, err.decode(errors="replace")[-300:]))
                check(all(alive(pid) for pid in pids), "stale, %s: the old holder is left alone" % name)
            else:
                waited = wait_for(lambda: False, 1.0) or p.poll() is None
                check(waited, "stale, %s: the run waits" % name)
                kill_all(pids)
                _, err = p.communicate(timeout=LIMIT)
                check(p.returncode == 0 and b"waiting" in err and b"taking it over" not in err,
                      "stale, %s: and goes on when the holder ends" % name,
                      "%d %s" % (p.returncode, err.decode(errors="replace")[-300:]))
            same, detail = outputs_match(out, ref)
            check(same, "stale, %s: the outputs are a clean run's" % name, detail)
        finally:
            kill_all(pids)
            if holder:
                holder.wait()
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def left_jobs(tmp, veldrax, memo, fax):
    """Jobs of a killed run that are still converting are waited for; a
    parallel that outlives its run starts jobs that do nothing once a new
    run holds the tree. veldrax runs through a wrapper that keeps each
    call's inputs and, while a hold file exists, waits before it starts."""
    src, ref = small_tree(tmp, veldrax, memo, fax, "left")
    calls, hold = os.path.join(tmp, "left-calls"), os.path.join(tmp, "left-hold")
    os.mkdir(calls)
    wrapper = os.path.join(tmp, "left-veldrax")
    with open(wrapper, "w") as f:
        f.write("""#!/bin/bash
printf '%%s\\0' "$@" >%s/$EPOCHREALTIME-$$
if [ -e %s ]; then : >%s.started; while [ -e %s ]; do sleep 0.02; done; fi
exec %s "$@"
""" % ((shlex.quote(calls),) + (shlex.quote(hold),) * 3 + (shlex.quote(veldrax),)))
    os.chmod(wrapper, 0o755)

    def converted_twice():
        seen = {}
        for name in os.listdir(calls):
            for a in rt.read(os.path.join(calls, name)).split(b"\0")[:-1]:
                if a.lower().endswith((b".pcx", b".dcx")):
                    seen[a] = seen.get(a, 0) + 1
        return sorted(a for a, n in seen.items() if n > 1)

    # (name, what is killed, what outlives it)
    for name, kill in [("the run's group", "group"), ("the script alone", "script")]:
        out = os.path.join(tmp, "left out " + name)
        for f in os.listdir(calls):
            os.remove(os.path.join(calls, f))
        args = ["-j", "1", "--batch", "4", "--veldrax", wrapper, src, out]
        rt.write(hold, b"")
        p = start(args)
        rerun = None
        try:
            check(wait_for(lambda: os.path.exists(hold + ".started")), "left, %s: a job starts" % name)
            lock, jobs_lock = os.path.join(out, ".veldrax-lock"), os.path.join(out, ".veldrax-lock.jobs")
            in_job = holders(jobs_lock)
            check(in_job and p.pid not in in_job and not (in_job & holders(lock)),
                  "left, %s: the job holds the jobs' lock, not the run's" % name)
            if kill == "group":
                os.killpg(p.pid, signal.SIGKILL)
            else:
                os.kill(p.pid, signal.SIGKILL)
            p.wait()
            errf = tempfile.TemporaryFile()
            rerun = subprocess.Popen([rt.SCRIPT] + args, stdout=subprocess.DEVNULL, stderr=errf)

            def said_waiting():
                errf.seek(0)
                return b"still converting" in errf.read()
            check(wait_for(said_waiting), "left, %s: the rerun waits for the converting job" % name)
            check(rerun.poll() is None, "left, %s: and does not go on meanwhile" % name)
            os.remove(hold)
            rerun.wait(timeout=LIMIT)
            errf.seek(0)
            err = errf.read().decode(errors="replace")
            check(rerun.returncode == 0, "left, %s: the rerun converts all" % name, err[-300:])
            check(not converted_twice(), "left, %s: no document converted twice" % name, repr(converted_twice()[:3]))
            same, detail = outputs_match(out, ref)
            check(same, "left, %s: the outputs are a clean run's" % name, detail)
            if kill == "script":
                # The orphaned parallel goes on starting jobs; they stop at once.
                def orphan_done():
                    return not any(pid for pid in rt.session_pids(p.pid))
                wait_for(orphan_done)
                lines = [l.split("\t") for l in rt.read(os.path.join(out, ".veldrax-joblog")).decode().split("\n")[1:] if l]
                check(any(l[6] == "5" for l in lines), "left, %s: the old parallel's later jobs do nothing" % name,
                      repr([(l[0], l[6]) for l in lines]))
        finally:
            if os.path.exists(hold):
                os.remove(hold)
            if os.path.exists(hold + ".started"):
                os.remove(hold + ".started")
            for proc in (p, rerun):
                if proc and proc.poll() is None:
                    proc.kill()
                    proc.wait()
            rt.wait_session_gone(p.pid)


def main():
    rt.run_suite("archive lock", "lock_test.py", ("parallel", "flock", "jq"), (parallel_killed_while_starting, stale_locks, left_jobs))


if __name__ == "__main__":
    main()
