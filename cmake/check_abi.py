#!/usr/bin/env python3
"""The exported interface of the installed libraries against its record.

Within one major version the libraries keep what they export: no exported
function or variable goes, and no type an installed header declares changes
its layout. The record (cmake/abi/<library>.abi.xz, libabigail's XML) is taken
from a build with full debug information, the libraries alone, installed:

  check_abi.py record PREFIX RECORD_DIR   record what is new (see below)
  check_abi.py check PREFIX RECORD_DIR    compare every library with its record
  check_abi.py --self-test                 hold both to what they must do with a
                                           small library's changes

`check` fails, naming each library and what changed, where a library's
interface changed under the SONAME its record names (additions are allowed),
where a library has no record or a recorded one is no longer installed, and
where a library's SONAME moved on from its record's (raise the version, then
record the new one in the same change). Changes reviewed as harmless can be
suppressed in cmake/abi/suppressions.abignore (libabigail's format).

A record belongs to one SONAME. `record` writes the record of a library that
has none, or whose record is of another SONAME (a new major version); it
refuses a library whose record is of the SONAME the build gives and whose
interface broke it (raise the version instead), keeps the record byte for
byte where nothing changed, and rewrites it only where the library added to
its interface and took nothing away. It removes the records of libraries no
longer installed.
"""
import concurrent.futures
import lzma
import os
import re
import subprocess
import sys
import tempfile


def libraries(prefix):
    """Installed shared libraries by name: {"libbasekit": path of libbasekit.so.X.Y.Z}, and the
    modules the libraries load by path, named by their major version alone (libVexelonJpeg.so.X)."""
    found = {}
    libdir = os.path.join(prefix, "lib")
    for entry in sorted(os.listdir(libdir)):
        match = re.fullmatch(r"(lib.+?)\.so\.\d+(?:\.\d+\.\d+)?", entry)
        path = os.path.join(libdir, entry)
        if match and os.path.isfile(path) and not os.path.islink(path):
            found[match.group(1)] = path
    return found


def describe(path, include):
    """libabigail's XML of what `path` exports, types reduced to the installed headers' own."""
    result = subprocess.run(
        ["abidw", "--no-show-locs", "--no-corpus-path", "--no-comp-dir-path", "--no-parameter-names",
         "--no-architecture", "--headers-dir", include, "--drop-private-types", path],
        capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"abidw failed on {path}: {result.stderr.strip()}")
    return result.stdout


def soname(xml):
    match = re.search(r"<abi-corpus[^>]* soname='([^']*)'", xml)
    return match.group(1) if match else ""


def describe_all(found, include):
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        futures = {name: pool.submit(describe, path, include) for name, path in found.items()}
        return {name: future.result() for name, future in futures.items()}


def record(prefix, record_dir):
    found = libraries(prefix)
    if not found:
        sys.exit(f"no versioned libraries under {prefix}/lib")
    os.makedirs(record_dir, exist_ok=True)
    suppressions = os.path.join(record_dir, "suppressions.abignore")
    current = describe_all(found, os.path.join(prefix, "include"))
    refused, writes = [], {}
    for name in sorted(current):
        path = os.path.join(record_dir, name + ".abi.xz")
        xml = current[name]
        if not os.path.exists(path):
            writes[name] = (xml, "recorded")
            continue
        with lzma.open(path, "rt") as f:
            recorded = f.read()
        if soname(recorded) != soname(xml):
            writes[name] = (xml, f"recorded anew (was {soname(recorded) or 'no SONAME'})")
            continue
        failure = compare(name, recorded, xml, suppressions)
        if failure:
            refused.append(f"{name}: its record is of {soname(xml)}, the SONAME this build gives, "
                           f"and the change breaks it: raise the major version to record it\n{failure}")
        elif compare(name, recorded, xml, suppressions, added=True):
            writes[name] = (xml, "recorded with its additions")
        else:
            print(f"unchanged {name} ({soname(xml)})")
    if refused:
        for failure in refused:
            print(failure, file=sys.stderr)
        sys.exit(f"{len(refused)} records refused; nothing was written")
    for name, (xml, what) in writes.items():
        with lzma.open(os.path.join(record_dir, name + ".abi.xz"), "wt", preset=9) as out:
            out.write(xml)
        print(f"{what} {name} ({soname(xml)})")
    for entry in sorted(os.listdir(record_dir)):
        if entry.endswith(".abi.xz") and entry[:-len(".abi.xz")] not in found:
            os.remove(os.path.join(record_dir, entry))
            print(f"removed the record of {entry[:-len('.abi.xz')]}, no longer installed")


