#!/usr/bin/env python3
"""The layering check of the build: every include in a library's sources
reaches only headers of the library itself or of libraries it links
(directly or through them), and never another library's Internals/ folder.
The same holds for the other targets of the build (test binaries, programs,
modules, fuzz targets and benchmarks): a file of theirs may include what
they link and the library whose folder holds the file. A public header
never includes its own library's Internals/ (they are not installed), nor
reaches a header that omniidl generates for the interface library (directly
or through the public headers it includes), so that a program using another
library compiles without the ORB's generated code; and inside a library
with an area order (AREA_ORDER) an area includes only itself and the areas
below it.

Includes are followed in both forms ("..." and <...>), in sources, headers
and .inl files, and through a macro defined in the same file
(#define CODEC_HEADER "vexelon/..."; #include CODEC_HEADER); an include
through a macro the check cannot resolve is a violation of its own.

Every source and header of the tree is checked, also those no target of
this build compiles (a test file not yet in the build, a tests/data or
testing/ header no listed source includes, a benchmark or fuzz target this
build does not configure): such a file may include what the targets beside
it reach, and its own library.

Usage: check_layering.py <source root> <manifest>   (exit 1 on a violation)
       check_layering.py --self-test                (plants violations, expects them found)

The manifest is written by CMake (calpeno_finish_libraries): one line per
target, "<name>\t<folder>\t<linked targets, comma-separated>\t<files>": a
library has its folder and the sources it compiles; another target has no
folder, only its source files (comma-separated, relative to the source
root), so targets added later are checked without edits here.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>|([A-Za-z_]\w*))', re.M)
DEFINE = re.compile(r'^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)[ \t]+(?:"([^"\n]+)"|<([^>\n]+)>)', re.M)
SKIPPED = {"tests", "testing", "bench", "fuzz", "data"}
HEADER_SUFFIXES = (".h", ".hh", ".hpp", ".inl", ".ipp", ".tcc")
SUFFIXES = HEADER_SUFFIXES + (".cpp", ".cc", ".cxx", ".c")

# Areas of a library from the lowest up: a file of an area includes headers
# of its own area and of the areas before it. Files at the library's top
# (its export header) belong to no area.
AREA_ORDER = {
    "Vexelon": ["UserFolders",  # the user's study folders: stands alone
                "VqkFF",        # the study file
                "StudyDoc",     # the study document kept in it
                "Transform",    # the codec
                "StudySOR"],    # DICOM import: a study's attributes from DICOM
}

# The library whose headers omniidl writes at build time, one per IDL file
# in its idl/ folder (ifacestubs/idl/VqkStudyFile.idl.in gives
# ifacestubs/VqkStudyFile.h). Its own public headers may include them.
GENERATING_LIBRARY = "ifacestubs"

# Includes that break a rule today, each with why it stays for now.
EXCEPTIONS = {
    # The study file knows two facts of the layers above it: an upgrade step
    # renames study documents by the document's naming rule, and the coded
    # image's tagged blocks are described by the codec's image header. Both
    # headers carry far more than the file needs; moving those declarations
    # down is a change of its own.
    ("vexelon/VqkFF/StudyUpgradeMgr.cpp", "vexelon/StudyDoc/StudyDocCommon.h"):
        "study file -> study document: the document naming of an upgrade step",
    ("vexelon/VqkFF/CodedImageTaggedBlocks.h", "vexelon/Transform/VqkImageHeader.h"):
        "study file -> codec: the coded image's header describes its tagged blocks",
    # The codec's bridge to the study-file interface's types exists for the
    # programs that hold the generated header anyway (the study server, the
    # folder transport, tests); no other public header includes it.
    ("vexelon/Transform/VexelonComponentIdl.h", "ifacestubs/VqkStudyFile.h"):
        "codec -> interface types: the bridge's whole purpose",
}


def read_manifest(path):
    """{name: (folder, links, files)}: a library has a folder (and lists the
    sources it compiles), any other target only its list of files."""
    libraries = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 2 or not parts[0]:
                continue
            links = [l for l in (parts[2].split(",") if len(parts) > 2 else []) if l]
            files = [x for x in (parts[3].split(",") if len(parts) > 3 else []) if x]
            libraries[parts[0]] = (parts[1].strip("/"), links, files)
    return libraries


def owner_of(path, folders):
    """The library whose folder is the longest prefix of path, or None."""
    best = None
    for name, folder in folders.items():
        if folder and (path == folder or path.startswith(folder + "/")):
            if best is None or len(folder) > len(folders[best]):
                best = name
    return best


def reachable(names, libraries):
    seen, todo = set(names), list(names)
    while todo:
        for l in libraries.get(todo.pop(), ("", [], []))[1]:
            if l not in seen and l in libraries:
                seen.add(l)
                todo.append(l)
    return seen


def includes(text):
    """(line, included path, how) of every include; a macro include is
    resolved through a #define of the same file, else its path is None."""
    defines = {m.group(1): m.group(2) or m.group(3) for m in DEFINE.finditer(text)}
    for match in INCLUDE.finditer(text):
        quoted, angled, macro = match.groups()
        line = text.count("\n", 0, match.start()) + 1
        if macro:
            yield line, defines.get(macro), macro
        else:
            yield line, quoted or angled, '"' if quoted else "<"


