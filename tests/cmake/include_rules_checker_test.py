#!/usr/bin/env python3
"""The include-rule checker (include_rules_test.py) on a small house of its own.

Each row is one source file of the house and the line of it the checker must name, with a piece of
what it must say, or None where the file keeps to the rules. A second table does the same for the
rooms' READMEs.
"""
import importlib.util
import pathlib
import tempfile
import textwrap
import unittest

HERE = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("include_rules", HERE / "include_rules_test.py")
include_rules = importlib.util.module_from_spec(spec)
spec.loader.exec_module(include_rules)

LAYERS = "json util store supervisor conversation shell"

READMES = {
    "json": "# json\n\nMay include: nothing of the program (standard C++ only). Never a room above it.\n",
    "util": "# util\n\nMay include: json. Never a room above it.\n",
    "store": "# store\n\nMay include: json, util (its\nclock). Never a room above it.\n",
    "supervisor": textwrap.dedent("""\
        # supervisor

        May include: json, store, util. Never a room above it.

        | sub-room | owns | may include |
        |---|---|---|
        | `runner/` | the agent | the root |
        | `start/` | starting | the root, runner/ |
        """),
    "conversation": "# conversation\n\nMay include: the supervisor's face headers, and json, store.\n",
    "shell": textwrap.dedent("""\
        # shell

        May include: conversation, the supervisor's face headers (see
        src/supervisor/README.md), and json, store, util. Only src/app includes the shell.

        `updater/` may include: json, util, and nothing of the shell outside `updater/`.
        """),
}

FACES = "# faces\nsupervisor/supervisor.hpp\nsupervisor/runner/prompts.hpp\n"

HEADERS = [
    "json/json.hpp", "util/text.hpp", "store/session_store.hpp", "supervisor/supervisor.hpp",
    "supervisor/inbox.hpp", "supervisor/runner/prompts.hpp", "supervisor/runner/dispatch.hpp",
    "supervisor/start/life.hpp", "conversation/turns.hpp", "shell/windows.hpp",
    "shell/updater/updater.hpp",
]

LATER = "CORVANE_LAYERS builds after it"
UNLISTED = "does not list"
INTERNAL = "internal to the supervisor"
SUB_ROOM_UP = "which its table does not list"

# (file below src/, its text, the line expected to be named or None, what the fault says)
SOURCES = [
    # A later room, in each form.
    ("util/quoted.cpp", '#include "store/session_store.hpp"\n', 1, LATER),
    ("util/angle.cpp", "#include <vector>\n#include <store/session_store.hpp>\n", 2, LATER),
    ("util/spaced.cpp", "#  include   <store/session_store.hpp>\n", 1, LATER),
    ("util/up_one.cpp", '#include "../store/session_store.hpp"\n', 1, LATER),
    ("util/deep/up_two.cpp", '#include "../../store/session_store.hpp"\n', 1, LATER),
    # A lower room, listed or not.
    ("util/listed.cpp", '#include "json/json.hpp"\n#include <json/json.hpp>\n', None, None),
    ("util/beside.cpp", '#include "text.hpp"\n', None, None),
    ("conversation/unlisted.cpp", '#include "json/json.hpp"\n#include "util/text.hpp"\n', 2, UNLISTED),
    ("conversation/unlisted_angle.cpp", "#include <util/text.hpp>\n", 1, UNLISTED),
    # System headers are not ours.
    ("util/system.cpp",
     "#include <vector>\n#include <fmt/format.h>\n#include <nlohmann/json.hpp>\n#include <gtk/gtk.h>\n",
     None, None),
    # Comments and strings are not includes.
    ("util/line_comment.cpp", '// #include "store/session_store.hpp"\n', None, None),
    ("util/block_comment.cpp", "/* #include <store/session_store.hpp> */\n", None, None),
    ("util/long_comment.cpp", '/* Once:\n#include "store/session_store.hpp"\n*/\n', None, None),
    ("util/raw_string.cpp",
     'auto const text = R"x(\n#include <store/session_store.hpp>\n)x";\n', None, None),
    ("util/after_comment.cpp",
     "int const n = 1'000; /* a '\"' */ char const* s = \"/*\";\n#include <store/session_store.hpp>\n",
     2, LATER),
    # The supervisor's faces and its internal headers.
    ("conversation/face.cpp", '#include "supervisor/runner/prompts.hpp"\n', None, None),
    ("conversation/internal.cpp", '#include "supervisor/inbox.hpp"\n', 1, INTERNAL),
    ("conversation/internal_angle.cpp", "#include <supervisor/runner/dispatch.hpp>\n", 1, INTERNAL),
    # Sub-rooms of the supervisor, down and up its table.
    ("supervisor/start/down.cpp",
     '#include "supervisor/runner/dispatch.hpp"\n#include "supervisor/inbox.hpp"\n', None, None),
    ("supervisor/runner/down_relative.cpp", '#include "../inbox.hpp"\n', None, None),
    ("supervisor/runner/up.cpp", '#include "supervisor/start/life.hpp"\n', 1, SUB_ROOM_UP),
    ("supervisor/root_up.cpp", "#include <supervisor/runner/dispatch.hpp>\n", 1, SUB_ROOM_UP),
    # The updater's own line: nothing of the shell outside it, only the rooms it lists.
    ("shell/updater/own.cpp", '#include "updater.hpp"\n#include "util/text.hpp"\n', None, None),
    ("shell/updater/shell.cpp", '#include "shell/windows.hpp"\n', 1, "nothing of shell outside itself"),
    ("shell/updater/session.cpp", "#include <conversation/turns.hpp>\n", 1, UNLISTED),
    ("shell/uses_updater.cpp", '#include "shell/updater/updater.hpp"\n#include "util/text.hpp"\n', None, None),
]