def compare(name, recorded, current, suppressions, added=False):
    """'' when `current` keeps what `recorded` exports, else what changed.
    added: additions count as a change too."""
    if soname(recorded) != soname(current):
        return (f"{name}: the record is of {soname(recorded) or 'no SONAME'}, this tree installs "
                f"{soname(current) or 'no SONAME'}: record the new version (./build.sh abi record)")
    with tempfile.TemporaryDirectory() as folder:
        old, new = os.path.join(folder, "recorded.abi"), os.path.join(folder, "current.abi")
        with open(old, "w") as f:
            f.write(recorded)
        with open(new, "w") as f:
            f.write(current)
        command = ["abidiff", "--no-unreferenced-symbols"] + ([] if added else ["--no-added-syms"])
        if os.path.exists(suppressions):
            command += ["--suppressions", suppressions]
        result = subprocess.run(command + [old, new], capture_output=True, text=True)
    if result.returncode == 0:
        return ""
    if result.returncode & 3:
        raise RuntimeError(f"abidiff failed on {name}: {result.stderr.strip()}")
    return (f"{name} ({soname(current)}) changed its exported interface without a new major version "
            f"(keep the old form beside the new, or raise the version and record it):\n{result.stdout}")


def check(prefix, record_dir):
    found = libraries(prefix)
    recorded = {entry[:-len(".abi.xz")] for entry in os.listdir(record_dir) if entry.endswith(".abi.xz")}
    failures = [f"{name}: recorded but no longer installed" for name in sorted(recorded - found.keys())]
    failures += [f"{name}: installed without a record (./build.sh abi record)" for name in sorted(found.keys() - recorded)]
    current = describe_all({name: found[name] for name in found.keys() & recorded}, os.path.join(prefix, "include"))
    suppressions = os.path.join(record_dir, "suppressions.abignore")
    for name in sorted(current):
        with lzma.open(os.path.join(record_dir, name + ".abi.xz"), "rt") as f:
            failure = compare(name, f.read(), current[name], suppressions)
        if failure:
            failures.append(failure)
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(current)} libraries compared with their record, {len(failures)} failures")
    return 1 if failures else 0


def self_test():
    """Builds a small library in forms a change can take and holds `record` and
    `check` to what they must do with each."""
    header_v1 = "struct Shape { int width; int height; };\nint Area(const Shape* s);\n"
    source_v1 = '#include "shape/Shape.h"\nint Area(const Shape* s) { return s->width * s->height; }\n'
    added = source_v1 + 'int Twice(const Shape* s) { return 2 * Area(s); }\n'
    header_v2 = "struct Shape { int depth; int width; int height; };\nint Area(const Shape* s);\n"
    failures = []

    def install(prefix, header, source, major):
        include, lib = os.path.join(prefix, "include", "shape"), os.path.join(prefix, "lib")
        for folder in (include, lib):
            os.makedirs(folder, exist_ok=True)
        for entry in os.listdir(lib):
            os.remove(os.path.join(lib, entry))
        with open(os.path.join(include, "Shape.h"), "w") as f:
            f.write(header)
        with open(os.path.join(prefix, "Shape.cpp"), "w") as f:
            f.write(source)
        subprocess.run(["g++", "-g", "-shared", "-fPIC", "-I", os.path.join(prefix, "include"),
                        f"-Wl,-soname,libshape.so.{major}", "-o",
                        os.path.join(lib, f"libshape.so.{major}.0.0"), os.path.join(prefix, "Shape.cpp")],
                       check=True)

    def run(mode, prefix, records):
        result = subprocess.run([sys.executable, __file__, mode, prefix, records], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def expect(what, holds, output):
        if not holds:
            failures.append(f"{what}:\n{output}")

    with tempfile.TemporaryDirectory() as folder:
        prefix, records = os.path.join(folder, "prefix"), os.path.join(folder, "abi")
        record_file = os.path.join(records, "libshape.abi.xz")
        install(prefix, header_v1, source_v1, 1)
        code, out = run("record", prefix, records)
        expect("a library without a record is recorded", code == 0 and os.path.exists(record_file), out)
        first = open(record_file, "rb").read() if os.path.exists(record_file) else b""
        code, out = run("record", prefix, records)
        expect("an unchanged library keeps its record byte for byte",
               code == 0 and open(record_file, "rb").read() == first, out)
        install(prefix, header_v2, source_v1, 1)
        code, out = run("check", prefix, records)
        expect("a changed layout under the recorded SONAME fails the check", code != 0 and "libshape" in out, out)
        code, out = run("record", prefix, records)
        expect("a changed layout under the recorded SONAME is refused a record",
               code != 0 and "raise the major version" in out and open(record_file, "rb").read() == first, out)
        install(prefix, header_v1, added, 1)
        code, out = run("check", prefix, records)
        expect("an addition passes the check", code == 0, out)
        code, out = run("record", prefix, records)
        expect("an addition is recorded", code == 0 and open(record_file, "rb").read() != first, out)
        install(prefix, header_v2, source_v1, 2)
        code, out = run("record", prefix, records)
        expect("a new major version is recorded anew", code == 0 and "recorded anew" in out, out)
        code, out = run("check", prefix, records)
        expect("the new major version then passes the check", code == 0, out)
    for failure in failures:
        print(f"self-test: {failure}", file=sys.stderr)
    print(f"self-test: {len(failures)} failures")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 4 or sys.argv[1] not in ("check", "record"):
        sys.exit("usage: check_abi.py check|record PREFIX RECORD_DIR")
    mode, prefix, record_dir = sys.argv[1:]
    if mode == "record":
        record(prefix, record_dir)
        return 0
    return check(prefix, record_dir)


if __name__ == "__main__":
    sys.exit(main())
