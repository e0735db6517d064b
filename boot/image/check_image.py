#!/usr/bin/python3
"""Refuses an image link that would need load-time relocation, and code that
reads the address table or uses BSS before the start code's fix-up.

usage: check_image.py IMAGE_ELF [EARLY_OBJECT ...]

Nothing relocates the image when it is loaded: neither the raw road nor the
firmware (the PE header has no relocation directory). The start code only adds
the load offset to the words of the address table (the GOT), and clears BSS,
in finish_setup_in_place. So, in the final link (kept with --emit-relocs):

- every absolute relocation in loaded memory must refer to an absolute symbol
  (a size or offset, not an address);
- no routine that can run before the fix-up may read the address table,
  except libfdt's reads of its stack guard, whose entry the start code points
  at the right place, and none may use a BSS word. Those routines are found
  by walking the code from the two entries up to finish_setup_in_place, the
  fix-up itself: from raw_boot_start (the start code, the RAM base check with
  libfdt and all that they call, the fatal halt and the console among them)
  and from uefi_image_entry (the whole EFI stub, and resume_from_efi_stub,
  which joins the fix-up). The walk follows every branch and call, every
  address taken relative to the program counter (a function pointer, an adr)
  and the fall-through into the next routine;
- the objects built as early code (the EFI stub, the RAM base check) have no
  BSS at all: their zero-initialised variables must be initialised data.
"""
import bisect
import sys

from elftools.elf.constants import SH_FLAGS
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

ABSOLUTE_TYPES = {
    2: "R_ARM_ABS32", 5: "R_ARM_ABS16", 6: "R_ARM_ABS12", 8: "R_ARM_ABS8",
    38: "R_ARM_TARGET1", 43: "R_ARM_MOVW_ABS_NC", 44: "R_ARM_MOVT_ABS",
    47: "R_ARM_THM_MOVW_ABS_NC", 48: "R_ARM_THM_MOVT_ABS", 55: "R_ARM_ABS32_NOI",
}
ADDRESS_TABLE_TYPES = {
    26: "R_ARM_GOT_BREL", 96: "R_ARM_GOT_PREL", 97: "R_ARM_GOT_BREL12",
    95: "R_ARM_GOT_ABS",
}
R_ARM_REL32 = 3
R_ARM_GOTOFF32 = 24
GUARD = "__stack_chk_guard"
ROOTS = ("raw_boot_start", "uefi_image_entry")
FIX_UP = "finish_setup_in_place"
LITERAL_USE_WINDOW = 16  # instructions between a literal load and the add that uses it


def sign_extend(value, bits):
    return value - (1 << bits) if value & (1 << (bits - 1)) else value


def rotated_immediate(word):
    rotate = (word >> 8 & 0xf) * 2
    value = word & 0xff
    return ((value >> rotate) | (value << (32 - rotate))) & 0xffffffff if rotate else value


def ends_control_flow(word):
    """True for an A32 instruction after which execution never reaches the next
    one: an unconditional branch, return or exception return, or a call (the
    last instruction of a routine is a call only when the callee never returns)."""
    condition = word >> 28
    if condition == 0xf:
        return (word & 0x0e000000) == 0x0a000000  # BLX to Thumb
    if condition != 0xe:
        return False
    if (word & 0x0e000000) == 0x0a000000:  # B, BL
        return True
    if (word & 0x0fffffd0) == 0x012fff10:  # BX, BLX register
        return True
    if word == 0xe160006e:  # ERET
        return True
    if (word & 0x0c000000) == 0 and (word >> 12 & 0xf) == 15:  # data processing into pc
        opcode = word >> 21 & 0xf
        return not (8 <= opcode <= 11)  # TST, TEQ, CMP, CMN write no register
    if (word & 0x0c50f000) == 0x0410f000:  # LDR pc
        return True
    return (word & 0x0e108000) == 0x08108000  # LDM with pc