def generated_headers(root):
    """The headers omniidl writes for the interface library, as included."""
    idl = os.path.join(root, GENERATING_LIBRARY, "idl")
    if not os.path.isdir(idl):
        return set()
    return {"%s/%s.h" % (GENERATING_LIBRARY, f[:-len(".idl.in")]) for f in os.listdir(idl) if f.endswith(".idl.in")}


def resolve(root, relative, included, how):
    """The path an include names: beside the including file for "...", when
    it is there, else from the source root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(relative), included))
    return beside if how != "<" and os.path.exists(os.path.join(root, beside)) else os.path.normpath(included)


def area_of(path, folder):
    """The area folder of a path inside a library folder, or None at its top."""
    rest = path[len(folder) + 1:].split("/")
    return rest[0] if len(rest) > 1 else None


def check(root, libraries, exceptions=None, area_order=None):
    exceptions = EXCEPTIONS if exceptions is None else exceptions
    area_order = AREA_ORDER if area_order is None else area_order
    folders = {name: folder for name, (folder, _, _) in libraries.items() if folder}
    problems = []
    generated = generated_headers(root)
    reached = {}

    def generated_reached(header):
        """The generated header that `header` (a file of the tree) reaches
        through the public headers it includes, or None. A header met again
        while it is being followed reaches nothing more."""
        if header in generated:
            return header
        if header not in reached:
            reached[header] = None
            path = os.path.join(root, header)
            if "/Internals/" in "/" + header or not os.path.isfile(path):
                return None
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for _, included, how in includes(text):
                target = resolve(root, header, included, how) if included else None
                if target and (header, target) not in exceptions and generated_reached(target):
                    reached[header] = generated_reached(target)
                    break
        return reached[header]

    def files_of(name):
        """The files checked as `name`'s: a library's below its folder (not
        its tests, benchmarks or a nested library's), or a target's listed
        sources with the headers they include outside any library's own code."""
        folder, _, listed = libraries[name]
        if folder:
            # A library's sources are those it compiles, when the manifest
            # lists them: a module's sources in its folder are the module's.
            compiled = set(listed)
            for directory, subdirs, files in os.walk(os.path.join(root, folder)):
                subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED)
                for file in sorted(files):
                    relative = os.path.relpath(os.path.join(directory, file), root)
                    if not file.endswith(SUFFIXES) or owner_of(relative, folders) != name:
                        continue
                    if compiled and not file.endswith(HEADER_SUFFIXES) and relative not in compiled:
                        continue
                    yield relative
            return
        # Its listed sources, and the headers they include (through each
        # other too) that no library owns: a helper header is checked as the
        # target's that uses it, not as every target's beside it.
        seen = set()
        pending = [p for p in listed if p.endswith(SUFFIXES)]
        while pending:
            path = pending.pop(0)
            if path in seen or not os.path.exists(os.path.join(root, path)):
                continue
            seen.add(path)
            yield path
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for _, included, _ in includes(text):
                if not included or not included.endswith(HEADER_SUFFIXES):
                    continue
                for candidate in (os.path.normpath(os.path.join(os.path.dirname(path), included)), included):
                    if not os.path.isfile(os.path.join(root, candidate)):
                        continue
                    parts = candidate.split("/")
                    if owner_of(candidate, folders) is None or SKIPPED.intersection(parts):
                        pending.append(candidate)
                    break

    def orphans(checked):
        """Every source and header of the tree that no target's check met (a
        test file not yet in the build, a tests/data or testing/ header no
        listed source includes, a benchmark or fuzz target this build does
        not configure, a source no target compiles), each with the name it
        is checked under, its home library and what it may include: what
        the targets beside it reach (those with sources below the same
        tests/, testing/, bench/, fuzz/ or data/ folder, else every other
        target of its library's folder) and its library; a file outside
        every library's folder may include any library, never its Internals/."""
        others = {n: listed for n, (folder, _, listed) in libraries.items() if not folder}
        for directory, subdirs, files in os.walk(root):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith(".") and not d.startswith("build"))
            for file in sorted(files):
                relative = os.path.relpath(os.path.join(directory, file), root)
                if not file.endswith(SUFFIXES) or relative in checked:
                    continue
                home = owner_of(relative, folders)
                parts = relative.split("/")
                cut = next((i for i, part in enumerate(parts) if part in SKIPPED), None)
                below = "/".join(parts[:cut + 1]) + "/" if cut is not None else None
                beside = sorted(n for n, listed in others.items()
                                if below and any(f.startswith(below) for f in listed))
                if not beside and home:
                    beside = sorted(n for n, listed in others.items()
                                    if any(owner_of(f, folders) == home for f in listed))
                if home is None and not beside:
                    yield relative, "(no target)", None, set(libraries)
                    continue
                name = "/".join(beside or [home]) + " (a file no target compiles)"
                yield relative, name, home, reachable(beside + ([home] if home else []), libraries)

    def targets():
        """(file, name, home, allowed, folder) of every file of every target,
        then of every file no target met."""
        checked = set()
        for name, (folder, links, _) in sorted(libraries.items()):
            home_allowed = {}
            for relative in files_of(name):
                checked.add(relative)
                home = name if folder else owner_of(relative, folders)
                if home not in home_allowed:
                    home_allowed[home] = reachable([name] + ([home] if home else []), libraries)
                yield relative, name, home, home_allowed[home], folder
        for relative, name, home, allowed in orphans(checked):
            yield relative, name, home, allowed, ""

    for relative, name, home, allowed, folder in targets():
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
            text = f.read()
        public_header = (folder and relative.endswith(HEADER_SUFFIXES)
                         and "/Internals/" not in "/" + relative)
        for line, included, how in includes(text):
            where = "%s:%d" % (relative, line)
            if included is None:
                problems.append("%s: %s includes through the macro %s, which the check cannot follow"
                                % (where, name, how))
                continue
            target = resolve(root, relative, included, how)
            owner = owner_of(target, folders)
            if owner is None:
                continue  # a header of no library (outside packages, generated code)
            if (relative, target) in exceptions:
                continue
            internal = "/Internals/" in "/" + target
            if owner not in allowed:
                problems.append("%s: %s includes %s of %s, which it does not link"
                                % (where, name, included, owner))
            elif internal and owner != home:
                problems.append("%s: %s includes %s, private to %s" % (where, name, included, owner))
            elif internal and public_header:
                problems.append("%s: the public header includes %s, which is not installed"
                                % (where, included))
            elif public_header and name != GENERATING_LIBRARY and target in generated:
                problems.append("%s: the public header includes the generated %s, which brings the ORB's "
                                "generated code to every program that includes it" % (where, included))
            elif public_header and name != GENERATING_LIBRARY and generated_reached(target):
                problems.append("%s: the public header reaches the generated %s through %s"
                                % (where, generated_reached(target), included))
            elif folder and owner == name and name in area_order:
                order = area_order[name]
                mine, theirs = area_of(relative, folder), area_of(target, folder)
                if theirs is None or mine is None or mine in SKIPPED:
                    continue
                for area in (mine, theirs):
                    if area not in order:
                        problems.append("%s: the area %s of %s has no place in its area order"
                                        % (where, area, name))
                if mine in order and theirs in order and order.index(theirs) > order.index(mine):
                    problems.append("%s: the area %s of %s includes %s of the area %s above it"
                                    % (where, mine, name, included, theirs))
    return sorted(set(problems))


