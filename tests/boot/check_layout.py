#!/usr/bin/python3
"""Checks a built boot image as its readers see it: the boot header that a
boot loader reads, the size table walked from header word 0x38, and the PE/COFF
headers as an independent reader (pefile) parses them. The memory that the
image claims beyond the file is checked against its link (ELF): BSS up to
bss_end, then the 4 KiB stack and the 64 KiB decompression heap.

usage: check_layout.py IMAGE KERNEL ELF
"""
import struct
import sys

import pefile
from elftools.elf.elffile import ELFFile

STACK_SIZE = 0x1000
HEAP_SIZE = 0x10000
# The headers take the first 512 bytes; the start code follows them. Both PE
# alignments are 512 bytes.
START_CODE = 0x200
ALIGNMENT = 0x200

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def word(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def decode_eor_immediate(instruction):
    """(rd, rn, value) of an A32 'EOR rd, rn, #imm' without condition or S, else None."""
    if instruction & 0xfff00000 != 0xe2200000:
        return None
    rotate = (instruction >> 8 & 0xf) * 2
    imm8 = instruction & 0xff
    value = ((imm8 >> rotate) | (imm8 << (32 - rotate))) & 0xffffffff if rotate else imm8
    return (instruction >> 12 & 0xf, instruction >> 16 & 0xf, value)


def check_boot_header(image, kernel_size):
    check(image[:2] == b"MZ", "MS-DOS signature")
    first, second = word(image, 0), word(image, 4)
    eor = decode_eor_immediate(first)
    check(first == second and eor is not None and eor[0] == eor[1],
          "the first two words are one exclusive-or of a register with itself, twice")
    for offset in range(0x08, 0x20, 4):
        check(word(image, offset) == 0xe1a00000, f"no-op at {offset:#x}")
    branch = word(image, 0x20)
    offset24 = branch & 0xffffff
    offset24 -= (1 << 24) if offset24 & 0x800000 else 0
    check(branch >> 24 == 0xea and 0x20 + 8 + 4 * offset24 == START_CODE,
          f"the branch at 0x20 reaches the start code at {START_CODE:#x}")
    check(word(image, 0x24) == 0x016f2818, "image magic")
    check(word(image, 0x28) == 0, "start address 0")
    check(word(image, 0x2c) == len(image), "end address = file size")
    check(word(image, len(image) - 4) == len(image), "the last word holds the file size (end marker)")
    check(image[0x30:0x34] == bytes([1, 2, 3, 4]), "byte-order word")
    check(word(image, 0x34) == 0x45454545, "table marker")
    check(word(image, 0x3c) == 0x40, "e_lfanew")

    table = word(image, 0x38)
    check(table % 4 == 0 and table + 28 <= len(image), "size table inside the file")
    entries = []
    while word(image, table) != 0:
        length = word(image, table)
        entries.append(image[table:table + 4 * length])
        table += 4 * length
    check(len(entries) == 1 and len(entries[0]) == 24, "one size-table entry of six words")
    entry = entries[0]
    check(entry[4:8] == b"VOXB", "size-table tag")
    size_offset = word(entry, 8)
    check(word(image, size_offset) == kernel_size, "the size word holds the kernel's size")
    check(word(entry, 16) == 0x8000 and word(entry, 20) == 0x10000, "kernel offset and heap size")
    return word(entry, 12)


def check_semihosting_calls(image):
    """Code from the start code up to the size table: the only semihosting
    call of an image without a console is the user-mode request to enter SVC."""
    code_end = word(image, 0x38)
    calls = [offset for offset in range(START_CODE, code_end, 4)
             if word(image, offset) & 0x0fffffff == 0x0f123456]
    check(len(calls) == 1, f"one semihosting call in the code, found at {[hex(c) for c in calls]}")


def run_time_end(elf_path, image):
    """The link address up to which the image uses memory at run time, from
    the link's own symbols: bss_end, then the stack and the heap."""
    with open(elf_path, "rb") as stream:
        symbols = ELFFile(stream).get_section_by_name(".symtab")
        named = {s.name: s["st_value"] for s in symbols.iter_symbols() if s.name}
    check(named.get("file_end") == len(image), "the ELF is this image's link (file_end = file size)")
    check(named.get("stack_top") == named["bss_end"] + STACK_SIZE, "stack_top = bss_end + 4 KiB")
    return named["bss_end"] + STACK_SIZE + HEAP_SIZE


def check_pe(image, memory_needed_end):
    pe = pefile.PE(data=bytes(image))
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    check(header.Machine == 0x1c2, "machine 32-bit ARM")
    check(header.NumberOfSections == 2, "two sections")
    check(header.Characteristics == 0x306, "characteristics")
    check(optional.Magic == 0x10b, "PE32")
    check(optional.Subsystem == 10, "EFI application")
    check((optional.MajorImageVersion, optional.MinorImageVersion) == (3, 0), "image version 3.0")
    check(optional.ImageBase == 0, "image base 0")
    check(optional.SectionAlignment == ALIGNMENT and optional.FileAlignment == ALIGNMENT,
          "alignments: SectionAlignment, below a page, equal to FileAlignment")
    check(optional.SizeOfHeaders == START_CODE, "headers take 512 bytes")
    headers_end = pe.sections[-1].get_file_offset() + pe.sections[-1].sizeof()
    check(optional.SizeOfHeaders == -(-headers_end // optional.FileAlignment) * optional.FileAlignment,
          "SizeOfHeaders: the headers rounded up to FileAlignment")
    check(optional.NumberOfRvaAndSizes == 6, "six data directories")
    check(all(d.VirtualAddress == 0 and d.Size == 0 for d in optional.DATA_DIRECTORY),
          "no imports, no relocations: every data directory empty")
    check(optional.SizeOfImage % optional.SectionAlignment == 0, "SizeOfImage aligned")
    check(len(image) % optional.FileAlignment == 0, "file size aligned")

    text, data = pe.sections
    check(text.Name.rstrip(b"\0") == b".text" and data.Name.rstrip(b"\0") == b".data", "names")
    check(text.Characteristics == 0x60000020 and data.Characteristics == 0xc0000040, "flags")
    check(text.VirtualAddress == START_CODE and text.PointerToRawData == START_CODE,
          f".text at {START_CODE:#x}")
    check(text.VirtualAddress + text.Misc_VirtualSize == data.VirtualAddress, ".text ends at .data")
    check(data.VirtualAddress % ALIGNMENT == 0 and data.PointerToRawData == data.VirtualAddress,
          ".data on a 512-byte boundary, at the same offset in the file")
    check(data.PointerToRawData + data.SizeOfRawData == len(image), ".data ends the file")
    check(optional.BaseOfCode == text.VirtualAddress and optional.BaseOfData == data.VirtualAddress,
          "bases")
    entry = optional.AddressOfEntryPoint
    check(text.VirtualAddress <= entry < data.VirtualAddress and entry % 4 == 0,
          "entry point inside .text, in ARM state")
    # The firmware must allocate BSS, stack and the whole decompression heap.
    memory_end = data.VirtualAddress + data.Misc_VirtualSize
    check(memory_end >= memory_needed_end,
          f".data in memory (to {memory_end:#x}) covers BSS, stack and heap (to {memory_needed_end:#x})")
    check(optional.SizeOfImage >= memory_end, "SizeOfImage covers .data in memory")
    check(not pe.get_warnings(), f"pefile warnings: {pe.get_warnings()}")


def main(image_path, kernel_path, elf_path):
    image = open(image_path, "rb").read()
    kernel_size = len(open(kernel_path, "rb").read())
    extra = check_boot_header(image, kernel_size)
    memory_needed_end = run_time_end(elf_path, image)
    # Boot loaders learn from the size table how much memory the image uses
    # beyond the file.
    check(len(image) + extra >= memory_needed_end,
          "size-table word 3 counts BSS, stack and heap beyond the file")
    check_semihosting_calls(image)
    check_pe(image, memory_needed_end)
    for failure in failures:
        print(f"{image_path}: FAILED: {failure}")
    print(f"{image_path}: layout {'failed' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
