#!/usr/bin/env python3
"""The layering check of the build: every include in a library's sources
reaches only headers of the library itself or of libraries it links
(directly or through them), and never another library's Internals/ folder.

Usage: check_layering.py <source root> <manifest>   (exit 1 on a violation)
       check_layering.py --self-test                (plants violations, expects them found)

The manifest is written by CMake (calpeno_finish_libraries): one line per
library, "<name>\t<folder>\t<linked libraries, comma-separated>", so libraries
added later are checked without edits here.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SKIPPED = {"tests", "testing", "bench", "fuzz", "data"}
SUFFIXES = (".h", ".hh", ".hpp", ".cpp", ".cc", ".c")


def read_manifest(path):
    libraries = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 2 or not parts[0]:
                continue
            links = [l for l in (parts[2].split(",") if len(parts) > 2 else []) if l]
            libraries[parts[0]] = (parts[1].strip("/"), links)
    return libraries


def owner_of(path, folders):
    """The library whose folder is the longest prefix of path, or None."""
    best = None
    for name, folder in folders.items():
        if folder and (path == folder or path.startswith(folder + "/")):
            if best is None or len(folder) > len(folders[best]):
                best = name
    return best


def reachable(name, libraries):
    seen, todo = {name}, [name]
    while todo:
        for l in libraries.get(todo.pop(), ("", []))[1]:
            if l not in seen and l in libraries:
                seen.add(l)
                todo.append(l)
    return seen


def check(root, libraries):
    folders = {name: folder for name, (folder, _) in libraries.items()}
    problems = []
    for name, (folder, _) in sorted(libraries.items()):
        allowed = reachable(name, libraries)
        base = os.path.join(root, folder)
        for directory, subdirs, files in os.walk(base):
            subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED)
            for file in sorted(files):
                if not file.endswith(SUFFIXES):
                    continue
                full = os.path.join(directory, file)
                relative = os.path.relpath(full, root)
                if owner_of(relative, folders) != name:
                    continue  # a nested library's own file
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    included = match.group(1)
                    beside = os.path.normpath(os.path.join(os.path.dirname(relative), included))
                    target = beside if os.path.exists(os.path.join(root, beside)) else os.path.normpath(included)
                    owner = owner_of(target, folders)
                    if owner is None:
                        continue  # a header of no library (outside packages, generated code)
                    line = text.count("\n", 0, match.start()) + 1
                    where = "%s:%d" % (relative, line)
                    if owner not in allowed:
                        problems.append("%s: %s includes %s of %s, which it does not link"
                                        % (where, name, included, owner))
                    elif owner != name and "/Internals/" in "/" + target:
                        problems.append("%s: %s includes %s, private to %s" % (where, name, included, owner))
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        write("low/B.h", "#pragma once\n")
        write("low/Internals/X.h", "#pragma once\n")
        write("low/B.cpp", '#include "low/B.h"\n#include "Internals/X.h"\n')
        write("high/A.h", '#include "low/B.h"\n')
        write("high/A.cpp", '#include "high/A.h"\n#include <vector>\n#include "zlib.h"\n')
        write("high/tests/T.cpp", '#include "top/Z.h"\n')
        write("top/Z.cpp", '#include "high/A.h"\n#include "low/B.h"\n')
        libraries = {"low": ("low", []), "high": ("high", ["low"]), "top": ("top", ["high"])}
        clean = check(root, libraries)
        if clean:
            print("a clean tree was refused:\n" + "\n".join(clean))
            return 1
        write("low/Up.cpp", '#include "high/A.h"\n')           # upward
        write("high/Peek.cpp", '\n#include "low/Internals/X.h"\n')  # another's Internals
        found = check(root, libraries)
        expected = ["high/Peek.cpp:2: high includes low/Internals/X.h, private to low",
                    "low/Up.cpp:1: low includes high/A.h of high, which it does not link"]
        if sorted(found) != expected:
            print("planted violations not found as expected:\n" + "\n".join(found))
            return 1
    print("planted violations found")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3:
        print(__doc__)
        return 2
    libraries = read_manifest(argv[2])
    if not libraries:
        print("no libraries in " + argv[2])
        return 1
    problems = check(argv[1], libraries)
    for p in problems:
        print(p)
    print("%d libraries checked, %d violations" % (len(libraries), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
