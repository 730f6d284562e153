#!/usr/bin/env python3
"""Fails when a C++ source includes a folder its own folder may not use.

The folders depend one way, so that each can be read, built and tested
without the ones above it: `app` wires everything; the subsystems use the
shared layer (`store`, `shell`, `platform`) and `base`; the shared layer uses
`base` only. Among the subsystems the order below holds too, so that no two
of them include each other. A piece several folders need lives in the lowest
folder all of them may include, never inside one of its users.

Tests and benchmarks sit on top: they may include what they test and the
harnesses they run it with, wherever those live. Product code includes no
test file, and every folder of C++ has a row, so that nothing escapes the
table by its include form, its path or its name.

Usage: check_layers.py [source root]   (default: the tree this script is in)
       check_layers.py --self-test      (judges planted includes in a scratch tree)
"""

import os
import posixpath
import re
import sys

# Which folders each folder's code may include, besides its own.
LAYERS = {
    "base": set(),
    "store": {"base"},
    "platform": {"base"},
    "shell": {"base"},
    "recording": {"base", "store", "platform", "shell"},
    "speakers": {"base", "store", "platform", "shell"},
    "dictionary": {"base", "store", "platform", "shell", "speakers"},
    "processing": {"base", "store", "platform", "shell", "recording", "speakers", "dictionary"},
    "dictation": {"base", "store", "platform", "shell", "recording", "dictionary"},
    "sync": {"base", "store", "platform", "shell", "dictionary"},
    "app": {"base", "store", "platform", "shell", "recording", "speakers", "dictionary",
            "processing", "dictation", "sync"},
    "capture_helper": {"base", "platform"},
    "cloudkit_library": {"base"},
    "mcp_server": {"base", "store"},
}

# Folders whose every file is test or benchmark code.
TOP_FOLDERS = {"tests", "bench"}

# Top-level folders that hold no C++ of ours: the web interface (its installed
# packages carry C sources), scripts and CMake helpers.
NOT_CODE = {"ui", "tools", "cmake"}

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c")
# Both include forms; an angle-bracket include is ours when its first segment
# names one of the project's folders (<app/...> as much as "app/...").
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# A test program, its support files and harnesses, and the probe programs
# tests start: named so, or inside a tests/ or testing/ folder. The test
# hooks are product code (read by the programs the tests steer), whatever
# their name; and a header named like test support that product code
# includes is judged as product code (and its inclusion reported).
TEST_FILE = re.compile(r"(^|/)(tests|testing)/|_test(_support)?\.(cpp|hpp)$|_probe\.cpp$|"
                       r"(^|/)test_(?!hooks\.)[^/]*\.(cpp|hpp)$")


def is_test_code(relative):
    return relative.split("/", 1)[0] in TOP_FOLDERS or bool(TEST_FILE.search(relative))


def code_folders(root):
    """Every top-level folder that may hold our C++: hidden folders and build
    folders (CMake's cache marks them, whatever their name) are not ours."""
    folders = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if (not os.path.isdir(path) or name.startswith(".") or name in NOT_CODE or name == "build"
                or os.path.isfile(os.path.join(path, "CMakeCache.txt"))):
            continue
        folders.append(name)
    return folders


