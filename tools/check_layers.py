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


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) point up or sideways between folders.", file=sys.stderr)
        return 1
    print(f"Every include points down the layer table ({len(list(sources(root)))} sources).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
