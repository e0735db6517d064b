#!/usr/bin/python3
"""Gives each function of a relocatable ARM object a .text section of its own,
so that the image link's --gc-sections can drop the functions that nothing
calls (Debian's libfdt was not built with -ffunction-sections: without this,
every object that the image needs brings all its functions along).

usage: split_functions.py INPUT.o OUTPUT.o

The split is checked by linking the input and the output alone, every
section kept in its order and every undefined symbol at the same made-up
address: the two links must give the same bytes.

The bytes of every function stay as they are, with two exceptions that keep
their meaning when the functions no longer lie side by side:

- a call or branch from one function into another that the assembler
  resolved itself (to a static function, so without a relocation) gets the
  relocation that a call between sections has, against the target function's
  symbol, with the instruction's offset field holding the addend;
- nothing else may reach across functions without a relocation: an address
  formed relative to the PC (adr, or a literal added to the PC) that lands in
  another function, a literal load from outside the function, a 16-bit Thumb
  branch out of it, or a relocation against the .text section symbol make the
  split fail.

Every function must start on a 4-byte boundary (the PC-relative literal loads
of Thumb code depend on the function's place modulo 4), and its section keeps
that alignment. A function's section runs up to the next function's start, so
it keeps its literal pool and its padding.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot", "image"))
from arm_instructions import (R_ARM_THM_JUMP19, MappedCode, decode_branch,  # noqa: E402
                              literal_load, literal_use_pc, pc_relative_address)

SHT_SYMTAB, SHT_STRTAB, SHT_REL, SHT_RELA = 2, 3, 9, 4
STT_FUNC, STT_SECTION = 2, 3


class SplitError(Exception):
    pass


class Section:
    def __init__(self, header, data, name):
        (self.name_offset, self.type, self.flags, self.address, self.offset, self.size,
         self.link, self.info, self.alignment, self.entry_size) = header
        self.data = data
        self.name = name


def read_object(blob):
    if blob[:4] != b"\x7fELF" or blob[4] != 1 or blob[5] != 1:
        raise SplitError("not a little-endian 32-bit ELF file")
    (_, _, _, _, _, section_offset, _, _, _, _, entry_size, count, names_index) = \
        struct.unpack_from("<HHIIIIIHHHHHH", blob, 16)
    headers = [struct.unpack_from("<10I", blob, section_offset + index * entry_size)
               for index in range(count)]
    name_header = headers[names_index]
    names = blob[name_header[4]:name_header[4] + name_header[5]]
    sections = []
    for header in headers:
        data = b"" if header[1] == 8 else blob[header[4]:header[4] + header[5]]  # NOBITS
        name = names[header[0]:names.index(b"\0", header[0])].decode()
        sections.append(Section(header, data, name))
    return sections, names_index


def c_string(table, offset):
    return table[offset:table.index(b"\0", offset)].decode()


def with_addend(state, code, kind, addend):
    """The branch instruction with its offset field set to addend (REL)."""
    if state == "a":
        return (code & 0xff000000) | ((addend >> 2) & 0xffffff)
    value = addend & 0x1ffffff
    sign = value >> 24 & 1
    first, second = code >> 16, code & 0xffff
    if kind == R_ARM_THM_JUMP19:
        value = addend & 0x1fffff
        sign = value >> 20 & 1
        j2, j1 = value >> 19 & 1, value >> 18 & 1
        first = (first & 0xfbc0) | sign << 10 | (value >> 12 & 0x3f)
        second = (second & 0xd000) | j1 << 13 | j2 << 11 | (value >> 1 & 0x7ff)
        return first << 16 | second
    i1, i2 = value >> 23 & 1, value >> 22 & 1
    j1, j2 = 1 - (i1 ^ sign), 1 - (i2 ^ sign)
    first = (first & 0xf800) | sign << 10 | (value >> 12 & 0x3ff)
    second = (second & 0xd000) | j1 << 13 | j2 << 11 | (value >> 1 & 0x7ff)
    return first << 16 | second


def split(blob):
    sections, names_index = read_object(blob)
    text_index = next(index for index, section in enumerate(sections) if section.name == ".text")
    text = sections[text_index]
    symtab_index = next(index for index, section in enumerate(sections) if section.type == SHT_SYMTAB)
    symtab = sections[symtab_index]
    strings = sections[symtab.link].data
    symbols = [list(struct.unpack_from("<IIIBBH", symtab.data, offset))
               for offset in range(0, len(symtab.data), 16)]
    relocation_indices = [index for index, section in enumerate(sections)
                          if section.type in (SHT_REL, SHT_RELA) and section.info == text_index]
    if any(sections[index].type == SHT_RELA for index in relocation_indices) or \
            len(relocation_indices) > 1:
        raise SplitError("expected one REL section for .text")
    relocations = []
    if relocation_indices:
        data = sections[relocation_indices[0]].data
        relocations = [list(struct.unpack_from("<II", data, offset)) for offset in range(0, len(data), 8)]

    functions = sorted((value & ~1, name_offset) for name_offset, value, size, info, _, shndx in symbols
                       if shndx == text_index and info & 0xf == STT_FUNC and size > 0)
    starts = [start for start, _ in functions]
    if not starts or starts[0] != 0 or len(set(starts)) != len(starts):
        raise SplitError(".text does not consist of functions side by side from offset 0")
    for start, name_offset in functions:
        if start % 4:
            raise SplitError(f"{c_string(strings, name_offset)} starts at {start:#x}, not on 4 bytes")
    bounds = list(zip(starts, starts[1:] + [len(text.data)]))

    def function_at(offset):
        for index, (start, end) in enumerate(bounds):
            if start <= offset < end:
                return index
        raise SplitError(f"offset {offset:#x} outside every function")

    mapping = [(value, c_string(strings, name_offset)[1])
               for name_offset, value, size, info, _, shndx in symbols
               if shndx == text_index and c_string(strings, name_offset)[:2] in ("$a", "$t", "$d")]
    code = MappedCode(text.data, 0, mapping)
    section_symbol = next((index for index, symbol in enumerate(symbols)
                           if symbol[5] == text_index and symbol[3] & 0xf == STT_SECTION), None)
    relocated = {offset for offset, _ in relocations}
    for offset, info in relocations:
        if section_symbol is not None and info >> 8 == section_symbol:
            raise SplitError(f"relocation at {offset:#x} against the .text section symbol")

    patched = bytearray(text.data)
    symbol_of_function = {}
    for index, symbol in enumerate(symbols):
        if symbol[5] == text_index and symbol[3] & 0xf == STT_FUNC and symbol[2] > 0:
            symbol_of_function[function_at(symbol[1] & ~1)] = index

    # References into other functions that the assembler resolved: branches
    # that a relocation can carry, and the rest, which keep the functions that
    # they join (and those between them) in one section.
    branches, joined = [], []
    for number, (start, end) in enumerate(bounds):
        instructions = list(code.instructions(start, end))
        for position, (offset, state, size, word) in enumerate(instructions):
            targets = []
            branch = decode_branch(offset, state, size, word)
            if branch is not None and not start <= branch.target < end and offset not in relocated:
                if branch.relocation is None or code.kind(bounds[function_at(branch.target)][0]) != \
                        code.kind(branch.target):
                    targets.append(branch.target)
                else:
                    branches.append((number, offset, state, word, branch.target, branch.relocation))
            targets.append(pc_relative_address(offset, state, size, word))
            load = literal_load(offset, state, size, word)
            if load is not None:
                register, literal = load
                targets.append(literal)
                if start <= literal < end and literal not in relocated:
                    pc = literal_use_pc(instructions[position + 1:], register)
                    if pc is not None:
                        targets.append(((pc + code.word(literal)) & 0xffffffff) & ~1)
            for target in targets:
                if target is not None and not start <= target < end:
                    joined.append(sorted((number, function_at(target))))
    group_of = list(range(len(bounds)))
    for first, last in sorted(joined):
        for number in range(first, last + 1):
            group_of[number] = group_of[first]
    groups = sorted(set(group_of))
    group_bounds = {group: (bounds[group][0], bounds[max(n for n in range(len(bounds))
                                                          if group_of[n] == group)][1])
                    for group in groups}

    added = []
    for number, offset, state, word, target, kind in branches:
        target_function = function_at(target)
        if group_of[target_function] == group_of[number]:
            continue
        addend = (target - bounds[target_function][0]) - (8 if state == "a" else 4)
        new = with_addend(state, word, kind, addend)
        if state == "a":
            struct.pack_into("<I", patched, offset, new)
        else:
            struct.pack_into("<HH", patched, offset, new >> 16, new & 0xffff)
        added.append([offset, symbol_of_function[target_function] << 8 | kind])
    relocations += added
    bounds = [group_bounds[group] for group in groups]
    symbol_of_function = {position: symbol_of_function[group] for position, group in enumerate(groups)}

    # Each section starts with a mapping symbol of its own: in .text, the
    # state at a function's start may have been set by one before it. The new
    # symbols are local, so they go before the first global one.
    string_section = sections[symtab.link]
    marked = {value for value, _ in mapping}
    new_mapping = []
    for start, _ in bounds:
        if start not in marked:
            name = f"${code.kind(start)}".encode() + b"\0"
            position = string_section.data.find(b"\0" + name)
            if position < 0:
                position = len(string_section.data) - 1
                string_section.data += name
            new_mapping.append([position + 1, start, 0, 0, 0, text_index])
    first_global = symtab.info
    shift = len(new_mapping)

    def moved(index):
        return index + shift if index >= first_global else index

    symbols[first_global:first_global] = new_mapping
    symtab.info += shift
    relocations = [[offset, moved(info >> 8) << 8 | info & 0xff] for offset, info in relocations]
    for section in sections:
        if section.type == SHT_REL and section.info != text_index:
            entries = [struct.unpack_from("<II", section.data, offset)
                       for offset in range(0, len(section.data), 8)]
            section.data = b"".join(struct.pack("<II", offset, moved(info >> 8) << 8 | info & 0xff)
                                    for offset, info in entries)
    strings = string_section.data

    # The new section list: each function's code and relocations in place of
    # .text and its REL section, then the other sections as they were.
    old_to_new = {}
    new_sections = [sections[0]]
    function_sections = []
    names = {}
    for number, (start, end) in enumerate(bounds):
        name = c_string(strings, symbols[moved(symbol_of_function[number])][0])
        names[number] = name
        function_sections.append(len(new_sections))
        new_sections.append(Section((0, text.type, text.flags, 0, 0, end - start, 0, 0, 4, 0),
                                    bytes(patched[start:end]), f".text.{name}"))
        own = sorted([offset - start, info] for offset, info in relocations if start <= offset < end)
        if own:
            new_sections.append(Section((0, SHT_REL, 0x40, 0, 0, 8 * len(own), symtab_index,
                                         function_sections[-1], 4, 8),
                                        b"".join(struct.pack("<II", *entry) for entry in own),
                                        f".rel.text.{name}"))
    for index, section in enumerate(sections):
        if index in (0, text_index) or index in relocation_indices:
            continue
        old_to_new[index] = len(new_sections)
        new_sections.append(section)
    for index, new_index in old_to_new.items():
        section = new_sections[new_index]
        if section.type == SHT_SYMTAB:
            section.link = old_to_new[section.link]
        elif section.type == SHT_REL:
            section.link, section.info = old_to_new[section.link], old_to_new[section.info]
    for section in new_sections[1:]:
        if section.name.startswith(".rel.text."):
            section.link = old_to_new[symtab_index]
    for symbol in symbols:
        if symbol[5] == text_index:
            place = min(symbol[1] & ~1, len(text.data) - 1)
            number = function_at(place) if symbol[3] & 0xf != STT_SECTION else 0
            symbol[1] -= bounds[number][0]
            symbol[5] = function_sections[number]
        elif 0 < symbol[5] < 0xff00:
            symbol[5] = old_to_new[symbol[5]]
    new_symtab = new_sections[old_to_new[symtab_index]]
    new_symtab.data = b"".join(struct.pack("<IIIBBH", *symbol) for symbol in symbols)
    return write_object(blob, new_sections, old_to_new[names_index])


def write_object(blob, sections, names_index):
    names = bytearray(b"\0")
    for section in sections[1:]:
        section.name_offset = len(names)
        names += section.name.encode() + b"\0"
    sections[names_index].data = bytes(names)
    output = bytearray(blob[:52])
    for section in sections[1:]:
        section.size = len(section.data) if section.type != 8 else section.size
        if section.type == 8:
            section.offset = len(output)
            continue
        alignment = max(section.alignment, 1)
        output += b"\0" * (-len(output) % alignment)
        section.offset = len(output)
        output += section.data
    output += b"\0" * (-len(output) % 4)
    header_offset = len(output)
    for section in sections:
        if section is sections[0]:
            output += b"\0" * 40
            continue
        output += struct.pack("<10I", section.name_offset, section.type, section.flags, section.address,
                              section.offset, section.size, section.link, section.info,
                              section.alignment, section.entry_size)
    struct.pack_into("<I", output, 32, header_offset)
    struct.pack_into("<HHH", output, 46, 40, len(sections), names_index)
    return bytes(output)


VERIFY_SCRIPT = """
SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.got .got.*) }
  .bss : { *(.bss .bss.*) }
}
"""


def linked_bytes(path, undefined, directory):
    script = os.path.join(directory, "verify.ld")
    with open(script, "w") as stream:
        stream.write(VERIFY_SCRIPT)
    elf, binary = path + ".elf", path + ".bin"
    definitions = [f"--defsym={name}={0x100 + 0x10 * index:#x}" for index, name in enumerate(undefined)]
    subprocess.run(["arm-none-eabi-ld", "-T", script, "--no-warn-mismatch", "-e", "0", *definitions,
                    "-o", elf, path], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, binary], check=True)
    with open(binary, "rb") as stream:
        return stream.read()


def verify(source, target):
    """The split object links to the same bytes as the original."""
    listing = subprocess.run(["arm-none-eabi-nm", "-u", source], check=True, capture_output=True,
                             text=True).stdout
    undefined = sorted(line.split()[-1] for line in listing.splitlines()
                       if line.split()[-1] != "_GLOBAL_OFFSET_TABLE_")
    with tempfile.TemporaryDirectory() as directory:
        copies = []
        for name, path in (("original.o", source), ("split.o", target)):
            copy = os.path.join(directory, name)
            shutil.copyfile(path, copy)
            copies.append(linked_bytes(copy, undefined, directory))
    if copies[0] != copies[1]:
        raise SplitError("the split object does not link to the original's bytes")


def main(arguments):
    source, target = arguments
    with open(source, "rb") as stream:
        blob = stream.read()
    try:
        result = split(blob)
        with open(target, "wb") as stream:
            stream.write(result)
        verify(source, target)
    except SplitError as problem:
        if os.path.exists(target):
            os.remove(target)
        print(f"{source}: cannot split by function: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
