#!/usr/bin/python3
"""Refuses an image link that would need load-time relocation, code that reads
the address table or uses BSS before the start code's fix-up, and code on the
raw road that an ARMv4 processor cannot run.

usage: check_image.py IMAGE_ELF [EARLY_OBJECT ...]

Nothing relocates the image when it is loaded: neither the raw road nor the
firmware (the PE header has no relocation directory). The start code only adds
the load offset to the words of the address table (the GOT), and clears BSS,
in finish_setup_in_place. So, in the final link (kept with --emit-relocs):

- every absolute relocation in loaded memory must refer to an absolute symbol
  (a size or offset, not an address);
- no routine that can run before the fix-up may read the address table, and
  none may use a BSS word. Those routines are found
  by walking the code from the two entries up to finish_setup_in_place, the
  fix-up itself: from raw_boot_start (the start code, the RAM base check with
  libfdt and all that they call, the fatal halt and the console among them)
  and from uefi_image_entry (the whole EFI stub, and resume_from_efi_stub,
  which joins the fix-up). The walk decodes ARM and Thumb-2 code alike (the
  ELF mapping symbols say which is which) and follows every branch and call,
  every address taken relative to the program counter (a function pointer, an
  adr) and the fall-through into the next routine. A branch or call that
  lands outside every routine, a call that does not change state where the
  target's state differs (or changes it where it does not), and an address
  formed in a way the walk cannot follow (movw/movt relative to the PC) are
  errors too;
- everything that the raw road reaches, from raw_boot_start to the kernel
  start (the start code, libfdt, the cache routines through the processor
  table, the unpacking driver, the decoder, reached also through the address
  table's function words), is ARM code that an ARMv4 processor runs: no
  Thumb code and no instruction that a later architecture added, except in
  the routines named in LATER_ARCHITECTURE_ROUTINES, which run only once the
  processor is known to have their instructions (in HYP mode, which only the
  virtualisation extensions have, or through the ARMv6 and ARMv7 rows of the
  processor table). The EFI stub's Thumb-2 runs only under UEFI, which on
  32-bit ARM requires ARMv7;
- the objects built as early code (the EFI stub, the RAM base check) have no
  BSS at all: their zero-initialised variables must be initialised data.
"""
import bisect
import sys

from elftools.elf.constants import SH_FLAGS
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

from arm_instructions import (MappedCode, decode_branch, literal_load, literal_use_pc,
                              newer_than_armv4, pc_relative_address)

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
# Addresses relative to the PC that are not formed by an adr or a literal.
UNFOLLOWED_TYPES = {
    45: "R_ARM_MOVW_PREL_NC", 46: "R_ARM_MOVT_PREL", 49: "R_ARM_THM_MOVW_PREL_NC",
    50: "R_ARM_THM_MOVT_PREL",
}
RAW_ENTRY = "raw_boot_start"
ROOTS = (RAW_ENTRY, "uefi_image_entry")
FIX_UP = "finish_setup_in_place"
# The raw road's routines that may use instructions newer than ARMv4, and why
# the processor has them when they run. The walk of the raw road does not go
# into them.
LATER_ARCHITECTURE_ROUTINES = {
    # Entered only in HYP mode (the virtualisation extensions: ARMv7).
    "install_hypervisor_stub": "HYP mode",
    "leave_hyp_mode": "HYP mode",
    "hypervisor_stub_vectors": "HYP mode",
    "hypervisor_stub_trap": "HYP mode",
    "request_hyp_vector_base": "a HYP entry",
    "start_unpacked_kernel_in_hyp": "a HYP entry",
    "kernel_entry_hyp_vectors": "HYP mode",
    "leave_hyp_mmu": "HYP mode",
    # The processor table's ARMv6 and ARMv7 rows.
    "enable_v6_mmu": "the ARMv6 row",
    "clean_v6": "the ARMv6 row",
    "enable_v7": "the ARMv7 row",
    "disable_v7": "the ARMv7 row",
    "clean_v7": "the ARMv7 row",
}


def arm_ends_control_flow(word):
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


