#!/usr/bin/env python3
"""Checks the #include lines of src/ against the rooms' layering and their READMEs.

Every room's README (src/<room>/README.md) has a "May include:" paragraph naming the rooms it may
include; that line is the rule. Fails when
  - a room's README has no "May include:" line this checker can read, or lists a room that
    CORVANE_LAYERS (the top CMakeLists.txt) builds after it,
  - a room includes a room that comes later in CORVANE_LAYERS,
  - a room includes another room its "May include:" line does not list,
  - a file outside src/supervisor includes a supervisor header that is not one of its faces
    (src/supervisor/faces.txt),
  - a file of a sub-room includes one of a sub-room its room's table does not list (the
    supervisor's table: sub-room, owns, may include), or
  - a file of a sub-room with a line of its own ("`updater/` may include: …") includes anything
    of its room outside itself, or a room that line does not list.

Both forms are read: "…" as the compiler finds it (beside the file, then below src/), <…> when it
names a room of src/ (the include folder of every target is src/, so <store/x.hpp> is ours, while
<vector> or <fmt/format.h> are not). Comments and string literals are skipped.

The line's form: "May include: a, b (a note), and c. Anything after the first sentence." Notes in
parentheses are for people; "the supervisor's face headers" names the supervisor; an item starting
with "nothing" lists nothing (the json room's "nothing of the program").

Usage: include_rules_test.py SOURCE_DIR
"""
import pathlib
import posixpath
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
ROOM_LINE = re.compile(r"^May include:(.*)$")
SUB_ROOM_LINE = re.compile(r"^`([\w-]+)/` may include:(.*)$")
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".in")
RAW_PREFIXES = {"R", "LR", "uR", "UR", "u8R"}


def layers(source_dir):
    text = (source_dir / "CMakeLists.txt").read_text()
    found = re.search(r"set\(CORVANE_LAYERS\s+([^)]*)\)", text)
    if not found:
        sys.exit("include rules: no set(CORVANE_LAYERS …) in CMakeLists.txt")
    return found.group(1).split()


def faces(source_dir):
    lines = (source_dir / "src" / "supervisor" / "faces.txt").read_text().splitlines()
    return {line.strip() for line in lines if line.strip() and not line.startswith("#")}


def code_lines(text):
    """The file's lines with comments removed and the inside of raw strings blanked, so that an
    include in a comment or a string is not read as one."""
    lines, line = [], []
    i, n = 0, len(text)
    inside = None  # None, "comment" or the end of a raw string
    while i < n:
        c = text[i]
        if c == "\n":
            lines.append("".join(line))
            line = []
            i += 1
        elif inside == "comment":
            if text.startswith("*/", i):
                inside = None
                line.append(" ")
                i += 2
            else:
                i += 1
        elif inside is not None:
            if text.startswith(inside, i):
                line.append(inside)
                i += len(inside)
                inside = None
            else:
                i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            inside = "comment"
            i += 2
        elif c in "\"'":
            # A literal ends at its quote or, unterminated, at the line's end.
            j = i + 1
            while j < n and text[j] not in (c, "\n"):
                j += 2 if text[j] == "\\" else 1
            j = min(j, n)
            if j < n and text[j] == c:
                j += 1
            line.append(text[i:j])
            i = j
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            line.append(word)
            i = j
            if word in RAW_PREFIXES and text.startswith('"', i):
                opening = text.find("(", i)
                if opening != -1 and "\n" not in text[i:opening]:
                    inside = ")" + text[i + 1:opening] + '"'
                    line.append(text[i:opening + 1])
                    i = opening + 1
        elif c.isdigit():
            # A number, with its digit separators (1'000) that would otherwise open a literal.
            j = i
            while j < n and (text[j].isalnum() or text[j] in "_.'" or
                             (text[j] in "+-" and text[j - 1] in "eEpP")):
                j += 1
            line.append(text[i:j])
            i = j
        else:
            line.append(c)
            i += 1
    lines.append("".join(line))
    return lines


def resolve(src, rooms, including, name, angle):
    """The included file as a path below src/, or None when it is not one of ours."""
    candidates = [] if angle else [including.parent / name]
    candidates.append(src / name)
    for candidate in candidates:
        if candidate.is_file():
            inside = pathlib.Path(posixpath.normpath(candidate.absolute().as_posix()))
            try:
                return inside.relative_to(src.absolute()).as_posix()
            except ValueError:
                return None
    # Not found: still ours when its path names a room (the build fails on it anyway).
    path = posixpath.normpath(name)
    return path if path.split("/")[0] in rooms else None


def strip_notes(text):
    """The text without its notes in parentheses."""
    while True:
        shorter = re.sub(r"\([^()]*\)", "", text)
        if shorter == text:
            return text
        text = shorter


def paragraph(lines, index):
    """The line at index with the lines that continue its paragraph."""
    words = [lines[index]]
    for line in lines[index + 1:]:
        if not line.strip() or line.lstrip().startswith(("|", "#", "-", "`")):
            break
        words.append(line.strip())
    return " ".join(words)


def listed_rooms(text, rooms):
    """The rooms a "May include:" list names, or a text saying what it cannot read."""
    first = re.split(r"\.(?:\s|$)", strip_notes(text), maxsplit=1)[0]
    found, saying_nothing = [], False
    for item in re.split(r",|\s+and\s+", " " + first):
        item = item.strip()
        if item.startswith("and "):
            item = item[4:].strip()
        if not item:
            continue
        if item in rooms:
            found.append(item)
        elif item == "the supervisor's face headers":
            found.append("supervisor")
        elif item.startswith("nothing"):
            saying_nothing = True
        else:
            return None, f'"{item}" is not a room'
    if not found and not saying_nothing:
        return None, "it names no room"
    return found, None


