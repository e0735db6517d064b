#!/usr/bin/env python3
"""What each part of a boot image takes in the file, from its link map.

usage: image_size.py IMAGE.map IMAGE [--goal BYTES]

Every input section that lands in the file (.text and .data) is counted by
the part it comes from (its object's directory or library) and by its kind:
text, read-only data, or data (.data and the address table). Fill that the
layout puts in (the header area up to the start code, the 512-byte boundary
of .data, the 512-byte file alignment, alignment between sections) is its own
row. The counted bytes add up to the file's size, which the script checks."""

import argparse
import os
import re
import sys

FILE_SECTIONS = (".text", ".data")
OUTPUT_SECTION = re.compile(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
INPUT_SECTION = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
INPUT_SECTION_NAME = re.compile(r"^ (\.\S+)$")
INPUT_SECTION_REST = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
TEXT_START = 0x200  # the start code, after the headers
FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")

PARTS = [
    "headers and size table",
    "boot core, assembly (boot/)",
    "boot core, C++ (boot/)",
    "string helpers (lib/)",
    "XZ decoder (xz/)",
    "libfdt",
    "EFI stub (efi/)",
    "libgcc (division)",
    "address table",
    "compressed kernel and size word",
    "other",
]
# .text (code, and the headers, size table and payload that live in the
# .text section), .rodata, and .data with the address table.
KINDS = ("text", "rodata", "data")


def part_of(section, path):
    if section.startswith(".image.header") or section.startswith(".image.size_table"):
        return PARTS[0]
    if section.startswith(".image.payload"):
        return PARTS[9]
    if section.startswith(".got"):
        return PARTS[8]
    if "libfdt-image.a" in path:
        return PARTS[5]
    if "libgcc.a" in path:
        return PARTS[7]
    if "/boot/" in path:
        return PARTS[1] if path.endswith(".S.o") else PARTS[2]
    if "/lib/" in path:
        return PARTS[3]
    if "/xz/" in path:
        return PARTS[4]
    if "/efi/" in path:
        return PARTS[6]
    return PARTS[10]


def kind_of(section):
    if section.startswith(".rodata"):
        return KINDS[1]
    if section.startswith(".data") or section.startswith(".got"):
        return KINDS[2]
    return KINDS[0]


def read_map(path):
    """(part, kind, size) for each input section in the file, the fill, and
    (start, size) of each output section in the file.

    An input section's bytes are counted up to the address of the next entry
    (input section or fill) and the end of its output section: the map gives a
    merged string section its size before merging, and where all its strings
    were merged into an earlier section it still lists that size, at the
    address of whatever follows it."""
    with open(path) as f:
        lines = f.read().split("\n")
    start = lines.index("Linker script and memory map")
    entries = []  # (output, address, size, part, kind, or None for fill)
    bounds = {}  # output section -> (start, size)
    output, pending_name = None, None
    for line in lines[start:]:
        match = OUTPUT_SECTION.match(line)
        if match:
            output = match.group(1)
            bounds[output] = (int(match.group(2), 16), int(match.group(3), 16))
            pending_name = None
            continue
        if output not in FILE_SECTIONS:
            continue
        match = FILL.match(line)
        if match:
            entries.append((output, int(match.group(1), 16), int(match.group(2), 16), None, None))
            continue
        match = INPUT_SECTION.match(line)
        if match:
            name, address, size, origin = (match.group(1), int(match.group(2), 16),
                                           int(match.group(3), 16), match.group(4))
        else:
            match = INPUT_SECTION_NAME.match(line)
            if match:
                pending_name = match.group(1)
                continue
            match = INPUT_SECTION_REST.match(line)
            if not (match and pending_name):
                continue
            name, address, size, origin = (pending_name, int(match.group(1), 16),
                                           int(match.group(2), 16), match.group(3))
        pending_name = None
        entries.append((output, address, size, part_of(name, origin), kind_of(name)))
    entries = [entry for entry in entries if entry[2]]
    counted, fill = [], {}
    for index, (output, address, size, part, kind) in enumerate(entries):
        end = min(address + size, sum(bounds[output]))
        following = entries[index + 1] if index + 1 < len(entries) else None
        if following and following[0] == output and following[1] >= address:
            end = min(end, following[1])
        size = max(end - address, 0)
        if part is not None:
            counted.append((part, kind, size))
            continue
        where = ("header area up to the start code" if output == ".text" and address < TEXT_START
                 else "alignment inside .text" if output == ".text"
                 else "file alignment of .data (512 bytes)")
        fill[where] = fill.get(where, 0) + size
    return counted, fill, bounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("map")
    parser.add_argument("image")
    parser.add_argument("--goal", type=int)
    arguments = parser.parse_args()
    counted, fill, bounds = read_map(arguments.map)
    text_start, text_size = bounds[".text"]
    data_start, _ = bounds[".data"]
    fill["512-byte boundary of .data"] = data_start - (text_start + text_size)

    table = {part: dict.fromkeys(KINDS, 0) for part in PARTS}
    for part, kind, size in counted:
        table[part][kind] += size
    file_size = os.path.getsize(arguments.image)
    print(f"image size by part: {arguments.image}")
    print(f"{'part':38} {'text':>7} {'rodata':>7} {'data':>7} {'total':>7}")
    column_totals = dict.fromkeys(KINDS, 0)
    for part in PARTS:
        row = table[part]
        if part == PARTS[-1] and not any(row.values()):
            continue
        for kind in KINDS:
            column_totals[kind] += row[kind]
        print(f"{part:38} {row[KINDS[0]]:7} {row[KINDS[1]]:7} {row[KINDS[2]]:7} "
              f"{sum(row.values()):7}")
    print(f"{'sum of the parts':38} {column_totals[KINDS[0]]:7} {column_totals[KINDS[1]]:7} "
          f"{column_totals[KINDS[2]]:7} {sum(column_totals.values()):7}")
    for where, size in fill.items():
        if size:
            print(f"{'fill: ' + where:62} {size:7}")
    total = sum(column_totals.values()) + sum(fill.values())
    print(f"{'file':62} {file_size:7}")
    if total != file_size:
        sys.exit(f"the parts and fill add up to {total} bytes, not to the file's {file_size}")
    if arguments.goal:
        margin = arguments.goal - file_size
        print(f"goal {arguments.goal} bytes: {abs(margin)} bytes {'under' if margin >= 0 else 'over'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
