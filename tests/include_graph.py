#!/usr/bin/env python3
"""The rooms depend only downward, and no include runs in a circle.

The stages: io/ on nothing of ours; pcx/, g4/, tiff/ and pdf/ on io/ and the
public status type alone. Above them: core/ (the DCX directory, the driver,
the memory interface) on the stages; output/ (files on disk) on core/;
proof/ (digests, verification, record, manifest, audit) on core/, never on
output/; library/ (the file C interface) on output/ and proof/; cli/ on all.
Fails naming each include that breaks a rule, and each circle of files.

    include_graph.py SOURCE_DIR
"""
import os
import re
import sys

STAGES = {"io", "pcx", "g4", "tiff", "pdf"}
PUBLIC = {"veldrax.h"}
ALLOWED = {
    "io": {"io"},
    "pcx": {"io", "pcx"} | PUBLIC,
    "g4": {"io", "g4"} | PUBLIC,
    "tiff": {"io", "tiff"} | PUBLIC,
    "pdf": {"io", "pdf"} | PUBLIC,
    "core": STAGES | {"core"} | PUBLIC,
    "output": STAGES | {"core", "output"} | PUBLIC,
    "proof": STAGES | {"core", "proof"} | PUBLIC,
    "library": STAGES | {"core", "output", "proof", "library"} | PUBLIC,
    "cli": STAGES | {"core", "output", "proof", "cli"} | PUBLIC,
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def resolve(root, name):
    """The file an include names, relative to the source folder."""
    if os.path.exists(os.path.join(root, name)):
        return name
    if os.path.exists(os.path.join(root, "include", name)):
        return os.path.join("include", name)
    return None


def circles(graph):
    """Every include circle, each once, as a list of files."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == 1:
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    root = sys.argv[1]
    faults = []
    graph = {}
    for room, allowed in ALLOWED.items():
        folder = os.path.join(root, room)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(room, name)
            for number, target in includes(root, path):
                top = target.split("/")[0] if "/" in target else target
                if top not in allowed:
                    faults.append("%s:%d includes %s" % (path, number, target))
                resolved = resolve(root, target)
                if resolved:
                    graph.setdefault(path, set()).add(resolved)
    for circle in circles(graph):
        faults.append("circle: " + " -> ".join(circle))
    for f in faults:
        print(f)
    print("include graph: %d rooms, %d files, %d faults" % (len(ALLOWED), len(graph), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
