#!/usr/bin/python3
"""The shared library as a program in another language sees it, through ctypes.

ctypes_test.py LIBVELDRAX_SO VELDRAX_PROGRAM [DOCUMENT.DCX]

Converts the document (samples/fax.dcx by default) from memory and requires
the same bytes the command line writes for it, whole and cut short, also from
several threads at once; checks the messages of every status."""
import ctypes
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading

VELDRAX_OK = 0
VELDRAX_NOT_PCX = 1
VELDRAX_PREMATURE_END = 4

# Index = enum value: a reordered enum breaks every program built before.
MESSAGES = [
    b"",
    b"Input file is not in PCX or DCX format.\n",
    b"Input file is in color.\n",
    b"Input file has an empty page.\n",
    b"Premature end of file.\n",
    b"Decoding error at end of file.\n",
    b"Insufficient memory to do conversion.\n",
    b"Error writing output file.\n",
    b"Output file exceeds the TIFF size limit.\n",
    b"Input file has no pages.\n",
    b"The input file could not be opened for reading.\n",
    b"The output file could not be opened for writing.\n",
    b"Verification failed.\n",
    b"Error reading input file.\n",
]
VELDRAX_VERIFY = 1

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("ctypes_test: FAIL:", what, file=sys.stderr)


def load(path):
    lib = ctypes.CDLL(os.path.abspath(path))
    lib.veldrax_convert_memory.argtypes = [
        ctypes.c_void_p, ctypes.c_size_t,
        ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
    lib.veldrax_convert_memory.restype = ctypes.c_int
    lib.veldrax_convert_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.veldrax_convert_file.restype = ctypes.c_int
    lib.veldrax_free.argtypes = [ctypes.c_void_p]
    lib.veldrax_free.restype = None
    lib.veldrax_status_message.argtypes = [ctypes.c_int]
    lib.veldrax_status_message.restype = ctypes.c_char_p
    lib.veldrax_convert_file_ex.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint,
                                            ctypes.POINTER(ctypes.c_void_p)]
    lib.veldrax_convert_file_ex.restype = ctypes.c_int
    lib.veldrax_version.argtypes = []
    lib.veldrax_version.restype = ctypes.c_char_p
    return lib


def convert_memory(lib, data):
    """(status, TIFF bytes or None); the library's buffer is freed here."""
    tiff = ctypes.c_void_p()
    size = ctypes.c_size_t(12345)
    status = lib.veldrax_convert_memory(data, len(data), ctypes.byref(tiff), ctypes.byref(size))
    try:
        if not tiff.value:
            check(size.value == 0, "no buffer but a size of %d" % size.value)
            return status, None
        return status, ctypes.string_at(tiff.value, size.value)
    finally:
        lib.veldrax_free(tiff)


def convert_cli(program, document, work, name):
    source = os.path.join(work, name + ".dcx")
    with open(source, "wb") as f:
        f.write(document)
    output = os.path.join(work, name + ".TIF")
    run = subprocess.run([program, source, output], capture_output=True, text=True)
    # 4: the document failed (its complete pages stay).
    failed = "Conversion failed!" in run.stderr
    check(run.returncode == (4 if failed else 0), "%s %s: exit status %d: %s" % (program, name, run.returncode, run.stderr))
    if not os.path.exists(output):
        check(False, "%s wrote no %s" % (program, output))
        return None, run.stderr
    with open(output, "rb") as f:
        return f.read(), run.stderr


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    document_path = sys.argv[3] if len(sys.argv) == 4 else os.path.join(here, "..", "..", "samples", "fax.dcx")
    lib = load(sys.argv[1])
    program = os.path.abspath(sys.argv[2])
    with open(document_path, "rb") as f:
        document = f.read()

    version = lib.veldrax_version()
    check(version is not None and len(version.split(b".")) == 3, "veldrax_version() = %r" % version)
    for status, message in enumerate(MESSAGES):
        got = lib.veldrax_status_message(status)
        check(got == message, "veldrax_status_message(%d) = %r, not %r" % (status, got, message))
    check(lib.veldrax_status_message(len(MESSAGES)) == b"Unknown status.\n", "message of an unknown status")

    with tempfile.TemporaryDirectory() as work:
        status, tiff = convert_memory(lib, document)
        check(status == VELDRAX_OK, "fax.dcx from memory: status %d" % status)
        check(tiff is not None and tiff[:4] == b"II*\0", "fax.dcx from memory gives no TIFF file")
        expected, _ = convert_cli(program, document, work, "whole")
        check(tiff == expected, "memory output (%d bytes) differs from the program's (%s bytes)"
              % (len(tiff or b""), len(expected) if expected is not None else "no"))

        # Cut inside a page: the pages before it stay, as the program keeps them.
        half = document[:len(document) // 2]
        status, partial = convert_memory(lib, half)
        check(status == VELDRAX_PREMATURE_END, "half of fax.dcx: status %d, not %d" % (status, VELDRAX_PREMATURE_END))
        cut, messages = convert_cli(program, half, work, "half")
        check("Premature end of file." in messages, "the program did not report the cut: %r" % messages)
        check(partial == cut, "memory and program differ on a cut document")
        check(partial is not None and partial[:4] == b"II*\0" and len(partial) < len(tiff or b""),
              "the pages before the cut are no shorter TIFF file")

        # A verified conversion with its manifest line, as the program writes it.
        source = os.path.join(work, "fax.dcx")
        with open(source, "wb") as f:
            f.write(document)
        target = os.path.join(work, "verified.tif")
        record = ctypes.c_void_p()
        status = lib.veldrax_convert_file_ex(source.encode(), target.encode(), VELDRAX_VERIFY, ctypes.byref(record))
        check(status == VELDRAX_OK, "veldrax_convert_file_ex: status %d" % status)
        line = json.loads(ctypes.string_at(record.value)) if record.value else {}
        lib.veldrax_free(record)
        with open(target, "rb") as f:
            written = f.read()
        check(written == expected, "veldrax_convert_file_ex wrote other bytes than the program")
        check(line.get("result") == "done" and line.get("verified") is True, "record %r" % line)
        check(line.get("output_sha256") == hashlib.sha256(written).hexdigest(), "record's output_sha256")
        check(line.get("input_sha256") == hashlib.sha256(document).hexdigest(), "record's input_sha256")
        check(len(line.get("pages", [])) >= 1, "record's pages")

        status, nothing = convert_memory(lib, b"no document at all")
        check(status == VELDRAX_NOT_PCX and nothing is None, "text: status %d, buffer %r" % (status, nothing))

        # ctypes lets go of the interpreter lock during a call: the conversions
        # really overlap.
        results = [None] * 8

        def worker(index):
            results[index] = [convert_memory(lib, document if (index + n) % 2 else half) for n in range(6)]

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for index, runs in enumerate(results):
            for n, got in enumerate(runs):
                whole = (index + n) % 2
                want = (VELDRAX_OK, tiff) if whole else (VELDRAX_PREMATURE_END, partial)
                check(got == want, "thread %d, run %d: a different result" % (index, n))

    if failures:
        print("ctypes_test: %d failed" % len(failures), file=sys.stderr)
        return 1
    print("ctypes_test: veldrax %s: memory output equals the program's, %d bytes"
          % (version.decode(), len(tiff)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
