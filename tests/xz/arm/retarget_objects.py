#!/usr/bin/env python3
"""Makes the image's decoder objects linkable into user-mode ARM programs under
qemu-arm, unchanged but for symbol names, and archives them.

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


# Single-letter builtin types of the Itanium mangling; D and a letter are
# builtins too (char16_t, nullptr_t).
BUILTIN_CODES = set("vwbcahstijlmxynofdegz")


class _Reader:
    """Reads the subset of mangled names that plain functions and globals of
    these objects use: a source name with its parameter types, which are
    builtins, pointers, references, cv-qualified types, class and enum names
    (std:: ones too), function types and substitutions of earlier types.
    Nested names, template arguments, literals and local names are refused.
    Types come out as tuples, with every substitution expanded."""

    def __init__(self, name):
        self.name = name
        self.i = 2
        self.candidates = []

    def fail(self, what):
        raise ValueError(f"{self.name}: {what} at offset {self.i} are not read")

    def peek(self):
        return self.name[self.i] if self.i < len(self.name) else ""

    def source_name(self):
        digits = re.match(r"\d+", self.name[self.i:]).group()
        start = self.i + len(digits)
        self.i = start + int(digits)
        return self.name[start:self.i]

    def type(self):
        c = self.peek()
        if c in BUILTIN_CODES:
            self.i += 1
            return ("builtin", c)
        if c == "D":
            self.i += 2
            return ("builtin", self.name[self.i - 2:self.i])
        if c == "S":
            if self.name.startswith("St", self.i):
                self.i += 2
                node = ("std", self.source_name())
            else:
                match = re.match(r"S([0-9A-Z]*)_", self.name[self.i:])
                if match is None:
                    self.fail("abbreviations")
                self.i += len(match.group())
                index = int(match.group(1), 36) + 1 if match.group(1) else 0
                return self.candidates[index]
        elif c.isdigit():
            node = ("class", self.source_name())
        elif c in "PRO":
            self.i += 1
            node = (c, self.type())
        elif c in "rVK":
            qualifiers = re.match(r"r?V?K?", self.name[self.i:]).group()
            self.i += len(qualifiers)
            node = ("qualified", qualifiers, self.type())
        elif c == "F":
            self.i += 1
            types = []
            while self.peek() != "E":
                if self.peek() == "":
                    self.fail("an unended function type")
                types.append(self.type())
            self.i += 1
            node = ("function", tuple(types))
        else:
            self.fail("these types")
        self.candidates.append(node)
        return node

    def symbol(self):
        if not self.peek().isdigit():
            self.fail("names other than plain source names")
        function = self.source_name()
        parameters = []
        while self.i < len(self.name):
            parameters.append(self.type())
        return function, parameters


class _Writer:
    """Mangles types again, with the substitutions that the types ask for."""

    def __init__(self):
        self.out = []
        self.candidates = []

    def reference(self, node):
        index = self.candidates.index(node)
        self.out.append("S_" if index == 0 else f"S{_base36(index - 1)}_")

    def type(self, node):
        kind = node[0]
        if kind == "builtin":
            self.out.append(node[1])
            return
        if node in self.candidates:
            self.reference(node)
            return
        if kind == "std":
            self.out.append(f"St{len(node[1])}{node[1]}")
        elif kind == "class":
            self.out.append(f"{len(node[1])}{node[1]}")
        elif kind in "PRO":
            self.out.append(kind)
            self.type(node[1])
        elif kind == "qualified":
            self.out.append(node[1])
            self.type(node[2])
        elif kind == "function":
            self.out.append("F")
            for part in node[1]:
                self.type(part)
            self.out.append("E")
        self.candidates.append(node)


def _base36(number):
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    text = ""
    while True:
        text = digits[number % 36] + text
        number //= 36
        if number == 0:
            return text


def c_library_mangling(name):
    """The mangled name with the image's uint32_t and int32_t codes replaced.
    The name is read into its types and mangled again, so that a type that
    becomes equal to an earlier one is written as a substitution of it, as
    the C library's compiler writes it."""
    function, parameters = _Reader(name).symbol()
    writer = _Writer()
    writer.out.append(f"_Z{len(function)}{function}")
    for parameter in parameters:
        writer.type(_convert(parameter))
    return "".join(writer.out)


def _convert(node):
    """The type with every image integer code replaced."""
    kind = node[0]
    if kind == "builtin":
        return ("builtin", INTEGER_CODES.get(node[1], node[1]))
    if kind in ("std", "class"):
        return node
    if kind in "PRO":
        return (kind, _convert(node[1]))
    if kind == "qualified":
        return (kind, node[1], _convert(node[2]))
    return (kind, tuple(_convert(part) for part in node[1]))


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