class Image:
    def __init__(self, elf):
        self.symbols = elf.get_section_by_name(".symtab")
        text = elf.get_section_by_name(".text")
        self.text_start = text["sh_addr"]
        self.text = text.data()
        self.named = {}
        routines = {}
        self.mapping = []  # (address, "a" | "d" | "t"), sorted
        for symbol in self.symbols.iter_symbols():
            if not symbol.name or symbol["st_shndx"] == "SHN_UNDEF":
                continue
            self.named.setdefault(symbol.name, symbol["st_value"])
            address = symbol["st_value"]
            if symbol["st_shndx"] == "SHN_ABS" or not self.in_text(address):
                continue
            if symbol.name[0] == "$" and symbol.name[1:2] in ("a", "d", "t"):
                self.mapping.append((address, symbol.name[1]))
            elif symbol["st_info"]["type"] in ("STT_FUNC", "STT_OBJECT") and symbol["st_size"] > 0:
                routines.setdefault(address & ~1, (address & ~1, (address & ~1) + symbol["st_size"],
                                                   symbol.name))
        self.mapping.sort()
        self.mapping_addresses = [address for address, _ in self.mapping]
        self.routines = sorted(routines.values())
        self.routine_starts = [start for start, _, _ in self.routines]
        bss = elf.get_section_by_name(".bss")
        self.bss = (bss["sh_addr"], bss["sh_addr"] + bss["sh_size"]) if bss else (0, 0)
        self.got_origin = self.named.get("_GLOBAL_OFFSET_TABLE_", 0)
        self.relocations = {}  # place -> (type, symbol) in .text
        for section in elf.iter_sections():
            if isinstance(section, RelocationSection) and \
                    elf.get_section(section["sh_info"]).name == ".text":
                for relocation in section.iter_relocations():
                    symbol = self.symbols.get_symbol(relocation["r_info_sym"])
                    self.relocations[relocation["r_offset"]] = (relocation["r_info_type"], symbol)

    def in_text(self, address):
        return self.text_start <= address < self.text_start + len(self.text)

    def word(self, address):
        offset = address - self.text_start
        return int.from_bytes(self.text[offset:offset + 4], "little")

    def code_kind(self, address):
        index = bisect.bisect_right(self.mapping_addresses, address) - 1
        return self.mapping[index][1] if index >= 0 else "a"

    def routine_at(self, address):
        index = bisect.bisect_right(self.routine_starts, address) - 1
        if index >= 0 and self.routines[index][0] <= address < self.routines[index][1]:
            return self.routines[index]
        return None

    def object_at(self, address):
        """Name of the data symbol that holds address, for messages."""
        best = None
        for symbol in self.symbols.iter_symbols():
            if symbol["st_info"]["type"] == "STT_OBJECT" and \
                    symbol["st_value"] <= address < symbol["st_value"] + max(symbol["st_size"], 1):
                best = symbol.name
        return best or f"{address:#x}"

    def instructions(self, routine):
        """(address, word) of the A32 instructions of a routine; Thumb is reported."""
        start, end, name = routine
        for address in range(start, end, 4):
            kind = self.code_kind(address)
            if kind == "a":
                yield address, self.word(address)
            elif kind == "t":
                raise ValueError(f"{name} has Thumb code, which this check cannot follow")


