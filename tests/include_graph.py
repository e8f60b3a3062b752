#!/usr/bin/env python3
"""The stages depend only downward: io/ on nothing of ours, pcx/, g4/,
tiff/ and pdf/ on io/ and the public status type alone, app/ on all of
them. Fails naming each include that breaks that.

    include_graph.py SOURCE_DIR
"""
import os
import re
import sys

ALLOWED = {
    "io": {"io"},
    "pcx": {"io", "pcx", "veldrax.h"},
    "g4": {"io", "g4", "veldrax.h"},
    "tiff": {"io", "tiff", "veldrax.h"},
    "pdf": {"io", "pdf", "veldrax.h"},
}


def main():
    root = sys.argv[1]
    faults = []
    for stage, allowed in ALLOWED.items():
        for name in sorted(os.listdir(os.path.join(root, stage))):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(root, stage, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    target = m.group(1).split("/")[0] if "/" in m.group(1) else m.group(1)
                    if target not in allowed:
                        faults.append("%s/%s:%d includes %s" % (stage, name, number, m.group(1)))
    for f in faults:
        print(f)
    print("include graph: %d stages, %d faults" % (len(ALLOWED), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
