#!/usr/bin/python3
"""Refuses a linked test program (the test kernel or the test loader) that
has address-table entries: nothing relocates these programs, so a .got word
would keep its link-time address wherever the program runs. The linker's
three reserved words (12 bytes) carry no address that the code reads.

usage: check_address_table.py ELF
"""
import sys

from elftools.elf.elffile import ELFFile

RESERVED_BYTES = 12
ADDRESS_TABLE_SECTIONS = (".got", ".got.plt")


def address_table_bytes(path):
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        return sum(elf.get_section_by_name(name)["sh_size"]
                   for name in ADDRESS_TABLE_SECTIONS if elf.get_section_by_name(name))


def main(path):
    size = address_table_bytes(path)
    if size > RESERVED_BYTES:
        print(f"error: {path} uses address-table entries "
              f"({size} bytes of .got, {RESERVED_BYTES} reserved)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
