#!/usr/bin/python3
"""Bad arguments to archive/veldrax-archive: each one is named with the
reason on the first line, the usage follows, the exit status is 2, and
nothing is converted or made.

    arguments_test.py VELDRAX_BINARY

Exits 77 when GNU parallel, flock or jq is missing.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_test as rt  # noqa: E402

check = rt.check

# (arguments, the first line of standard error). SRC is a folder with a
# document, OUT a folder that does not exist yet, NOPE a name that is not
# there.
CASES = [
    (["--bogus", "SRC", "OUT"], "veldrax-archive: unknown option --bogus"),
    (["-x", "SRC", "OUT"], "veldrax-archive: unknown option -x"),
    (["SRC", "OUT", "extra"], 'veldrax-archive: unexpected argument "extra"'),
    (["--audit", "SRC", "OUT", "--inputs"],
     "veldrax-archive: option --inputs after SOURCE_DIR: options go before the folders"),
    (["SRC", "-j", "2"], "veldrax-archive: option -j after SOURCE_DIR: options go before the folders"),
    (["-j", "many", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not "many"'),
    (["-jmany", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not "many"'),
    (["--jobs=0", "SRC", "OUT"], 'veldrax-archive: --jobs needs a positive whole number, not "0"'),
    (["-j", "000", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not "000"'),
    (["-j", "-3", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not "-3"'),
    (["-j", "2.5", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not "2.5"'),
    (["-j", "100%", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not "100%"'),
    (["-j", "+1", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not "+1"'),
    (["-j", "", "SRC", "OUT"], 'veldrax-archive: -j needs a positive whole number, not ""'),
    (["-j", "4097", "SRC", "OUT"], 'veldrax-archive: -j takes at most 4096, not "4097"'),
    (["-j", "99999999999999999999", "SRC", "OUT"],
     'veldrax-archive: -j takes at most 4096, not "99999999999999999999"'),
    (["--batch", "x", "SRC", "OUT"], 'veldrax-archive: --batch needs a positive whole number, not "x"'),
    (["--batch=0", "SRC", "OUT"], 'veldrax-archive: --batch needs a positive whole number, not "0"'),
    (["--batch", "129", "SRC", "OUT"], 'veldrax-archive: --batch takes at most 128, not "129"'),
    (["-j"], "veldrax-archive: -j needs a value"),
    (["--audit", "--", "SRC", "-j"], 'veldrax-archive: OUTPUT_DIR "-j" is not a folder'),
    (["--joblog"], "veldrax-archive: --joblog needs a value"),
    (["--joblog=", "SRC", "OUT"], "veldrax-archive: --joblog needs a non-empty value"),
    (["--manifest", "", "SRC", "OUT"], "veldrax-archive: --manifest needs a non-empty value"),
    (["-S", "", "SRC", "OUT"], "veldrax-archive: -S needs a non-empty value"),
    (["--veldrax=", "SRC", "OUT"], "veldrax-archive: --veldrax needs a non-empty value"),
    (["--verify=yes", "SRC", "OUT"], "veldrax-archive: --verify takes no value: --verify=yes"),
    (["--inputs", "SRC", "OUT"], "veldrax-archive: --inputs goes with --audit"),
    ([], "veldrax-archive: SOURCE_DIR is missing"),
    (["--", "-j", "SRC"], 'veldrax-archive: SOURCE_DIR "-j" is not a folder'),
    (["NOPE", "OUT"], 'veldrax-archive: SOURCE_DIR "NOPE" is not a folder'),
    (["--audit", "SRC", "NOPE"], 'veldrax-archive: OUTPUT_DIR "NOPE" is not a folder'),
]


def test(tmp, veldrax, memo, fax):
    src, out, nope = (os.path.join(tmp, d) for d in ("src", "out", "nope"))
    rt.write(os.path.join(src, "a.pcx"), memo)
    names = {"SRC": src, "OUT": out, "NOPE": nope}
    for args, want in CASES:
        given = [names.get(a, a) for a in args]
        expected = want.replace('"SRC"', '"%s"' % src).replace('"NOPE"', '"%s"' % nope)
        r = rt.run(["--veldrax", veldrax] + given, cwd=tmp)
        lines = r.stderr.decode(errors="replace").split("\n")
        what = "bad arguments %r" % (args,)
        check(r.returncode == 2, what + ": exit status 2", str(r.returncode))
        check(lines[0] == expected, what + ": named on the first line", repr(lines[0]))
        check(len(lines) > 1 and lines[1].startswith("usage: veldrax-archive "),
              what + ": then the usage", repr(lines[1:3]))
        check(sorted(os.listdir(tmp)) == ["src"] and os.listdir(src) == ["a.pcx"], what + ": nothing made",
              repr(os.listdir(tmp)))
    # Accepted as they are: a count with leading zeros, the forms with =.
    r = rt.run(["-j", "02", "--batch=0003", "--jobs=1", "--veldrax", veldrax, src, out])
    check(r.returncode == 0 and os.path.exists(os.path.join(out, "a.TIF")),
          "good arguments: -j 02, --batch=0003 and --jobs=1 are taken", r.stderr.decode(errors="replace")[-300:])
    r = rt.run(["--help"])
    check(r.returncode == 0 and r.stdout.startswith(b"usage: veldrax-archive "), "--help: the usage on stdout")


def main():
    rt.run_suite("archive arguments", "arguments_test.py", ("parallel", "flock", "jq"), (test,))


if __name__ == "__main__":
    main()