class PreFixUpCheck:
    """Walks every routine that can run before the fix-up and collects errors."""

    def __init__(self, image):
        self.image = image
        self.errors = []
        self.reached = {}  # routine -> the routine it was first reached from (None: an entry)

    def run(self):
        fix_up = self.image.named.get(FIX_UP)
        pending = []
        for root in ROOTS:
            routine = self.image.routine_at(self.image.named.get(root, -1))
            if routine is None:
                self.errors.append(f"entry {root} not found")
                continue
            self.reached.setdefault(routine, None)
            pending.append(routine)
        while pending:
            routine = pending.pop()
            for target in self.references(routine):
                reached = self.image.routine_at(target)
                if reached is None or reached in self.reached or reached[0] == fix_up:
                    continue
                self.reached[reached] = routine
                pending.append(reached)
        return self.errors

    def path_to(self, routine):
        """The routine and the chain of callers through which the walk reached it."""
        names = []
        while routine is not None:
            names.append(routine[2])
            routine = self.reached.get(routine)
        return " <- ".join(names)

    def error(self, routine, message):
        self.errors.append(f"{message}, in {self.path_to(routine)}: before the fix-up")

    def references(self, routine):
        """Targets of a routine's branches, PC-relative addresses and fall-through;
        records its reads of the address table and uses of BSS on the way."""
        image = self.image
        start, end, name = routine
        try:
            instructions = list(image.instructions(routine))
        except ValueError as problem:
            self.errors.append(str(problem))
            return []
        targets = []
        for place in range(start, end, 4):
            kind, symbol = image.relocations.get(place, (None, None))
            if kind in ADDRESS_TABLE_TYPES and symbol.name != GUARD:
                self.error(routine, f"{ADDRESS_TABLE_TYPES[kind]} at {place:#x} to "
                                    f"{symbol.name or 'a local'}: reads the address table")
            if kind == R_ARM_GOTOFF32:
                self.check_data(routine, image.got_origin + image.word(place), place)
        for index, (address, word) in enumerate(instructions):
            condition = word >> 28
            if (word & 0x0e000000) == 0x0a000000:  # B, BL, BLX immediate
                offset = sign_extend(word & 0xffffff, 24) * 4
                if condition == 0xf:
                    self.errors.append(f"{name} calls Thumb code at {address:#x}")
                    continue
                targets.append(address + 8 + offset)
            elif condition != 0xf and (word & 0x0fff0000) == 0x028f0000:  # ADR (ADD rd, pc, #)
                targets.append(address + 8 + rotated_immediate(word))
            elif condition != 0xf and (word & 0x0fff0000) == 0x024f0000:  # ADR (SUB rd, pc, #)
                targets.append(address + 8 - rotated_immediate(word))
            elif condition != 0xf and (word & 0x0f7f0000) == 0x051f0000:  # LDR rt, [pc, #]
                literal = address + 8 + (word & 0xfff if word & 0x800000 else -(word & 0xfff))
                target = self.literal_target(routine, instructions[index + 1:], word >> 12 & 0xf,
                                             literal)
                if target is not None:
                    targets.append(target)
        if instructions and not ends_control_flow(instructions[-1][1]) and instructions[-1][0] == end - 4:
            targets.append(end)  # falls through into the next routine
        return targets

    def literal_target(self, routine, following, register, literal):
        """Address that a PC-relative literal stands for: the literal holds
        target - (pc of the instruction that adds it to pc)."""
        image = self.image
        if not image.in_text(literal):
            return None
        kind, symbol = image.relocations.get(literal, (None, None))
        if kind != R_ARM_REL32:
            return None
        value = image.word(literal)
        for address, word in following[:LITERAL_USE_WINDOW]:
            adds_pc = (word & 0x0fef0fff) == (0x008f0000 | register) or \
                (word & 0x0fef0fff) == (0x0080000f | register << 16)
            loads_at_pc = (word & 0x0fff0fff) == (0x079f0000 | register)
            if adds_pc or loads_at_pc:
                target = (address + 8 + value) & 0xffffffff
                self.check_data(routine, target, literal, symbol)
                return target
        self.error(routine, f"PC-relative literal at {literal:#x} to {symbol.name or 'a local'} "
                            "not followed to its use: cannot tell what it reaches")
        return None

    def check_data(self, routine, target, place, symbol=None):
        image = self.image
        if not image.bss[0] <= target < image.bss[1]:
            return
        # A layout bound defined by the linker script (bss_start, ...) is an
        # address, not a BSS word.
        if symbol is not None and symbol["st_info"]["type"] == "STT_NOTYPE" and symbol.name \
                and not symbol.name.startswith("."):
            return
        self.error(routine, f"reference at {place:#x} to {image.object_at(target)}: uses a BSS word")


def check_relocations(elf, errors):
    symbols = elf.get_section_by_name(".symtab")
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
            name = symbol.name or f"section {symbol['st_shndx']}"
            if kind in ABSOLUTE_TYPES and symbol["st_shndx"] != "SHN_ABS":
                errors.append(f"{ABSOLUTE_TYPES[kind]} at {relocation['r_offset']:#x} to {name}: "
                              "an address that would need relocation")


def check_early_object(path, errors):
    """Early code runs before BSS is cleared: it may have no BSS of its own."""
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        for section in elf.iter_sections():
            if section["sh_type"] == "SHT_NOBITS" and section["sh_flags"] & SH_FLAGS.SHF_ALLOC \
                    and section["sh_size"] > 0:
                errors.append(f"{path}: {section.name} ({section['sh_size']} bytes): early code "
                              "has no BSS; give zero-initialised variables initialised data")
        symbols = elf.get_section_by_name(".symtab")
        for symbol in symbols.iter_symbols() if symbols else []:
            if symbol["st_shndx"] == "SHN_COMMON":
                errors.append(f"{path}: common symbol {symbol.name}: early code has no BSS")


def main(arguments):
    path, early_objects = arguments[0], arguments[1:]
    errors = []
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        check_relocations(elf, errors)
        errors += PreFixUpCheck(Image(elf)).run()
    for early in early_objects:
        check_early_object(early, errors)
    for error in errors:
        print(f"{path}: {error}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
