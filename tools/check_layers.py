#!/usr/bin/env python3
"""Fails when a C++ source includes a folder its own folder may not use.

The folders depend one way, so that each can be read, built and tested
without the ones above it: `app` wires everything; the subsystems use the
shared layer (`store`, `shell`, `platform`) and `base`; the shared layer uses
`base` only. Among the subsystems the order below holds too, so that no two
of them include each other. A piece several folders need lives in the lowest
folder all of them may include, never inside one of its users.

Tests and benchmarks sit on top: they may include what they test and the
harnesses they run it with, wherever those live.

Usage: check_layers.py [source root]   (default: the tree this script is in)
       check_layers.py --self-test      (judges planted includes in a scratch tree)
"""

import os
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

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# A test program, its support files and harnesses, and the probe programs
# tests start: named so, or inside a tests/ or testing/ folder.
TEST_FILE = re.compile(r"(^|/)(tests|testing)/|_test(_support)?\.(cpp|hpp)$|_probe\.cpp$|(^|/)test_[^/]*\.hpp$")


def is_test_code(relative):
    return relative.split("/", 1)[0] in TOP_FOLDERS or bool(TEST_FILE.search(relative))


def sources(root):
    for folder in sorted(set(LAYERS) | TOP_FOLDERS):
        top = os.path.join(root, folder)
        for directory, subdirectories, files in os.walk(top):
            # Installed packages and build output are not ours.
            subdirectories[:] = sorted(d for d in subdirectories if d not in ("node_modules", "build"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root)


def violations(root):
    found = []
    for relative in sources(root):
        folder = relative.split("/", 1)[0]
        if is_test_code(relative):
            continue
        allowed = LAYERS[folder]
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                if included.startswith("../"):
                    found.append(f"{relative}:{number}: includes \"{included}\" by a relative path "
                                 "out of its folder; name the folder instead")
                    continue
                target = included.split("/", 1)[0] if "/" in included else folder
                if target == folder or target not in LAYERS and target not in TOP_FOLDERS:
                    continue
                if target not in allowed:
                    direction = "up" if folder in LAYERS.get(target, set()) or target in TOP_FOLDERS \
                        else "sideways"
                    found.append(f"{relative}:{number}: {folder} includes \"{included}\" ({direction}); "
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
    for name in sorted(os.listdir(root)):
        if name not in LAYERS and name not in TOP_FOLDERS and os.path.isfile(os.path.join(root, name, "CMakeLists.txt")):
            problems.append(f"{name}/ builds C++ but has no row in the layer table of tools/check_layers.py")
    return sorted(set(problems))


def self_test():
    """Plants includes in a scratch tree and checks each is judged as it should be."""
    import tempfile
    cases = [
        # (file, its include, reported?)
        ("shell/a.cpp", "store/settings.hpp", True),
        ("store/b.hpp", "recording/audio.hpp", True),
        ("processing/c.cpp", "app/event_log.hpp", True),
        ("speakers/d.cpp", "recording/names.hpp", True),
        ("store/e.cpp", "../app/x.hpp", True),
        ("processing/f.cpp", "store/paths.hpp", False),
        ("processing/g.cpp", "processing/cli/commands.hpp", False),
        ("processing/h.cpp", "local.hpp", False),
        ("processing/i_test.cpp", "app/test_program.hpp", False),
        ("recording/tests/j.cpp", "tests/standins/standin_harness.hpp", False),
        ("tests/k.cpp", "app/startup.hpp", False),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for index, (relative, included, _) in enumerate(cases):
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "a", encoding="utf-8") as source:
                source.write(f'#include "{included}"\n')
        reported = violations(root)
        for relative, included, expected in cases:
            hit = any(line.startswith(relative + ":") and f'"{included}"' in line for line in reported)
            if hit != expected:
                failures.append(f"{relative} including {included}: {'reported' if hit else 'passed'}, "
                                f"expected {'reported' if expected else 'passed'}")
        os.makedirs(os.path.join(root, "newfolder"))
        open(os.path.join(root, "newfolder", "CMakeLists.txt"), "w").close()
        if not any("newfolder/" in problem for problem in table_problems(root)):
            failures.append("a folder that builds without a row in the table passed")
    for line in failures:
        print(line)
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
