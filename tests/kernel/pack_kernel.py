#!/usr/bin/env python3
"""Finishes a test kernel binary: appends generated padding up to the wanted
size, then patches in the total size and the CRC-32 digest that the kernel
checks at run time (tests/kernel/digest.cpp).

usage: pack_kernel.py LINKED.bin SYMBOLS.txt SIZE OUT.bin
SYMBOLS.txt is `nm` output of the linked ELF; SIZE 0 means no padding."""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import padding  # noqa: E402


def read_symbols(path):
    symbols = {}
    with open(path) as listing:
        for line in listing:
            fields = line.split()
            if len(fields) == 3:
                symbols[fields[2]] = int(fields[0], 16)
    return symbols


def main():
    linked_path, symbols_path, size_text, out_path = sys.argv[1:5]
    linked = bytearray(open(linked_path, "rb").read())
    symbols = read_symbols(symbols_path)
    linked_end = symbols["kernel_linked_end"]
    if len(linked) != linked_end:
        sys.exit(f"{linked_path}: {len(linked)} bytes, kernel_linked_end says {linked_end}")
    size = int(size_text, 0)
    extra = padding.generate(size - len(linked)) if size > len(linked) else b""
    kernel = linked + extra
    digest_at = symbols["kernel_digest"]
    struct.pack_into("<I", kernel, symbols["kernel_total_size"], len(kernel))
    crc = zlib.crc32(bytes(kernel[:digest_at]))
    crc = zlib.crc32(bytes(kernel[linked_end:]), crc)
    struct.pack_into("<I", kernel, digest_at, crc)
    with open(out_path + ".tmp", "wb") as out:
        out.write(kernel)
    os.replace(out_path + ".tmp", out_path)


if __name__ == "__main__":
    main()
