"""The ARM (A32) and Thumb-2 instructions through which code reaches other code
or data: branches and calls, addresses formed relative to the PC (adr), and
literal loads with the instruction that adds the PC to the loaded value; and
which A32 instructions an ARMv4 processor does not have.

Used by the image's link check (check_image.py), which walks the code from the
image's two entries.
"""
import bisect
from typing import NamedTuple, Optional

# Relocation types that carry a branch or call.
R_ARM_THM_CALL = 10
R_ARM_CALL = 28
R_ARM_JUMP24 = 29
R_ARM_THM_JUMP24 = 30
R_ARM_THM_JUMP19 = 51
LITERAL_USE_WINDOW = 16  # instructions between a literal load and the add that uses it


def sign_extend(value, bits):
    return value - (1 << bits) if value & (1 << (bits - 1)) else value


def rotated_immediate(word):
    rotate = (word >> 8 & 0xf) * 2
    value = word & 0xff
    return ((value >> rotate) | (value << (32 - rotate))) & 0xffffffff if rotate else value


def is_wide_thumb(halfword):
    """True when a Thumb halfword is the first of a 32-bit instruction."""
    return halfword >> 11 in (0x1d, 0x1e, 0x1f)


def literal_load_register(state, size, code):
    """The register that an instruction loads from a PC-relative literal, or None."""
    if state == "a":
        return code >> 12 & 0xf if code >> 28 != 0xf and (code & 0x0f7f0000) == 0x051f0000 else None
    if size == 2:
        return code >> 8 & 7 if (code & 0xf800) == 0x4800 else None
    return code >> 12 & 0xf if (code >> 16 & 0xff7f) == 0xf85f else None


def thumb_branch_offset(code):
    """Offset of a 32-bit B, B.W, BL or BLX from the PC."""
    first, second = code >> 16, code & 0xffff
    sign = first >> 10 & 1
    j1, j2 = second >> 13 & 1, second >> 11 & 1
    if (second & 0xd000) == 0x8000:  # B.W with a condition
        value = sign << 20 | j2 << 19 | j1 << 18 | (first & 0x3f) << 12 | (second & 0x7ff) << 1
        return sign_extend(value, 21)
    i1, i2 = 1 - (j1 ^ sign), 1 - (j2 ^ sign)
    value = sign << 24 | i1 << 23 | i2 << 22 | (first & 0x3ff) << 12 | (second & 0x7ff) << 1
    return sign_extend(value, 25)


def thumb_expanded_immediate(code):
    """The 12-bit immediate i:imm3:imm8 of a 32-bit ADR."""
    first, second = code >> 16, code & 0xffff
    return (first >> 10 & 1) << 11 | (second >> 12 & 7) << 8 | (second & 0xff)


class MappedCode:
    """Bytes of code that start at base, with their mapping symbols
    ((address, "a" | "t" | "d")), which say what each byte is."""

    def __init__(self, data, base, mapping):
        self.data = data
        self.base = base
        self.mapping = sorted(mapping)
        self.mapping_addresses = [address for address, _ in self.mapping]

    def kind(self, address):
        index = bisect.bisect_right(self.mapping_addresses, address) - 1
        return self.mapping[index][1] if index >= 0 else "a"

    def halfword(self, address):
        offset = address - self.base
        return int.from_bytes(self.data[offset:offset + 2], "little")

    def word(self, address):
        offset = address - self.base
        return int.from_bytes(self.data[offset:offset + 4], "little")

    def next_mapping(self, address, end):
        index = bisect.bisect_right(self.mapping_addresses, address)
        return min(self.mapping_addresses[index], end) if index < len(self.mapping) else end

    def instructions(self, start, end):
        """(address, state "a" | "t", size, code) of the instructions in
        [start, end), skipping data (literal pools, jump tables); code holds a
        32-bit Thumb instruction's first halfword in its high half."""
        address = start
        while address < end:
            kind = self.kind(address)
            if kind == "d":
                address = self.next_mapping(address, end)
            elif kind == "a":
                yield address, "a", 4, self.word(address)
                address += 4
            else:
                code = self.halfword(address)
                if is_wide_thumb(code):
                    yield address, "t", 4, code << 16 | self.halfword(address + 2)
                    address += 4
                else:
                    yield address, "t", 2, code
                    address += 2


