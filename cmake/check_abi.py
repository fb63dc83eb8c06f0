#!/usr/bin/env python3
"""The exported interface of the installed libraries against its record.

Within one major version the libraries keep what they export: no exported
function or variable goes, and no type an installed header declares changes
its layout. The record (cmake/abi/<library>.abi.xz, libabigail's XML) is taken
from a build with full debug information, the libraries alone, installed:

  check_abi.py record PREFIX RECORD_DIR   write the record of every library
  check_abi.py check PREFIX RECORD_DIR    compare every library with it

`check` fails, naming each library and what changed, where a library's
interface changed under the SONAME its record names (additions are allowed),
where a library has no record or a recorded one is no longer installed, and
where a library's SONAME moved on from its record's (raise the version, then
record the new one in the same change). Changes reviewed as harmless can be
suppressed in cmake/abi/suppressions.abignore (libabigail's format).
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
    for entry in os.listdir(record_dir):
        if entry.endswith(".abi.xz"):
            os.remove(os.path.join(record_dir, entry))
    for name, xml in describe_all(found, os.path.join(prefix, "include")).items():
        with lzma.open(os.path.join(record_dir, name + ".abi.xz"), "wt", preset=9) as out:
            out.write(xml)
        print(f"recorded {name} ({soname(xml)})")


def compare(name, recorded, current, suppressions):
    """'' when `current` keeps what `recorded` exports, else what changed."""
    if soname(recorded) != soname(current):
        return (f"{name}: the record is of {soname(recorded) or 'no SONAME'}, this tree installs "
                f"{soname(current) or 'no SONAME'}: record the new version (./build.sh abi record)")
    with tempfile.TemporaryDirectory() as folder:
        old, new = os.path.join(folder, "recorded.abi"), os.path.join(folder, "current.abi")
        with open(old, "w") as f:
            f.write(recorded)
        with open(new, "w") as f:
            f.write(current)
        command = ["abidiff", "--no-added-syms", "--no-unreferenced-symbols"]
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


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("check", "record"):
        sys.exit("usage: check_abi.py check|record PREFIX RECORD_DIR")
    mode, prefix, record_dir = sys.argv[1:]
    if mode == "record":
        record(prefix, record_dir)
        return 0
    return check(prefix, record_dir)


if __name__ == "__main__":
    sys.exit(main())