def sources(root):
    for folder in code_folders(root):
        top = os.path.join(root, folder)
        for directory, subdirectories, files in os.walk(top):
            # Installed packages and build output are not ours.
            subdirectories[:] = sorted(d for d in subdirectories if d not in ("node_modules", "build"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root)


def includes(root, relative, folders):
    """(line number, include as written, the path it names from the root) for
    each include of ours in a source; the path is normalised, so
    "store/../app/x.hpp" names app/x.hpp. A bare name is beside the source."""
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            form, written = match.groups()
            first = written.split("/", 1)[0]
            if form == "<" and first not in folders:
                continue
            if "/" in written and first in folders | {".."}:
                named = posixpath.normpath(written)
            else:
                named = posixpath.normpath(posixpath.join(posixpath.dirname(relative), written))
            yield number, written, named


def violations(root):
    found = []
    all_sources = list(sources(root))
    folders = set(LAYERS) | TOP_FOLDERS | set(code_folders(root))
    read = {relative: list(includes(root, relative, folders)) for relative in all_sources}

    # Product code is every file not named as test code, and every test-named
    # file product code includes (it is compiled into the product).
    product = {relative for relative in all_sources if not is_test_code(relative)}
    pending = sorted(product)
    while pending:
        relative = pending.pop()
        for number, written, named in read[relative]:
            if named in read and named not in product:
                found.append(f"{relative}:{number}: includes \"{written}\", which is test code; "
                             "product code includes no test file")
                product.add(named)
                pending.append(named)

    for relative in sorted(product):
        folder = relative.split("/", 1)[0]
        allowed = LAYERS.get(folder)
        for number, written, named in read[relative]:
            target = named.split("/", 1)[0]
            if named.startswith("../") or named == "..":
                found.append(f"{relative}:{number}: includes \"{written}\" by a relative path "
                             "out of the source tree; name the folder instead")
                continue
            if allowed is None:
                found.append(f"{relative}:{number}: {folder}/ has no row in the layer table, so its "
                             f"include of \"{written}\" cannot be judged")
                continue
            if target == folder or target not in folders:
                continue
            if target not in LAYERS and target not in TOP_FOLDERS:
                found.append(f"{relative}:{number}: {folder} includes \"{written}\" from {target}/, "
                             "which has no row in the layer table")
                continue
            if target not in allowed:
                direction = "up" if folder in LAYERS.get(target, set()) or target in TOP_FOLDERS \
                    else "sideways"
                found.append(f"{relative}:{number}: {folder} includes \"{written}\" ({direction}); "
                             f"{folder} may include {', '.join(sorted(allowed)) or 'nothing else'}")
    return found


def table_problems(root):
    """The table itself must read one way, and name every folder that builds."""
    problems = []
    # Depth-first through "may include": a folder met again on its own path
    # closes a cycle.
    def visit(folder, path):
        if folder in path:
            problems.append("the layer table allows a cycle: " + " -> ".join(path[path.index(folder):] + [folder]))
            return
        for lower in sorted(LAYERS.get(folder, ())):
            visit(lower, path + [folder])
    for folder in sorted(LAYERS):
        visit(folder, [])
    with_sources = {relative.split("/", 1)[0] for relative in sources(root)}
    for name in code_folders(root):
        if name in LAYERS or name in TOP_FOLDERS:
            continue
        if os.path.isfile(os.path.join(root, name, "CMakeLists.txt")) or name in with_sources:
            problems.append(f"{name}/ holds C++ but has no row in the layer table of tools/check_layers.py")
    return sorted(set(problems))


def self_test():
    """Plants includes in a scratch tree and checks each is judged as it should be."""
    import tempfile
    cases = [
        # (file, its include as written, reported?)
        ("shell/a.cpp", '"store/settings.hpp"', True),
        ("store/b.hpp", '"recording/audio.hpp"', True),
        ("processing/c.cpp", '"app/event_log.hpp"', True),
        ("speakers/d.cpp", '"recording/names.hpp"', True),
        ("store/e.cpp", '"../app/x.hpp"', True),
        # The walks around the check: the angle-bracket form, a path that
        # climbs back out of an allowed folder, a folder without a row (its
        # own includes and an include of it), a product header named like
        # test support (its include and what it includes), and a test header
        # included from product code.
        ("processing/l.cpp", "<app/event_log.hpp>", True),
        ("store/m.cpp", '"store/../app/x.hpp"', True),
        ("vendored/n.cpp", '"app/startup.hpp"', True),
        ("store/o.cpp", '"vendored/n.hpp"', True),
        ("store/test_widget.hpp", '"app/x.hpp"', True),
        ("store/p.cpp", '"store/test_widget.hpp"', True),
        ("recording/q.cpp", '"recording/tests/helper.hpp"', True),
        ("processing/f.cpp", '"store/paths.hpp"', False),
        ("processing/g.cpp", '"processing/cli/commands.hpp"', False),
        ("processing/h.cpp", '"local.hpp"', False),
        ("processing/i_test.cpp", '"app/test_program.hpp"', False),
        ("recording/tests/j.cpp", '"tests/standins/standin_harness.hpp"', False),
        ("recording/tests/w.hpp", '"app/startup.hpp"', False),
        ("tests/k.cpp", '"app/startup.hpp"', False),
        ("store/r.cpp", "<store/paths.hpp>", False),
        ("store/s.cpp", "<nlohmann/json.hpp>", False),
        ("base/t.cpp", '"base/test_hooks.hpp"', False),
        ("store/test_fixture.hpp", '"app/x.hpp"', False),
        ("store/u_test.cpp", '"store/test_fixture.hpp"', False),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for relative, included, _ in cases:
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "a", encoding="utf-8") as source:
                source.write(f"#include {included}\n")
        for relative in ("vendored/n.hpp", "recording/tests/helper.hpp", "base/test_hooks.hpp"):
            open(os.path.join(root, relative), "a").close()
        reported = violations(root)
        for relative, included, expected in cases:
            hit = any(line.startswith(relative + ":") and f'"{included.strip(chr(34) + "<>")}"' in line
                      for line in reported)
            if hit != expected:
                failures.append(f"{relative} including {included}: {'reported' if hit else 'passed'}, "
                                f"expected {'reported' if expected else 'passed'}")
        if not any(problem.startswith("vendored/") for problem in table_problems(root)):
            failures.append("a folder of sources without a row in the table passed")
        os.makedirs(os.path.join(root, "newfolder"))
        open(os.path.join(root, "newfolder", "CMakeLists.txt"), "w").close()
        if not any("newfolder/" in problem for problem in table_problems(root)):
            failures.append("a folder that builds without a row in the table passed")
        os.makedirs(os.path.join(root, "out", "gen"))
        open(os.path.join(root, "out", "CMakeCache.txt"), "w").close()
        with open(os.path.join(root, "out", "gen", "v.cpp"), "w") as generated:
            generated.write('#include "app/x.hpp"\n')
        if any(line.startswith("out/") for line in violations(root) + table_problems(root)):
            failures.append("a build folder's generated sources were judged")
    for line in failures:
        print(line)
    if not failures:
        print(f"{len(cases) + 3} planted cases judged as expected.")
    return 1 if failures else 0


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = table_problems(root) + violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} problem(s): includes must point down the layer table.", file=sys.stderr)
        return 1
    print(f"Every include points down the layer table ({len(list(sources(root)))} sources).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