def thumb_ends_control_flow(size, code):
    """The same for a Thumb instruction outside an IT block (code: the 16-bit
    halfword, or the two halfwords of a 32-bit one, first in the high half)."""
    if size == 2:
        return ((code & 0xf800) == 0xe000  # B
                or (code & 0xff00) == 0x4700  # BX, BLX register
                or (code & 0xff00) == 0xbd00  # POP with pc
                or (code & 0xff07) == 0x4607 and code & 0x80  # MOV pc, register
                or (code & 0xff07) == 0x4407 and code & 0x80  # ADD pc, register
                or (code & 0xff00) == 0xde00)  # UDF
    first, second = code >> 16, code & 0xffff
    if (first & 0xf800) == 0xf000 and (second & 0xc000) == 0xc000:  # BL, BLX
        return True
    if (first & 0xf800) == 0xf000 and (second & 0xd000) == 0x9000:  # B.W
        return True
    if (first & 0xffd0) in (0xe890, 0xe910) and second & 0x8000:  # LDM with pc
        return True
    if (first & 0xfff0) in (0xf850, 0xf8d0) and (second >> 12) == 0xf:  # LDR pc
        return True
    if (first & 0xfff0) == 0xe8d0 and (second & 0xffe0) == 0xf000:  # TBB, TBH: a table follows
        return True
    if first == 0xf3de and (second & 0xff00) == 0x8f00:  # SUBS pc, lr (exception return)
        return True
    return (first & 0xfff0) == 0xf7f0 and (second & 0xf000) == 0xa000  # UDF.W


class Image:
    def __init__(self, elf):
        self.symbols = elf.get_section_by_name(".symtab")
        text = elf.get_section_by_name(".text")
        self.text_start = text["sh_addr"]
        self.text_end = self.text_start + text["sh_size"]
        self.named = {}
        routines = {}
        mapping = []  # (address, "a" | "d" | "t")
        text_index = next(index for index, section in enumerate(elf.iter_sections())
                          if section.name == ".text")
        for symbol in self.symbols.iter_symbols():
            if not symbol.name or symbol["st_shndx"] == "SHN_UNDEF":
                continue
            self.named.setdefault(symbol.name, symbol["st_value"])
            address = symbol["st_value"]
            # Only symbols of .text say what its bytes are: a mapping symbol of
            # a debug section has a value that is an offset in that section.
            if symbol["st_shndx"] != text_index or not self.in_text(address):
                continue
            if symbol.name[0] == "$" and symbol.name[1:2] in ("a", "d", "t"):
                mapping.append((address, symbol.name[1]))
            elif symbol["st_info"]["type"] in ("STT_FUNC", "STT_OBJECT") and symbol["st_size"] > 0:
                routines.setdefault(address & ~1, (address & ~1, (address & ~1) + symbol["st_size"],
                                                   symbol.name))
        self.code = MappedCode(text.data(), self.text_start, mapping)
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
        self.relocation_places = sorted(self.relocations)

    def in_text(self, address):
        return self.text_start <= address < self.text_end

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
        start, end, _ = routine
        return self.code.instructions(start, end)

    def relocations_in(self, start, end):
        index = bisect.bisect_left(self.relocation_places, start)
        while index < len(self.relocation_places) and self.relocation_places[index] < end:
            place = self.relocation_places[index]
            yield place, self.relocations[place]
            index += 1


