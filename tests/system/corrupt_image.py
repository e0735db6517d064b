#!/usr/bin/env python3
"""Copies a boot image with one change, found through its link's symbols:
one byte of its .xz stream flipped, in the middle of the compressed data
(`middle`) or in the stream header's magic bytes (`magic`), for the
corrupt-payload cases; the file cut short, in the middle of the compressed
kernel (`cut-in-kernel`) or inside the address table, the kernel whole
(`cut-in-data`), as a boot loader that loads less than the file leaves it; or
the unpacked-size word one byte more than the kernel region of the UEFI road
holds above the kernel address, 32 MiB - 0x5000 (`too-large`, for tests/uefi).

usage: corrupt_image.py IMAGE OUT middle|magic|cut-in-kernel|cut-in-data|too-large"""

import os
import subprocess
import sys

KERNEL_ROOM = 0x2000000 - 0x5000


def main():
    image, out, where = sys.argv[1:4]
    if where not in ("middle", "magic", "cut-in-kernel", "cut-in-data", "too-large"):
        sys.exit(f"unknown change {where}")
    symbols = {}
    listing = subprocess.run(["arm-none-eabi-nm", image + ".d/image.elf"], check=True,
                             capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    data = bytearray(open(image, "rb").read())
    start, end = symbols["compressed_image_start"], symbols["unpacked_size_word"]
    if where == "too-large":
        data[end:end + 4] = (KERNEL_ROOM + 1).to_bytes(4, "little")
    elif where == "cut-in-kernel":
        del data[(start + end) // 2:]
    elif where == "cut-in-data":
        del data[symbols["address_table_start"] + 16:]
    else:
        offset = (start + end) // 2 if where == "middle" else start + 1
        data[offset] ^= 0x55
    with open(out + ".tmp", "wb") as copy:
        copy.write(data)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
