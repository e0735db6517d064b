#!/usr/bin/env python3
"""Archives the image's own EFI stub objects for the stub's 32-bit ARM tests.

usage: image_stub_library.py ARCHIVE --helpers HELPER.o --objects OBJECT...
                             --libraries LIBRARY.a...

The objects are those that mk/image.mk links (the EFI stub in Thumb-2 at -Os,
the libfdt archive of the image); the test programs are built by the armhf
toolchain around them. The two builds agree on every layout that crosses
between them when their objects carry the same AAPCS build attributes for
enum and wchar_t size: an image object whose tag differs from the armhf
compiler's stops the script. The names are then retargeted as for the
decoder's ARM tests (tests/xz/arm/retarget_objects.py): the image's integer
manglings become the C library's, and the image's string helpers (HELPER.o)
and every call to them get the prefix image_, so that the stub and libfdt
call the image's helpers while the test programs keep the C library's."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

READELF = "arm-none-eabi-readelf"
AR = "arm-none-eabi-ar"
TEST_COMPILER = "arm-linux-gnueabihf-g++"
# The build attributes that change a layout shared with the test programs.
LAYOUT_TAGS = ("Tag_ABI_enum_size", "Tag_ABI_PCS_wchar_t")
RETARGET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "xz", "arm",
                        "retarget_objects.py")


def layout_tags(path):
    """The object's layout attributes that it states, by name."""
    text = subprocess.run([READELF, "-A", path], check=True, capture_output=True,
                          text=True).stdout
    tags = {}
    for tag in LAYOUT_TAGS:
        match = re.search(rf"^\s*{tag}: (.+)$", text, re.MULTILINE)
        if match:
            tags[tag] = match.group(1).strip()
    return tags


def test_compiler_tags(work):
    source = os.path.join(work, "empty.cpp")
    target = os.path.join(work, "empty.o")
    with open(source, "w") as f:
        f.write("int empty() { return 0; }\n")
    subprocess.run([TEST_COMPILER, "-c", source, "-o", target], check=True)
    tags = layout_tags(target)
    if set(tags) != set(LAYOUT_TAGS):
        raise ValueError(f"{TEST_COMPILER} states {sorted(tags)}, not every layout tag")
    return tags


def library_members(library, work):
    """The library's members, unpacked into a folder of their own."""
    folder = os.path.join(work, os.path.basename(library))
    os.makedirs(folder)
    names = subprocess.run([AR, "t", library], check=True, capture_output=True,
                           text=True).stdout.split()
    if len(set(names)) != len(names):
        raise ValueError(f"{library}: members of the same name")
    subprocess.run([AR, "x", os.path.abspath(library)], check=True, cwd=folder)
    return [os.path.join(folder, name) for name in names]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--helpers", nargs="+", required=True)
    parser.add_argument("--objects", nargs="+", required=True)
    parser.add_argument("--libraries", nargs="*", default=[])
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        try:
            expected = test_compiler_tags(work)
            objects = list(arguments.objects)
            for library in arguments.libraries:
                objects += library_members(library, work)
            for path in objects + arguments.helpers:
                for tag, value in layout_tags(path).items():
                    if value != expected[tag]:
                        raise ValueError(f"{path}: {tag} {value}, the test programs' {expected[tag]}")
        except ValueError as error:
            sys.exit(f"image_stub_library.py: {error}")
        return subprocess.run([sys.executable, RETARGET, arguments.archive, "--helpers",
                               *arguments.helpers, "--objects", *objects]).returncode


if __name__ == "__main__":
    sys.exit(main())
