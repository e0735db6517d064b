#!/usr/bin/python3
"""The split of an object's .text by function (mk/split_functions.py), on
small assembly objects built here: what becomes a section of its own, what
stays joined, what is refused, and that the link then drops what nothing
calls. (The tool checks each split itself by linking both objects.)

usage: split_functions_test.py   (needs arm-none-eabi-gcc; exits 1 on a failure)
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "mk"))
import split_functions  # noqa: E402

PRELUDE = """
    .syntax unified
    .macro function name, global=1
    .if \\global
    .global \\name
    .endif
    .type \\name, %function
\\name:
    .endm
    .text
"""

# ARM: a static helper that the assembler reaches without a relocation, a
# caller with a literal pool, and a function that nothing calls.
ARM = """
    .arm
    .p2align 2
    function helper, 0
    add r0, r0, #1
    bx lr
    .size helper, . - helper
    .p2align 2
    function caller
    push {r4, lr}
    bl helper
    ldr r1, 1f
    add r0, r0, r1
    pop {r4, pc}
1:  .word 0x12345678
    .size caller, . - caller
    .p2align 2
    function unused
    b helper
    .size unused, . - unused
"""

# Thumb-2: a helper reached by BL and by a 32-bit tail call, a function that
# a 16-bit tail call joins to it, and one that nothing calls.
THUMB = """
    .thumb
    .p2align 2
    .thumb_func
    function caller
    push {r4, lr}
    bl helper
    pop {r4, lr}
    b.w helper
    .size caller, . - caller
    .p2align 2
    .thumb_func
    function helper, 0
    adds r0, r0, #1
    bx lr
    .size helper, . - helper
    .p2align 2
    .thumb_func
    function near_tail
    b.n helper
    .size near_tail, . - near_tail
    .p2align 2
    .thumb_func
    function unused
    movs r0, #0
    bx lr
    .size unused, . - unused
"""


def assemble(directory, text, flags=("-march=armv7-a",)):
    source = os.path.join(directory, "input.S")
    with open(source, "w") as stream:
        stream.write(PRELUDE + text)
    output = os.path.join(directory, "input.o")
    subprocess.run(["arm-none-eabi-gcc", *flags, "-c", source, "-o", output], check=True)
    return output


def split(directory, text):
    """(status, messages, text sections of the output, its relocations listing)."""
    source = assemble(directory, text)
    target = os.path.join(directory, "output.o")
    messages = io.StringIO()
    with contextlib.redirect_stderr(messages):
        status = split_functions.main([source, target])
    if status:
        return status, messages.getvalue(), [], ""
    headers = subprocess.run(["arm-none-eabi-readelf", "-SW", target], check=True,
                             capture_output=True, text=True).stdout
    sections = [line.split()[1] for line in headers.replace("[ ", "[").splitlines()
                if " .text" in line and "rel" not in line.split()[1]]
    relocations = subprocess.run(["arm-none-eabi-readelf", "-rW", target], check=True,
                                 capture_output=True, text=True).stdout
    return status, messages.getvalue(), sections, relocations


class Split(unittest.TestCase):
    def test_sections(self):
        cases = [
            ("ARM: every function on its own, the static call relocated", ARM,
             [".text.helper", ".text.caller", ".text.unused"], ["R_ARM_CALL", "R_ARM_JUMP24"]),
            ("Thumb: the static calls relocated, the 16-bit tail call joins", THUMB,
             [".text.caller", ".text.helper", ".text.unused"], ["R_ARM_THM_CALL", "R_ARM_THM_JUMP24"]),
            ("an address formed across functions joins them", """
    .arm
    .p2align 2
    function first
    adr r0, second
    bx lr
    .size first, . - first
    .p2align 2
    function second
    bx lr
    .size second, . - second
""", [".text.first"], []),
        ]
        for what, text, sections, relocation_types in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                status, messages, found, relocations = split(directory, text)
                self.assertEqual(status, 0, messages)
                self.assertEqual(found, sections)
                for kind in relocation_types:
                    self.assertIn(kind, relocations)

    def test_refused(self):
        cases = [
            ("a function not on a 4-byte boundary", """
    .thumb
    .p2align 2
    .thumb_func
    function first
    bx lr
    .size first, . - first
    .thumb_func
    function second
    bx lr
    .size second, . - second
""", "starts at 0x2, not on 4 bytes"),
            ("a relocation against the .text section symbol", """
    .arm
    .p2align 2
    function first
    ldr r0, 1f
    bx lr
1:  .word 2f
    .size first, . - first
    .p2align 2
    function second
2:  bx lr
    .size second, . - second
""", "against the .text section symbol"),
        ]
        for what, text, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                status, messages, _, _ = split(directory, text)
                self.assertEqual(status, 1)
                self.assertIn(message, messages)

    def test_link_drops_what_nothing_calls(self):
        for what, text, state in (("ARM", ARM, "-marm"), ("Thumb", THUMB, "-mthumb")):
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                source = assemble(directory, text)
                target = os.path.join(directory, "output.o")
                self.assertEqual(split_functions.main([source, target]), 0)
                entry = os.path.join(directory, "entry.o")
                subprocess.run(["arm-none-eabi-gcc", "-march=armv7-a", state, "-x", "assembler",
                                "-c", "-", "-o", entry], check=True,
                               input=".global start\n.type start, %function\nstart:\nbl caller\n",
                               text=True)
                elf = os.path.join(directory, "linked.elf")
                subprocess.run(["arm-none-eabi-ld", "--gc-sections", "-e", "start", "-o", elf,
                                entry, target], check=True)
                symbols = subprocess.run(["arm-none-eabi-nm", elf], check=True,
                                         capture_output=True, text=True).stdout
                self.assertIn(" caller", symbols)
                self.assertIn(" helper", symbols)
                self.assertNotIn(" unused", symbols)


if __name__ == "__main__":
    unittest.main()
