#!/usr/bin/env python3
"""Copies a boot image with one byte of its .xz stream flipped, for the
corrupt-payload cases: in the middle of the compressed data (`middle`) or in
the stream header's magic bytes (`magic`).

usage: corrupt_image.py IMAGE OUT middle|magic"""

import os
import subprocess
import sys


def main():
    image, out, where = sys.argv[1:4]
    symbols = {}
    listing = subprocess.run(["arm-none-eabi-nm", image + ".d/image.elf"], check=True,
                             capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    data = bytearray(open(image, "rb").read())
    start, end = symbols["compressed_image_start"], symbols["unpacked_size_word"]
    offset = (start + end) // 2 if where == "middle" else start + 1
    data[offset] ^= 0x55
    with open(out + ".tmp", "wb") as copy:
        copy.write(data)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