# (room, its README's text or None for no README, the line expected to be named or None, the fault)
README_ROWS = [
    ("store", "# store\n\nMay include: json, util.\n", None, None),
    ("store", "# store\n\nMay include: nothing (it stands alone).\n", None, None),
    ("store", "# store\n\nMay include: json, the clock.\n", 3, '"the clock" is not a room'),
    ("store", "# store\n\nMay include: json, supervisor.\n", 3, "builds after store"),
    ("store", "# store\n\nIt may include json.\n", 1, 'has 0 lines starting "May include:"'),
    ("store", "# store\n\nMay include: json.\n\nMay include: util.\n", 1, "has 2 lines"),
    ("store", "# store\n\nMay include: (all of them).\n", 3, "it names no room"),
    ("store", None, 1, "missing"),
    ("supervisor", READMES["supervisor"].replace("| the root |", "| the root, start/ |"), 7,
     '"start", which is not a sub-room listed before it'),
]


def build_house(root, readmes):
    (root / "CMakeLists.txt").write_text(f"set(CORVANE_LAYERS\n  {LAYERS})\n")
    src = root / "src"
    for header in HEADERS:
        (src / header).parent.mkdir(parents=True, exist_ok=True)
        (src / header).write_text("#pragma once\n")
    for room, text in readmes.items():
        (src / room).mkdir(parents=True, exist_ok=True)
        if text is not None:
            (src / room / "README.md").write_text(text)
    (src / "supervisor" / "faces.txt").write_text(FACES)


def faults_by_place(faults):
    found = {}
    for fault in faults:
        place, _, text = fault.partition(": ")
        found.setdefault(place, []).append(text)
    return found


class IncludeRulesTest(unittest.TestCase):
    def test_sources(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            build_house(root, READMES)
            for path, text, _, _ in SOURCES:
                (root / "src" / path).parent.mkdir(parents=True, exist_ok=True)
                (root / "src" / path).write_text(text)
            found = faults_by_place(include_rules.check(root))
            for path, _, line, says in SOURCES:
                with self.subTest(path=path):
                    named = {place: texts for place, texts in found.items()
                             if place.startswith(f"src/{path}:")}
                    expected = set() if line is None else {f"src/{path}:{line}"}
                    self.assertEqual(set(named), expected, f"faults: {named}")
                    for texts in named.values():
                        self.assertTrue(any(says in text for text in texts), f"{says!r} not in {texts}")
            rows = {f"src/{path}" for path, *_ in SOURCES}
            stray = [place for place in found if place.rsplit(":", 1)[0] not in rows]
            self.assertEqual(stray, [], "faults outside the rows")

    def test_readmes(self):
        for room, text, line, says in README_ROWS:
            with self.subTest(room=room, readme=text), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder)
                build_house(root, {**READMES, room: text})
                found = faults_by_place(include_rules.check(root))
                readme = f"src/{room}/README.md"
                named = {place: texts for place, texts in found.items() if place.startswith(readme)}
                if line is None:
                    self.assertEqual(found, {})
                    continue
                self.assertEqual(list(named), [f"{readme}:{line}"], f"faults: {found}")
                self.assertTrue(any(says in text for text in named[f"{readme}:{line}"]),
                                f"{says!r} not in {named}")


if __name__ == "__main__":
    unittest.main()
