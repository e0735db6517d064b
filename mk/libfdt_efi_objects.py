#!/usr/bin/python3
"""The libfdt objects that only the EFI stub uses, taken from Debian's armhf
libfdt (Thumb-2 for ARMv7, about half the size of the armel build), as an
archive that the image links before the armel libfdt.

usage: libfdt_efi_objects.py ARMHF_LIBFDT_A ARMEL_LIBFDT_A OUTPUT_A

The RAM base check of the raw road runs on ARMv5TE cores and keeps the armel
objects (fdt.o, fdt_ro.o); the objects below are reached only from the EFI
stub, which runs only under UEFI, so only on ARMv7. Mixing the two builds is
sound because:

- the armhf build's hard-float ABI differs from the soft-float one only in how
  floating-point arguments and results are passed, and libfdt has none: every
  argument is an integer or a pointer. Each object is checked to contain no
  floating-point or vector instruction, and to agree with the image on the
  size of enums and of wchar_t; its attribute section, whose "VFP registers"
  tag would make the linker refuse the mix, is then left out;
- each object defines exactly the global symbols of the armel object of the
  same name, so it replaces that object whole and no symbol is defined twice;
- calls between its Thumb-2 code and the ARM code of the rest (the string
  helpers, the armel fdt.o and fdt_ro.o) are BL/BLX that the linker resolves,
  and the image's link check walks it like the rest of the early code (its
  stack-guard reads through the address table are the armel objects' too).
"""
import os
import re
import subprocess
import sys
import tempfile

MEMBERS = ("fdt_rw.o", "fdt_sw.o", "fdt_wip.o", "fdt_empty_tree.o")
REQUIRED_ATTRIBUTES = {
    "Tag_THUMB_ISA_use": "Thumb-2",
    "Tag_ABI_enum_size": "int",
    "Tag_ABI_PCS_wchar_t": "4",
}


def is_floating_point(line):
    """True for a disassembled VFP or Advanced SIMD instruction (objdump
    writes them all with their unified mnemonics, which begin with "v")."""
    fields = line.split("\t")
    return len(fields) > 2 and re.match(r"^\s*[0-9a-f]+:$", fields[0]) is not None and \
        fields[2].startswith("v")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def extract(archive, directory):
    os.makedirs(directory)
    subprocess.run(["arm-none-eabi-ar", "x", os.path.abspath(archive), *MEMBERS], cwd=directory,
                   check=True)
    return [os.path.join(directory, member) for member in MEMBERS]


def defined_globals(path):
    symbols = set()
    for line in run("arm-none-eabi-nm", "--defined-only", "-g", path).splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols.add(fields[2])
    return symbols


def problems_of(path, armel_path):
    problems = []
    attributes = dict(re.findall(r"^\s*(Tag_\w+): (.*)$", run("arm-none-eabi-readelf", "-A", path),
                                 re.MULTILINE))
    for tag, value in REQUIRED_ATTRIBUTES.items():
        if attributes.get(tag) != value:
            problems.append(f"{tag} is {attributes.get(tag)!r}, not {value!r}")
    for line in run("arm-none-eabi-objdump", "-d", path).splitlines():
        if is_floating_point(line):
            problems.append(f"floating-point instruction: {line.strip()}")
            break
    armhf_symbols, armel_symbols = defined_globals(path), defined_globals(armel_path)
    if armhf_symbols != armel_symbols:
        problems.append(f"defines {sorted(armhf_symbols ^ armel_symbols)} unlike the armel object")
    return problems


def main(arguments):
    armhf, armel, output = arguments
    with tempfile.TemporaryDirectory() as directory:
        armhf_objects = extract(armhf, os.path.join(directory, "armhf"))
        armel_objects = extract(armel, os.path.join(directory, "armel"))
        failed = False
        for armhf_object, armel_object in zip(armhf_objects, armel_objects):
            for problem in problems_of(armhf_object, armel_object):
                print(f"{armhf}({os.path.basename(armhf_object)}): {problem}", file=sys.stderr)
                failed = True
            run("arm-none-eabi-objcopy", "--remove-section=.ARM.attributes", armhf_object)
        if failed:
            return 1
        if os.path.exists(output):
            os.remove(output)
        run("arm-none-eabi-ar", "rcsD", output, *armhf_objects)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