def floor_table(lines, readme):
    """A README's table of sub-rooms with a "may include" column: the sub-rooms in order (the
    room's root first, as "") and what each may include, plus the faults of the table."""
    for index, line in enumerate(lines):
        cells = [cell.strip().lower() for cell in line.strip().strip("|").split("|")]
        if line.lstrip().startswith("|") and "may include" in cells:
            column = cells.index("may include")
            break
    else:
        return None, []
    floors, allowed, faults = [""], {"": {""}}, []
    for number, line in enumerate(lines[index + 2:], index + 3):
        if not line.lstrip().startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        name = cells[0].strip("`").rstrip("/")
        mine = {"", name}
        for item in (cells[column] if column < len(cells) else "").split(","):
            item = item.strip().strip("`").rstrip("/")
            if item == "the root":
                continue
            if item not in floors:
                faults.append(f"{readme}:{number}: {name}/ may include \"{item}\", which is not "
                              f"a sub-room listed before it")
            mine.add(item)
        floors.append(name)
        allowed[name] = mine
    return (floors, allowed), faults


class Room:
    def __init__(self, name):
        self.name = name
        self.may_include = None      # None while its README's line cannot be read
        self.floors = None           # the sub-room table: (order, what each may include)
        self.sub_rooms = {}          # a sub-room's line of its own: name -> rooms


def read_readmes(src, order):
    rank = {room: i for i, room in enumerate(order)}
    rooms, faults = {}, []
    for name in order:
        if not (src / name).is_dir():
            continue
        room = rooms[name] = Room(name)
        readme = f"src/{name}/README.md"
        path = src / name / "README.md"
        if not path.is_file():
            faults.append(f"{readme}:1: missing; each room says in it what it may include")
            continue
        lines = path.read_text().splitlines()
        room_lines, unreadable = 0, False
        for number, line in enumerate(lines, 1):
            room_match, sub_match = ROOM_LINE.match(line), SUB_ROOM_LINE.match(line)
            if not room_match and not sub_match:
                continue
            text = paragraph(lines, number - 1).split(":", 1)[1]
            found, problem = listed_rooms(text, rank)
            if problem:
                faults.append(f'{readme}:{number}: cannot read its "May include" line: {problem}')
                unreadable = True
                continue
            for other in found:
                if rank[other] > rank[name]:
                    faults.append(f'{readme}:{number}: its "May include" line lists {other}, '
                                  f"which CORVANE_LAYERS builds after {name}")
            found = set(found) - {name}
            if room_match:
                room_lines += 1
                room.may_include = found
            else:
                room.sub_rooms[sub_match.group(1)] = found
        if room_lines > 1:
            room.may_include = None
        if room_lines != 1 and not unreadable:
            faults.append(f'{readme}:1: has {room_lines} lines starting "May include:"; it needs '
                          f"exactly one")
        room.floors, table_faults = floor_table(lines, readme)
        faults += table_faults
    return rooms, faults


def floor_of(room, path):
    """The sub-room of the room's table a path below src/ belongs to: "" for the root."""
    parts = path.split("/")
    if room.floors and len(parts) > 2 and parts[1] in room.floors[0]:
        return parts[1]
    return ""


def check(source_dir):
    src = source_dir / "src"
    order = layers(source_dir)
    rank = {room: i for i, room in enumerate(order)}
    rooms, faults = read_readmes(src, order)
    supervisor_faces = faces(source_dir) if (src / "supervisor").is_dir() else set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        here = path.relative_to(src).as_posix()
        name = here.split("/")[0]
        if name not in rooms:
            continue
        room = rooms[name]
        sub_room = here.split("/")[1] if here.count("/") > 1 else None
        own_line = room.sub_rooms.get(sub_room)
        # None when the README's line cannot be read: that is reported once, not at every include.
        allowed = own_line if own_line is not None else room.may_include
        for number, line in enumerate(code_lines(path.read_text(errors="replace")), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            angle = match.group(2) is not None
            target = resolve(src, rank, path, match.group(1) or match.group(2), angle)
            if target is None:
                continue
            where = f"src/{here}:{number}"
            other = target.split("/")[0]
            if other != name:
                if rank[other] > rank[name]:
                    faults.append(f"{where}: the {name} room includes {target} of the {other} "
                                  f"room, which CORVANE_LAYERS builds after it")
                elif allowed is not None and other not in allowed:
                    whose = (f"src/{name}/README.md's \"May include\" line" if own_line is None
                             else f"the line of {name}/{sub_room}/ in src/{name}/README.md")
                    faults.append(f"{where}: the {name} room includes {target}, and {whose} "
                                  f"does not list {other}")
            elif own_line is not None and not target.startswith(f"{name}/{sub_room}/"):
                faults.append(f"{where}: {name}/{sub_room}/ includes {target}; it includes "
                              f"nothing of {name} outside itself")
            if other == "supervisor" and name != "supervisor" and target not in supervisor_faces:
                faults.append(f"{where}: {target} is internal to the supervisor; include one of "
                              f"its faces (src/supervisor/faces.txt)")
            if other == name and room.floors:
                mine, theirs = floor_of(room, here), floor_of(room, target)
                if theirs not in room.floors[1][mine]:
                    faults.append(f"{where}: {name}/{mine or '(root)'} includes {target} of "
                                  f"{name}/{theirs or '(root)'}, which its table does not list")
    return faults


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    faults = check(pathlib.Path(sys.argv[1]))
    for fault in faults:
        print(fault)
    if faults:
        print(f"include rules: {len(faults)} fault(s) in the includes and the rooms' READMEs")
        return 1
    print("include rules: every include keeps to the layering and its room's README")
    return 0


if __name__ == "__main__":
    sys.exit(main())