def self_test():
    clean = {
        "low/B.h": "#pragma once\n",
        "low/Internals/X.h": "#pragma once\n",
        "low/B.cpp": '#include "low/B.h"\n#include "Internals/X.h"\n#include <low/Internals/X.h>\n',
        "low/B.inl": '#include "low/B.h"\n',
        "high/A.h": '#include "low/B.h"\n',
        "high/A.cpp": '#include "high/A.h"\n#include <vector>\n#include "zlib.h"\n'
                      '#define CODEC_HEADER "low/B.h"\n#include CODEC_HEADER\n',
        "high/Area1/P.h": '#include "high/Area0/Q.h"\n#include "high/A.h"\n',
        "high/Area0/Q.h": '#pragma once\n',
        "high/tests/T.cpp": '#include "high/A.h"\n#include "high/Internals/Y.h"\n#include "high/tests/Helper.h"\n',
        "high/tests/Helper.h": '#include "low/B.h"\n',
        "high/Internals/Y.h": "#pragma once\n",
        "high/Area0/Internals/Mod.cpp": '#include "high/Internals/Y.h"\n#include "low/B.h"\n',
        "top/Z.cpp": '#include "high/A.h"\n#include "low/B.h"\n',
        "tools/main.cpp": '#include "high/A.h"\n#include "Local.h"\n',
        "tools/Local.h": '#include "low/B.h"\n',
        # Beside the program, used by another target only: not the program's.
        "tools/OtherTool.h": '#include "top/Z.h"\n',
        # A generated header (Iface.h, never in the source tree) is included by
        # its own library's public header, and elsewhere only privately.
        "ifacestubs/idl/Iface.idl.in": "module Iface {};\n",
        "ifacestubs/Support.h": '#include "ifacestubs/Iface.h"\n',
        "high/Internals/Wire.h": '#include "ifacestubs/Iface.h"\n#include "ifacestubs/Support.h"\n',
        "high/Wire.cpp": '#include "ifacestubs/Iface.h"\n#include "high/Internals/Wire.h"\n',
    }
    libraries = {
        "low": ("low", [], []),
        "ifacestubs": ("ifacestubs", [], []),
        "high": ("high", ["low", "ifacestubs"], ["high/A.cpp", "high/Peek.cpp", "high/Wire.cpp"]),
        "top": ("top", ["high"], []),
        "high_tests": ("", ["high"], ["high/tests/T.cpp"]),
        "tool": ("", ["high"], ["tools/main.cpp"]),
        "HighModule": ("", ["low"], ["high/Area0/Internals/Mod.cpp"]),
    }
    areas = {"high": ["Area0", "Area1"]}
    # One planted violation each: the files written over the clean tree and
    # the words of the one problem it must give.
    planted = [
        ("quoted, upward", {"low/Up.cpp": '#include "high/A.h"\n'}, "low/Up.cpp:1: low includes high/A.h of high"),
        ("angle brackets", {"low/Up.cpp": '#include <high/A.h>\n'}, "low/Up.cpp:1: low includes high/A.h of high"),
        (".inl file", {"low/B.inl": '\n#include "high/A.h"\n'}, "low/B.inl:2: low includes high/A.h of high"),
        ("macro include", {"low/M.cpp": '#define UP <high/A.h>\n#include UP\n'},
         "low/M.cpp:2: low includes high/A.h of high"),
        ("unresolved macro", {"low/M.cpp": '#include SOMEWHERE\n'}, "through the macro SOMEWHERE"),
        ("another's Internals", {"high/Peek.cpp": '#include "low/Internals/X.h"\n'},
         "high/Peek.cpp:1: high includes low/Internals/X.h, private to low"),
        ("a test", {"high/tests/T.cpp": '#include "top/Z.h"\n'},
         "high/tests/T.cpp:1: high_tests includes top/Z.h of top"),
        ("a test's header", {"high/tests/Helper.h": '#include <top/Z.h>\n'},
         "high/tests/Helper.h:1: high_tests includes top/Z.h of top"),
        ("a program", {"tools/main.cpp": '#include "top/Z.h"\n'}, "tools/main.cpp:1: tool includes top/Z.h of top"),
        ("a program's header", {"tools/Local.h": '#include "top/Z.h"\n'},
         "tools/Local.h:1: tool includes top/Z.h of top"),
        ("a module", {"high/Area0/Internals/Mod.cpp": '#include "top/Z.h"\n'},
         "high/Area0/Internals/Mod.cpp:1: HighModule includes top/Z.h of top"),
        ("a module at another's Internals", {"high/Area0/Internals/Mod.cpp": '#include "low/Internals/X.h"\n'},
         "HighModule includes low/Internals/X.h, private to low"),
        ("a public header at its own Internals", {"high/A.h": '#include "high/Internals/Y.h"\n'},
         "high/A.h:1: the public header includes high/Internals/Y.h"),
        ("an area upward", {"high/Area0/Q.h": '#include "high/Area1/P.h"\n'},
         "high/Area0/Q.h:1: the area Area0 of high includes high/Area1/P.h of the area Area1"),
        ("an area out of the order", {"high/Area2/R.h": '#include "high/Area0/Q.h"\n'},
         "the area Area2 of high has no place"),
        ("a public header at a generated header", {"high/Stub.h": '#include <ifacestubs/Iface.h>\n'},
         "high/Stub.h:1: the public header includes the generated ifacestubs/Iface.h"),
        ("a test file not in the build yet", {"high/tests/New.cpp": '#include "top/Z.h"\n'},
         "high/tests/New.cpp:1: high_tests (a file no target compiles) includes top/Z.h of top"),
        ("a tests/data header", {"high/tests/data/D.h": '#include <top/Z.h>\n'},
         "high/tests/data/D.h:1: high_tests (a file no target compiles) includes top/Z.h of top"),
        ("a testing/ header no source includes", {"low/testing/Kit.h": '#include "high/A.h"\n'},
         "low/testing/Kit.h:1: low (a file no target compiles) includes high/A.h of high"),
        ("a file of no library at one's Internals", {"scripts/x.cpp": '#include "low/Internals/X.h"\n'},
         "scripts/x.cpp:1: (no target) includes low/Internals/X.h, private to low"),
        ("a public header through its neighbour", {"high/Stub.h": '#include "ifacestubs/Support.h"\n'},
         "high/Stub.h:1: the public header reaches the generated ifacestubs/Iface.h through ifacestubs/Support.h"),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as base:
        def tree(name, extra):
            root = os.path.join(base, name)
            for path, text in list(clean.items()) + list(extra.items()):
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            return root

        found = check(tree("clean", {}), libraries, {}, areas)
        if found:
            failures.append("a clean tree was refused:\n  " + "\n  ".join(found))
        for i, (what, extra, expected) in enumerate(planted):
            found = check(tree("plant%d" % i, extra), libraries, {}, areas)
            if len(found) != 1 or expected not in found[0]:
                failures.append("%s: expected one problem with %r, got %s" % (what, expected, found))
        # Two public headers away, each header on the way is named.
        root = tree("deep", {"high/Stub.h": '#include "high/Mid.h"\n',
                             "high/Mid.h": '#include "ifacestubs/Support.h"\n'})
        found = check(root, libraries, {}, areas)
        if found != ["high/Mid.h:1: the public header reaches the generated ifacestubs/Iface.h through "
                     "ifacestubs/Support.h",
                     "high/Stub.h:1: the public header reaches the generated ifacestubs/Iface.h through high/Mid.h"]:
            failures.append("two headers away: got %s" % found)
        # An exception lets its one include through, nothing else.
        root = tree("excepted", {"low/Up.cpp": '#include "high/A.h"\n#include "top/Z.h"\n'})
        found = check(root, libraries, {("low/Up.cpp", "high/A.h"): "reason"}, areas)
        if len(found) != 1 or "top/Z.h" not in found[0]:
            failures.append("an exception: got %s" % found)
    for key, reason in EXCEPTIONS.items():
        if not reason.strip():
            failures.append("%s has no reason" % (key,))
    for f in failures:
        print(f)
    if failures:
        return 1
    print("%d planted violations found" % len(planted))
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
    print("%d targets checked, %d violations" % (len(libraries), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
