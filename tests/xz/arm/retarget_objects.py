#!/usr/bin/env python3
"""Makes the image's decoder objects linkable into 32-bit ARM Linux programs,
unchanged but for symbol names, and archives them.

usage: retarget_objects.py ARCHIVE --helpers HELPER.o... --objects OBJECT...

Two names differ between the image's freestanding build and the C library's
headers: uint32_t and int32_t are unsigned long and long in the image and
unsigned int and int in the C library, which changes the mangled name of every
function that takes one. Each such name is rewritten to the C library's
mangling; c++filt must show the same signature with long read as int, or the
script fails. The string helpers of the image (HELPER.o) get the prefix
image_, in their own objects and in every call to them, so that the test
programs' C library keeps its own."""

import argparse
import filecmp
import os
import re
import subprocess
import shutil
import sys
import tempfile

NM = "arm-none-eabi-nm"
OBJCOPY = "arm-none-eabi-objcopy"
AR = "arm-none-eabi-ar"
# Builtin type codes of the image's 32-bit integers and their C library codes.
INTEGER_CODES = {"m": "j", "l": "i"}


def global_symbols(path, defined_only=False):
    """Global names that the object defines or, unless defined_only, refers to."""
    arguments = [NM, "--format=posix", "--extern-only"]
    if defined_only:
        arguments.append("--defined-only")
    lines = subprocess.run(arguments + [path], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    return {line.split()[0] for line in lines if line.strip()}


def c_library_mangling(name):
    """The mangled name with the image's uint32_t and int32_t codes replaced.
    Reads only what the decoder's plain functions use: source names (length
    prefixed, copied), substitutions and two-letter codes (copied) and
    single-letter type codes; anything else (template arguments, literals) is
    refused."""
    out = ["_Z"]
    i = 2
    while i < len(name):
        c = name[i]
        if c.isdigit():
            digits = re.match(r"\d+", name[i:]).group()
            end = i + len(digits) + int(digits)
            out.append(name[i:end])
            i = end
        elif c == "S":
            match = re.match(r"S[0-9A-Z]*_|S[a-z]", name[i:])
            if match is None:
                raise ValueError(f"{name}: unreadable substitution")
            out.append(match.group())
            i += len(match.group())
        elif c == "D":
            out.append(name[i:i + 2])
            i += 2
        elif c in "IL":
            raise ValueError(f"{name}: template arguments and literals are not read")
        else:
            out.append(INTEGER_CODES.get(c, c))
            i += 1
    return "".join(out)


def demangle(names):
    result = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                            capture_output=True, text=True)
    return result.stdout.splitlines()


def read_long_as_int(signature):
    return re.sub(r"(?<!long )\blong\b(?! long)", "int", signature)


def renames(objects, helpers):
    table = {}
    for helper in helpers:
        for name in global_symbols(helper, defined_only=True):
            table[name] = "image_" + name
    mangled = sorted({name for path in objects + helpers for name in global_symbols(path)
                      if name.startswith("_Z")})
    retargeted = [c_library_mangling(name) for name in mangled]
    for old, new, old_signature, new_signature in zip(mangled, retargeted, demangle(mangled),
                                                       demangle(retargeted)):
        if read_long_as_int(old_signature) != new_signature:
            raise ValueError(f"{old}: {old_signature} became {new_signature}")
        if old != new:
            table[old] = new
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--helpers", nargs="+", required=True)
    parser.add_argument("--objects", nargs="+", required=True)
    arguments = parser.parse_args()
    try:
        table = renames(arguments.objects, arguments.helpers)
    except ValueError as error:
        sys.exit(f"retarget_objects.py: {error}")
    os.makedirs(os.path.dirname(os.path.abspath(arguments.archive)), exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        map_file = os.path.join(work, "renames")
        with open(map_file, "w") as f:
            f.writelines(f"{old} {new}\n" for old, new in sorted(table.items()))
        members = []
        for index, path in enumerate(arguments.objects + arguments.helpers):
            member = os.path.join(work, f"{index:02}_{os.path.basename(path)}")
            subprocess.run([OBJCOPY, f"--redefine-syms={map_file}", path, member], check=True)
            members.append(member)
        # Deterministic, and replaced only when it changed, so that the test
        # programs are relinked only then.
        archive = os.path.join(work, "archive.a")
        subprocess.run([AR, "rcsD", archive] + members, check=True)
        if not (os.path.exists(arguments.archive)
                and filecmp.cmp(archive, arguments.archive, shallow=False)):
            shutil.copyfile(archive, arguments.archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())