class Branch(NamedTuple):
    target: int  # the target's address, without a Thumb bit
    changes_state: bool  # BLX: the target runs in the other state
    relocation: Optional[int]  # the type that can carry it; None for a 16-bit Thumb branch
    name: str  # for messages: "branch", "BL" or "BLX"


def decode_branch(address, state, size, code):
    """The branch or call that the instruction at address is, or None."""
    if state == "a":
        if (code & 0x0e000000) != 0x0a000000:  # B, BL, BLX immediate
            return None
        displacement = sign_extend(code & 0xffffff, 24) * 4
        if code >> 28 == 0xf:
            return Branch(address + 8 + displacement + (code >> 23 & 2), True, R_ARM_CALL, "BLX")
        is_call = (code >> 24 & 1) and code >> 28 == 0xe
        return Branch(address + 8 + displacement, False, R_ARM_CALL if is_call else R_ARM_JUMP24,
                      "branch")
    pc = address + 4
    if size == 2:
        if (code & 0xf000) == 0xd000 and (code & 0x0e00) != 0x0e00:  # B with a condition
            return Branch(pc + sign_extend(code & 0xff, 8) * 2, False, None, "branch")
        if (code & 0xf800) == 0xe000:  # B
            return Branch(pc + sign_extend(code & 0x7ff, 11) * 2, False, None, "branch")
        if (code & 0xf500) == 0xb100:  # CBZ, CBNZ
            return Branch(pc + ((code >> 9 & 1) << 6 | (code >> 3 & 0x1f) << 1), False, None,
                          "branch")
        return None
    first, second = code >> 16, code & 0xffff
    if (first & 0xf800) != 0xf000 or not second & 0x8000:
        return None
    displacement = thumb_branch_offset(code)
    if (second & 0xd000) == 0xd000:
        return Branch(pc + displacement, False, R_ARM_THM_CALL, "BL")
    if (second & 0xd001) == 0xc000:
        return Branch((pc & ~3) + displacement, True, R_ARM_THM_CALL, "BLX")
    if (second & 0xd000) == 0x9000:  # B.W
        return Branch(pc + displacement, False, R_ARM_THM_JUMP24, "branch")
    if (second & 0xd000) == 0x8000 and (first & 0x0380) != 0x0380:  # B.W with a condition
        return Branch(pc + displacement, False, R_ARM_THM_JUMP19, "branch")
    return None


def pc_relative_address(address, state, size, code):
    """The address that an adr (an immediate added to or taken off the PC)
    forms, or None."""
    if state == "a":
        if code >> 28 == 0xf:
            return None
        if (code & 0x0fff0000) == 0x028f0000:  # ADD rd, pc, #
            return address + 8 + rotated_immediate(code)
        if (code & 0x0fff0000) == 0x024f0000:  # SUB rd, pc, #
            return address + 8 - rotated_immediate(code)
        return None
    aligned_pc = (address + 4) & ~3
    if size == 2:
        return aligned_pc + (code & 0xff) * 4 if (code & 0xf800) == 0xa000 else None
    first = code >> 16
    if (first & 0xfbff) == 0xf20f and not code & 0x8000:  # ADR.W, adding
        return aligned_pc + thumb_expanded_immediate(code)
    if (first & 0xfbff) == 0xf2af and not code & 0x8000:  # ADR.W, subtracting
        return aligned_pc - thumb_expanded_immediate(code)
    return None


