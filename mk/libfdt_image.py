#!/usr/bin/python3
"""The libfdt that the image links: Debian's armel objects, except that the
objects that only the EFI stub uses come from Debian's armhf build (Thumb-2
for ARMv7, about half the size), and every object with a .text section per
function (mk/split_functions.py), so that the link drops what nothing calls.

usage: libfdt_image.py ARMEL_LIBFDT_A ARMHF_LIBFDT_A OUTPUT_A

The RAM base check of the raw road runs on ARMv5TE cores and keeps the armel
objects (fdt.o, fdt_ro.o); the objects in EFI_ONLY are reached only from the
EFI stub, which runs only under UEFI, so only on ARMv7 (the image's link check
refuses Thumb code on the raw road). Mixing the two builds is sound because:

- the armhf build's hard-float ABI differs from the soft-float one only in how
  floating-point arguments and results are passed, and libfdt has none: every
  argument is an integer or a pointer. Each armhf object is checked to contain
  no floating-point or vector instruction, and to agree with the image on the
  size of enums and of wchar_t; its attribute section, whose "VFP registers"
  tag would make the linker refuse the mix, is then left out;
- each armhf object defines exactly the global symbols of the armel object of
  the same name, which it replaces whole, so no symbol is defined twice;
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import split_functions  # noqa: E402

EFI_ONLY = ("fdt_rw.o", "fdt_sw.o", "fdt_wip.o", "fdt_empty_tree.o")
REQUIRED_ATTRIBUTES = {
    "Tag_THUMB_ISA_use": "Thumb-2",
    "Tag_ABI_enum_size": "int",
    "Tag_ABI_PCS_wchar_t": "4",
}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def members(archive):
    return run("arm-none-eabi-ar", "t", archive).split()


def extract(archive, directory, names):
    os.makedirs(directory)
    subprocess.run(["arm-none-eabi-ar", "x", os.path.abspath(archive), *names], cwd=directory,
                   check=True)
    return [os.path.join(directory, name) for name in names]


def is_floating_point(line):
    """True for a disassembled VFP or Advanced SIMD instruction (objdump
    writes them all with their unified mnemonics, which begin with "v")."""
    fields = line.split("\t")
    return len(fields) > 2 and re.match(r"^\s*[0-9a-f]+:$", fields[0]) is not None and \
        fields[2].startswith("v")


def defined_globals(path):
    symbols = set()
    for line in run("arm-none-eabi-nm", "--defined-only", "-g", path).splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols.add(fields[2])
    return symbols


def armhf_problems(path, armel_path):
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
    armel, armhf, output = arguments
    with tempfile.TemporaryDirectory() as directory:
        armel_objects = extract(armel, os.path.join(directory, "armel"), members(armel))
        armhf_objects = extract(armhf, os.path.join(directory, "armhf"), list(EFI_ONLY))
        failed = False
        for armhf_object in armhf_objects:
            armel_object = os.path.join(directory, "armel", os.path.basename(armhf_object))
            for problem in armhf_problems(armhf_object, armel_object):
                print(f"{armhf}({os.path.basename(armhf_object)}): {problem}", file=sys.stderr)
                failed = True
        chosen = [path for path in armel_objects if os.path.basename(path) not in EFI_ONLY]
        split_objects = []
        for path in chosen + armhf_objects:
            split = os.path.join(directory, "split", os.path.basename(path))
            os.makedirs(os.path.dirname(split), exist_ok=True)
            if split_functions.main([path, split]) != 0:
                failed = True
            elif path in armhf_objects:
                run("arm-none-eabi-objcopy", "--remove-section=.ARM.attributes", split)
            split_objects.append(split)
        if failed:
            return 1
        if os.path.exists(output):
            os.remove(output)
        run("arm-none-eabi-ar", "rcsD", output, *split_objects)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
