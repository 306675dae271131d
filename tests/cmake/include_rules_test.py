#!/usr/bin/env python3
"""Checks the #include lines of src/ against the rooms' layering.

Fails when
  - a room includes a room that comes later in CORVANE_LAYERS (the top CMakeLists.txt),
  - a file outside src/supervisor includes a supervisor header that is not one of its faces
    (src/supervisor/faces.txt), or
  - a file of the supervisor includes one of a sub-room listed after its own (the root first).

Usage: include_rules_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# The supervisor's root, then its sub-rooms, each standing only on the ones before it.
SUPERVISOR_FLOORS = ["", "runner", "projects", "readiness", "start"]


def layers(source_dir):
    text = (source_dir / "CMakeLists.txt").read_text()
    found = re.search(r"set\(CORVANE_LAYERS\s+([^)]*)\)", text)
    if not found:
        sys.exit("include rules: no set(CORVANE_LAYERS …) in CMakeLists.txt")
    return found.group(1).split()


def faces(source_dir):
    lines = (source_dir / "src" / "supervisor" / "faces.txt").read_text().splitlines()
    return {line.strip() for line in lines if line.strip() and not line.startswith("#")}


def resolve(src, including, name):
    """The included file as a path below src/, or None when it is not one of ours."""
    beside = including.parent / name
    if beside.is_file():
        return beside.resolve().relative_to(src.resolve()).as_posix()
    if (src / name).is_file():
        return pathlib.PurePosixPath(name).as_posix()
    return None


def supervisor_floor(path):
    """The floor of a path below src/supervisor/: "" for the root, else its sub-room."""
    parts = path.split("/")
    if len(parts) > 2 and parts[1] in SUPERVISOR_FLOORS:
        return parts[1]
    return ""


def check(source_dir):
    src = source_dir / "src"
    order = layers(source_dir)
    rank = {room: i for i, room in enumerate(order)}
    supervisor_faces = faces(source_dir)
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".in") or not path.is_file():
            continue
        here = path.relative_to(src).as_posix()
        room = here.split("/")[0]
        if room not in rank:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = resolve(src, path, match.group(1))
            if target is None:
                continue
            where = f"src/{here}:{number}"
            other = target.split("/")[0]
            if other in rank and rank[other] > rank[room]:
                faults.append(f"{where}: the {room} room includes {target} of the {other} room, "
                              f"which CORVANE_LAYERS builds after it")
            if other == "supervisor" and room != "supervisor" and target not in supervisor_faces:
                faults.append(f"{where}: {target} is internal to the supervisor; include one of "
                              f"its faces (src/supervisor/faces.txt)")
            if other == "supervisor" and room == "supervisor":
                mine, theirs = supervisor_floor(here), supervisor_floor(target)
                if SUPERVISOR_FLOORS.index(theirs) > SUPERVISOR_FLOORS.index(mine):
                    faults.append(f"{where}: supervisor/{mine or '(root)'} includes {target} of "
                                  f"supervisor/{theirs}, a sub-room above it")
    return faults


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    faults = check(pathlib.Path(sys.argv[1]))
    for fault in faults:
        print(fault)
    if faults:
        print(f"include rules: {len(faults)} include(s) break the layering")
        return 1
    print("include rules: every include keeps to the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