class PreFixUpCheck:
    """Walks every routine that can run before the fix-up and collects errors;
    then walks the whole raw road for its ARMv4 rule."""

    def __init__(self, image):
        self.image = image
        self.errors = []
        self.reached = {}  # routine -> the routine it was first reached from (None: an entry)
        self.early = True  # the walk is before the fix-up: its rules apply

    def run(self):
        fix_up = self.image.named.get(FIX_UP)
        pending = []
        for root in ROOTS:
            routine = self.image.routine_at(self.image.named.get(root, -1) & ~1)
            if routine is None:
                self.errors.append(f"entry {root} not found")
                continue
            self.reached.setdefault(routine, None)
            pending.append(routine)
        targets = {}
        while pending:
            routine = pending.pop()
            targets[routine] = [self.image.routine_at(target & ~1)
                                for target in self.references(routine)]
            for reached in targets[routine]:
                if reached is None or reached in self.reached or reached[0] == fix_up:
                    continue
                self.reached[reached] = routine
                pending.append(reached)
        self.early = False
        self.check_raw_road_architecture(targets)
        return self.errors

    def check_raw_road_architecture(self, targets):
        """The raw road runs on every core of the processor table, from ARMv4
        on: everything that it reaches, before the fix-up and after it, must
        be ARMv4 code in ARM state, but for the routines that only run on
        later processors (LATER_ARCHITECTURE_ROUTINES), which the walk does
        not enter."""
        image = self.image
        later = set()
        for name in LATER_ARCHITECTURE_ROUTINES:
            routine = image.routine_at(image.named.get(name, -1) & ~1)
            if routine is None or routine[2] != name:
                self.errors.append(f"{name}, named as a routine of a later architecture, is no routine")
            else:
                later.add(routine)
        root = image.routine_at(image.named.get(RAW_ENTRY, -1) & ~1)
        if root is None:
            return
        callers = {root: None}
        pending = [root]
        while pending:
            routine = pending.pop()
            if routine not in targets:
                targets[routine] = [image.routine_at(target & ~1)
                                    for target in self.references(routine)]
            problem = None
            for address, state, _, code in image.instructions(routine):
                if state == "t":
                    problem = "Thumb code"
                else:
                    newer = newer_than_armv4(code)
                    problem = newer and f"{newer} ({code:#010x} at {address:#x})"
                if problem:
                    break
            if problem:
                names, caller = [], routine
                while caller is not None:
                    names.append(caller[2])
                    caller = callers[caller]
                self.errors.append(f"{problem} on the raw road, which runs on ARMv4 cores, in "
                                   f"{' <- '.join(names)}")
            for reached in targets[routine]:
                if reached is not None and reached not in callers and reached not in later:
                    callers[reached] = routine
                    pending.append(reached)

    def path_to(self, routine):
        """The routine and the chain of callers through which the walk reached it."""
        names = []
        while routine is not None:
            names.append(routine[2])
            routine = self.reached.get(routine)
        return " <- ".join(names)

    def error(self, routine, message):
        if self.early:
            self.errors.append(f"{message}, in {self.path_to(routine)}: before the fix-up")

    def references(self, routine):
        """Targets of a routine's branches, PC-relative addresses and fall-through;
        records its reads of the address table and uses of BSS on the way."""
        image = self.image
        start, end, name = routine
        instructions = list(image.instructions(routine))
        targets = []
        for place, (kind, symbol) in image.relocations_in(start, end):
            if kind in ADDRESS_TABLE_TYPES:
                self.error(routine, f"{ADDRESS_TABLE_TYPES[kind]} at {place:#x} to "
                                    f"{symbol.name or 'a local'}: reads the address table")
                if symbol["st_info"]["type"] == "STT_FUNC":
                    targets.append(symbol["st_value"])  # a function's address from the table
            if kind == R_ARM_GOTOFF32:
                target = image.got_origin + image.code.word(place)
                self.check_data(routine, target, place)
                targets.append(target)
            if kind in UNFOLLOWED_TYPES:
                self.error(routine, f"{UNFOLLOWED_TYPES[kind]} at {place:#x} to "
                                    f"{symbol.name or 'a local'}: an address the walk cannot follow")
        it_remaining, conditional = 0, False
        for index, (address, state, size, code) in enumerate(instructions):
            conditional = it_remaining > 0
            branch = decode_branch(address, state, size, code)
            load = literal_load(address, state, size, code)
            if branch is not None:
                target = self.branch(routine, address, branch)
            elif load is not None:
                target = self.literal_target(routine, instructions[index + 1:], *load)
            else:
                target = pc_relative_address(address, state, size, code)
            if target is not None:
                targets.append(target)
            if state == "t" and size == 2 and (code & 0xff00) == 0xbf00 and code & 0xf:  # IT
                it_remaining = 4 - ((code & 0xf) & -(code & 0xf)).bit_length() + 1
            elif it_remaining:
                it_remaining -= 1
        if instructions:
            address, state, size, code = instructions[-1]
            ends = arm_ends_control_flow(code) if state == "a" else \
                not conditional and thumb_ends_control_flow(size, code)
            if not ends and address + size == end:
                targets.append(end | (state == "t"))  # falls through into the next routine
        return targets

    def branch(self, routine, address, branch):
        """A branch or call: its target, checked to lie in a routine whose
        state it enters as the instruction does."""
        image = self.image
        target, changes_state, _, what = branch
        reached = image.routine_at(target)
        if reached is None:
            self.error(routine, f"{what} at {address:#x} to {target:#x}, outside every routine")
            return None
        if reached != routine:
            target_state = image.code.kind(target)
            if (target_state != image.code.kind(address)) != changes_state:
                self.error(routine, f"{what} at {address:#x} into {reached[2]} "
                                    f"({'Thumb' if target_state == 't' else 'ARM'} code) "
                                    f"{'changes' if changes_state else 'keeps'} the state")
        return target

    def literal_target(self, routine, following, register, literal):
        """Address that a PC-relative literal stands for: the literal holds
        target - (pc of the instruction that adds it to pc). A literal with a
        PC-relative relocation must be followed to that use; one without (a
        constant, or the offset in a veneer that the linker made) counts when
        such a use follows before the register is loaded again."""
        image = self.image
        if not image.in_text(literal):
            return None
        kind, symbol = image.relocations.get(literal, (None, None))
        if register == 15:
            self.error(routine, f"the pc loaded from the literal at {literal:#x}: "
                                "an absolute address")
            return None
        pc = literal_use_pc(following, register)
        if pc is not None:
            target = (pc + image.code.word(literal)) & 0xffffffff
            self.check_data(routine, target, literal, symbol)
            return target
        if kind == R_ARM_REL32:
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
