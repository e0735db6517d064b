#!/usr/bin/env python3
"""Makes a variant of a built image for the UEFI tests.

usage: patch_image.py IMAGE OUT too-large
  too-large  the unpacked-size word says one byte more than the kernel region
             holds above the kernel address (32 MiB - 0x5000)
"""
import subprocess
import sys

KERNEL_ROOM = 0x2000000 - 0x5000


def symbol(elf, name):
    listing = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True,
                             text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == name:
            return int(fields[0], 16)
    raise KeyError(name)


def main(image, out, kind):
    data = bytearray(open(image, "rb").read())
    if kind != "too-large":
        raise SystemExit(f"unknown variant {kind}")
    at = symbol(image + ".d/image.elf", "unpacked_size_word")
    data[at:at + 4] = (KERNEL_ROOM + 1).to_bytes(4, "little")
    open(out, "wb").write(data)


if __name__ == "__main__":
    main(*sys.argv[1:])
