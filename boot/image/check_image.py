#!/usr/bin/python3
"""Refuses an image link that would need load-time relocation.

Nothing relocates the image when it is loaded: neither the raw road nor the
firmware (the PE header has no relocation directory). The start code only adds
the load offset to the words of the address table. So, in the final link
(kept with --emit-relocs), every absolute relocation in loaded memory must
refer to an absolute symbol (a size or offset, not an address), and code that
runs before the fix-up must not read the address table, except libfdt for its
stack guard, whose entry the start code points at the right place.
"""
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection
from elftools.elf.constants import SH_FLAGS

ABSOLUTE_TYPES = {
    2: "R_ARM_ABS32", 5: "R_ARM_ABS16", 6: "R_ARM_ABS12", 8: "R_ARM_ABS8",
    38: "R_ARM_TARGET1", 43: "R_ARM_MOVW_ABS_NC", 44: "R_ARM_MOVT_ABS",
    47: "R_ARM_THM_MOVW_ABS_NC", 48: "R_ARM_THM_MOVT_ABS", 55: "R_ARM_ABS32_NOI",
}
ADDRESS_TABLE_TYPES = {
    26: "R_ARM_GOT_BREL", 96: "R_ARM_GOT_PREL", 97: "R_ARM_GOT_BREL12",
    95: "R_ARM_GOT_ABS",
}
GUARD = "__stack_chk_guard"


def main(path):
    errors = []
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        symbols = elf.get_section_by_name(".symtab")
        named = {s.name: s["st_value"] for s in symbols.iter_symbols() if s.name}
        early = (named["early_code_start"], named["early_code_end"])
        for section in elf.iter_sections():
            if section["sh_type"] in ("SHT_DYNAMIC", "SHT_DYNSYM") or section.name.startswith(".rel.dyn"):
                errors.append(f"dynamic linking section {section.name}")
            if not isinstance(section, RelocationSection):
                continue
            target = elf.get_section(section["sh_info"])
            if not target["sh_flags"] & SH_FLAGS.SHF_ALLOC:
                continue
            for relocation in section.iter_relocations():
                kind = relocation["r_info_type"]
                symbol = symbols.get_symbol(relocation["r_info_sym"])
                where = relocation["r_offset"]
                name = symbol.name or f"section {symbol['st_shndx']}"
                if kind in ABSOLUTE_TYPES and symbol["st_shndx"] != "SHN_ABS":
                    errors.append(f"{ABSOLUTE_TYPES[kind]} at {where:#x} to {name}: "
                                  "an address that would need relocation")
                if kind in ADDRESS_TABLE_TYPES and early[0] <= where < early[1] and name != GUARD:
                    errors.append(f"{ADDRESS_TABLE_TYPES[kind]} at {where:#x} to {name}: "
                                  "code that runs before the fix-up reads the address table")
    for error in errors:
        print(f"{path}: {error}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