def literal_load(address, state, size, code):
    """(register, literal's address) of a load from a PC-relative literal, or None."""
    register = literal_load_register(state, size, code)
    if register is None:
        return None
    if state == "a":
        displacement = code & 0xfff
        return register, address + 8 + (displacement if code & 0x800000 else -displacement)
    aligned_pc = (address + 4) & ~3
    if size == 2:
        return register, aligned_pc + (code & 0xff) * 4
    displacement = code & 0xfff
    return register, aligned_pc + (displacement if code >> 16 & 0x80 else -displacement)


def literal_use_pc(following, register):
    """The PC value that is added to the register loaded from a literal: the
    literal holds target - that value. Looks at the instructions that follow
    the load (as MappedCode.instructions gives them), up to
    LITERAL_USE_WINDOW of them, and stops where the register is loaded from a
    literal again; None when no such use is found."""
    for address, state, size, code in following[:LITERAL_USE_WINDOW]:
        if state == "a":
            adds_pc = (code & 0x0fef0fff) == (0x008f0000 | register) or \
                (code & 0x0fef0fff) == (0x0080000f | register << 16)
            if adds_pc or (code & 0x0fff0fff) == (0x079f0000 | register):
                return address + 8
        elif size == 2 and (code & 0xff78) == 0x4478 and (code & 7 | code >> 4 & 8) == register:
            return address + 4  # ADD rdn, pc
        if literal_load_register(state, size, code) == register:
            return None
    return None


def newer_than_armv4(word):
    """The name of the A32 instruction when ARMv4 does not have it (a later
    architecture added it, or it is undefined there), else None. ARMv4 has
    the data-processing, multiply (long multiplies included), swap, load and
    store (halfword and signed byte too), load and store multiple, branch,
    status-register transfer, coprocessor and software-interrupt instructions,
    all with a condition other than 0b1111."""
    condition = word >> 28
    if condition == 0xf:
        return "an unconditional instruction (BLX, PLD, a barrier, CPS...)"
    group = word >> 25 & 7
    if group == 0:
        if (word & 0x90) == 0x90:  # multiplies and the extra loads and stores
            if (word & 0xf0) == 0x90:
                operation = word >> 21 & 0xf
                if operation in (0, 1) or operation >= 4 and operation <= 7:
                    return None  # MUL, MLA, UMULL, UMLAL, SMULL, SMLAL
                if operation in (8, 10) and (word & 0x00300f00) == 0:
                    return None  # SWP, SWPB
                return "an exclusive access or UMAAL/MLS"
            if not word & 0x01000000 and word & 0x00200000:
                return "a load or store with translation (LDRHT...)"
            if word & 0x00100000 or (word & 0x60) == 0x20:
                return None  # LDRH, LDRSB, LDRSH, STRH
            return "LDRD or STRD"
        if (word & 0x01900000) == 0x01000000:  # the miscellaneous instructions
            if (word & 0x0fbf0fff) == 0x010f0000:
                return None  # MRS
            if (word & 0x0fb0fff0) == 0x0120f000:
                return None  # MSR from a register
            if (word & 0x0ffffff0) == 0x012fff10:
                return "BX"
            if (word & 0x0ffffff0) == 0x012fff30:
                return "BLX"
            if (word & 0x0fff0ff0) == 0x016f0f10:
                return "CLZ"
            if word == 0xe160006e:
                return "ERET"
            if (word & 0x0ff000f0) == 0x01400070:
                return "HVC"
            return "a miscellaneous instruction of a later architecture"
        return None
    if group == 1:
        if (word & 0x01900000) == 0x01000000:  # the TST..CMN space without S
            if (word & 0x01b0f000) == 0x0120f000 and word & 0x000f0000:
                return None  # MSR immediate
            if (word & 0x01b00000) == 0x01200000:
                return "a hint (NOP, WFI, WFE...)"
            return "MOVW or MOVT"
        return None
    if group == 3 and word & 0x10:
        return "a media instruction or UDF"
    if group == 6 and (word & 0x0fe00000) == 0x0c400000:
        return "MCRR or MRRC"
    return None
