#!/usr/bin/python3
"""The image link check (boot/image/check_image.py) on small links built here:
a start routine with the two entries and the fix-up, early code built as the
image builds it (hidden visibility) and late code, in a layout like the
image's (.text, then the address table, data and BSS).

usage: check_image_test.py   (needs arm-none-eabi-gcc; exits 1 on a failure)
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "boot", "image"))
import check_image  # noqa: E402

FLAGS = ["-march=armv4", "-marm", "-mfloat-abi=soft", "-fpic", "-fno-plt", "-ffreestanding",
         "-nostdlib", "-O2", "-ffunction-sections", "-fdata-sections", "-fno-exceptions",
         "-fno-rtti", "-fno-asynchronous-unwind-tables", "-Wall", "-Werror"]
EARLY_FLAGS = ["-fvisibility=hidden", "-include", os.path.join(ROOT, "mk", "early-visibility.h")]
# Early code as the image builds the EFI stub: Thumb-2 for ARMv7.
THUMB_FLAGS = ["-march=armv7-a", "-mthumb", "-Os"]

LINKER_SCRIPT = """
ENTRY(raw_boot_start)
EXTERN(uefi_image_entry)
SECTIONS {
  . = 0x1000;
  .text : { KEEP(*(.text.raw_boot_start)) KEEP(*(.text.later)) *(.text .text.*) *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.got) *(.got.plt) *(.data .data.*) }
  .bss (NOLOAD) : { bss_start = .; *(.bss .bss.*) *(COMMON) bss_end = .; }
  .debug_fixture 0 : { KEEP(*(.debug_fixture)) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
"""

# The raw entry runs the RAM base check and an early step, then the fix-up;
# the UEFI entry runs the EFI stub's main.
START = """
    .macro routine name
    .global \\name
    .type \\name, %function
\\name:
    .endm
    .section .text.raw_boot_start, "ax"
    routine raw_boot_start
    bl choose_ram_base
    bl early_step
    b finish_setup_in_place
    .size raw_boot_start, . - raw_boot_start
    .section .text.finish_setup_in_place, "ax"
    routine finish_setup_in_place
    bl run_kernel_unpacker
1:  b 1b
    .size finish_setup_in_place, . - finish_setup_in_place
    .section .text.uefi_image_entry, "ax"
    routine uefi_image_entry
    b efi_main
    .size uefi_image_entry, . - uefi_image_entry
"""

EARLY = """
extern "C" void halt_with_message(const char*);
extern "C" unsigned choose_ram_base(unsigned guess) {
  if (guess == 1) halt_with_message("no tree");
  return guess;
}
extern "C" void early_step() {}
extern "C" int efi_main() { return 0; }
"""

# Late code reads its globals through the address table, after the fix-up.
LATE = """
extern "C" void boot_console_write(const char*) {}
extern "C" [[noreturn]] void halt_with_message(const char* message) {
  boot_console_write(message);
  for (;;) asm volatile("");
}
unsigned heap_next;
extern "C" int run_kernel_unpacker() { return int(++heap_next); }
"""

LATE_COUNTING_CONSOLE = LATE.replace(
    'extern "C" void boot_console_write(const char*) {}',
    'unsigned bytes_written;\n'
    'extern "C" void boot_console_write(const char* text) { while (*text++) ++bytes_written; }')

LATE_WITH_COUNTER = LATE + """
unsigned events;
extern "C" void count_event() { ++events; }
"""

# The routines that the check lets use later instructions, each a barrier and
# a return.
LATER_ARCHITECTURE_STUBS = "    .syntax unified\n    .section .text.later, \"ax\"\n" + "".join(f"""
    .global {name}
    .type {name}, %function
{name}:
    dsb
    mov pc, lr
    .size {name}, . - {name}
""" for name in check_image.LATER_ARCHITECTURE_ROUTINES)

EARLY_WITHOUT_STEP = EARLY.replace('extern "C" void early_step() {}\n', "")
EARLY_WITHOUT_EFI = EARLY.replace('extern "C" int efi_main() { return 0; }\n', "")

# The EFI stub's main in Thumb-2, calling a step of its own (assembly).
EFI_CALLING_STEP = 'extern "C" void efi_step();\nextern "C" int efi_main() { efi_step(); return 0; }\n'

ASM_ROUTINE = """
    .syntax unified
    .macro routine name
    .global \\name
    .type \\name, %function
\\name:
    .endm
    .macro thumb_routine name
    .global \\name
    .type \\name, %function
    .thumb_func
\\name:
    .endm
    .text
"""


def link(directory, start=START, early=EARLY, late=LATE, assembly=None, efi=None):
    """Builds the fixture (efi: early C++ code of the EFI stub, built as the
    image builds it, in Thumb-2); returns the ELF and the early objects."""
    def compile_source(name, text, flags):
        source = os.path.join(directory, name)
        with open(source, "w") as stream:
            stream.write(text)
        output = source + ".o"
        subprocess.run(["arm-none-eabi-gcc", *flags, "-c", source, "-o", output], check=True)
        return output

    early_objects = [compile_source("early.cpp", early, FLAGS + EARLY_FLAGS)]
    if efi is not None:
        early_objects.append(compile_source("efi.cpp", efi, FLAGS + EARLY_FLAGS + THUMB_FLAGS))
    objects = [compile_source("start.S", start, ["-march=armv4", "-marm"]), *early_objects,
               compile_source("late.cpp", late, FLAGS),
               compile_source("later.S", LATER_ARCHITECTURE_STUBS, ["-march=armv7-a", "-marm"])]
    if assembly:
        objects.append(compile_source("extra.S", ASM_ROUTINE + assembly, ["-march=armv7-a", "-marm"]))
    script = os.path.join(directory, "fixture.ld")
    with open(script, "w") as stream:
        stream.write(LINKER_SCRIPT)
    elf = os.path.join(directory, "fixture.elf")
    subprocess.run(["arm-none-eabi-ld", "-T", script, "--emit-relocs", "--gc-sections", "--pic-veneer",
                    "--no-undefined", "-o", elf, *objects], check=True)
    return elf, early_objects


def check(**fixture):
    """Runs the check on a fixture; returns its messages."""
    with tempfile.TemporaryDirectory() as directory:
        elf, early_objects = link(directory, **fixture)
        messages = io.StringIO()
        with contextlib.redirect_stderr(messages):
            status = check_image.main([elf, *early_objects])
    text = messages.getvalue()
    assert (status != 0) == bool(text), text
    return text


class PreFixUpCode(unittest.TestCase):
    def test_refused(self):
        cases = [
            ("a counter in the boot console, reached through the halt",
             dict(late=LATE_COUNTING_CONSOLE),
             ["to bytes_written: reads the address table, in boot_console_write "
              "<- halt_with_message <- choose_ram_base <- raw_boot_start"]),
            ("a routine reached only by falling through",
             dict(early=EARLY_WITHOUT_STEP, late=LATE + "unsigned counter;\n", assembly="""
    routine early_step
    cmp r0, #0
    moveq pc, lr
    .size early_step, . - early_step
    routine next_step
    ldr r0, 1f
    mov pc, lr
1:  .word counter(GOT)
    .size next_step, . - next_step
"""), ["reads the address table, in next_step <- early_step <- raw_boot_start"]),
            ("a static function whose address early code takes",
             dict(early=EARLY_WITHOUT_STEP + """
extern "C" void count_event();
namespace { void on_event() { count_event(); } }
extern "C" void early_step() {
  void (*volatile handler)() = on_event;
  handler();
}
""", late=LATE_WITH_COUNTER), ["reads the address table, in count_event <- "]),
            ("the EFI stub calling late code",
             dict(early=EARLY.replace("int efi_main() { return 0; }",
                                      "int efi_main() { count_event(); return 0; }").replace(
                 'extern "C" int efi_main', 'extern "C" void count_event();\nextern "C" int efi_main'),
                  late=LATE_WITH_COUNTER),
             ["in count_event <- efi_main <- uefi_image_entry"]),
            ("a BSS word of early code",
             dict(early=EARLY.replace("  return guess;", "  static unsigned calls;\n  calls += guess;\n"
                                                          "  return calls;")),
             ["uses a BSS word, in choose_ram_base <- raw_boot_start",
              "early code has no BSS"]),
            ("BSS of an early object that no code reaches",
             dict(early=EARLY + "unsigned efi_counter;\n"), [".bss.efi_counter (4 bytes): early code has no BSS"]),
            ("a BSS word of early code, with mapping symbols of another section over the code",
             dict(early=EARLY.replace("  return guess;", "  static unsigned calls;\n  calls += guess;\n"
                                                          "  return calls;"), assembly="""
    .section .debug_fixture, ""
    .rept 0x400
    nop
    .endr
    .word 0
"""), ["uses a BSS word, in choose_ram_base <- raw_boot_start"]),
            ("a PC-relative literal whose use cannot be followed", dict(early=EARLY_WITHOUT_STEP, assembly="""
    routine early_step
    ldr r0, 1f
    mov pc, lr
1:  .word run_kernel_unpacker - .
    .size early_step, . - early_step
"""), ["literal at", "not followed to its use"]),
            ("Thumb: the address table read by EFI code",
             dict(early=EARLY_WITHOUT_EFI, late=LATE_WITH_COUNTER,
                  efi='extern "C" __attribute__((visibility("default"))) unsigned events;\n'
                      'extern "C" int efi_main() { return int(events); }\n'),
             ["R_ARM_GOT_BREL at", "to events: reads the address table, in efi_main <- "]),
            ("Thumb: a BSS word of EFI code",
             dict(early=EARLY_WITHOUT_EFI,
                  efi='extern "C" int efi_main() { static int calls; return ++calls; }\n'),
             ["uses a BSS word, in efi_main <- ", "efi.cpp.o: .bss", "early code has no BSS"]),
            ("Thumb: a static function whose address EFI code takes",
             dict(early=EARLY_WITHOUT_EFI, late=LATE_WITH_COUNTER, efi="""
extern "C" void count_event();
namespace { void on_event() { count_event(); } }
extern "C" int efi_main() {
  void (*volatile handler)() = on_event;
  handler();
  return 0;
}
"""), ["reads the address table, in count_event <- __count_event_from_thumb <- "
       "_ZN12_GLOBAL__N_18on_eventEv <- efi_main <- "]),
            ("Thumb: a routine reached only by falling through",
             dict(early=EARLY_WITHOUT_EFI, efi=EFI_CALLING_STEP, late=LATE + "unsigned counter;\n",
                  assembly="""
    .thumb
    thumb_routine efi_step
    cmp r0, #0
    it eq
    bxeq lr
    .size efi_step, . - efi_step
    thumb_routine next_step
    ldr r0, 1f
    bx lr
    .align 2
1:  .word counter(GOT)
    .size next_step, . - next_step
"""), ["reads the address table, in next_step <- efi_step <- efi_main <- "]),
            ("Thumb: a call into ARM code that keeps the state",
             dict(early=EARLY_WITHOUT_EFI, efi=EFI_CALLING_STEP, assembly="""
    .thumb
    thumb_routine efi_step
    push {r4, lr}
    bl inside
    pop {r4, pc}
    .size efi_step, . - efi_step
    .arm
    routine arm_step
    nop
inside:
    bx lr
    .size arm_step, . - arm_step
"""), ["BL at", "into arm_step (ARM code) keeps the state"]),
            ("Thumb: a tail call through a veneer into late code",
             dict(early=EARLY_WITHOUT_EFI, efi=EFI_CALLING_STEP, assembly="""
    .thumb
    thumb_routine efi_step
    b.w run_kernel_unpacker
    .size efi_step, . - efi_step
"""), ["reads the address table, in run_kernel_unpacker <- __run_kernel_unpacker_from_thumb "
       "<- efi_step <- efi_main <- "]),
            ("Thumb code reached on the raw road",
             dict(early=EARLY_WITHOUT_STEP.replace('extern "C" int efi_main() { return 0; }\n', ""),
                  efi='extern "C" void early_step() {}\nextern "C" int efi_main() { return 0; }\n'),
             ["Thumb code on the raw road, which runs on ARMv4 cores, in early_step <- "
              "raw_boot_start"]),
            ("BX before the fix-up", dict(early=EARLY_WITHOUT_STEP, assembly="""
    routine early_step
    bx lr
    .size early_step, . - early_step
"""), ["BX (0xe12fff1e at", "on the raw road, which runs on ARMv4 cores, in early_step <- "
       "raw_boot_start"]),
            ("CLZ after the fix-up", dict(late=LATE.replace(
                "extern \"C\" int run_kernel_unpacker() { return int(++heap_next); }",
                "extern \"C\" unsigned late_step(unsigned);\n"
                "extern \"C\" int run_kernel_unpacker() { return int(late_step(++heap_next)); }"),
                assembly="""
    routine late_step
    clz r0, r0
    mov pc, lr
    .size late_step, . - late_step
"""), ["CLZ (", "in late_step <- run_kernel_unpacker <- finish_setup_in_place <- raw_boot_start"]),
            ("LDRD in a function reached through a pointer in the address table",
             dict(late=LATE.replace(
                 "extern \"C\" int run_kernel_unpacker() { return int(++heap_next); }",
                 "extern \"C\" void late_step();\n"
                 "extern \"C\" int run_kernel_unpacker() {\n"
                 "  void (*volatile hook)() = late_step;\n  hook();\n  return 0;\n}"),
                  assembly="""
    routine late_step
    ldrd r2, r3, [r0]
    mov pc, lr
    .size late_step, . - late_step
"""), ["LDRD or STRD (", "in late_step <- run_kernel_unpacker <- "]),
            ("a barrier in a routine of no later-architecture row",
             dict(early=EARLY_WITHOUT_STEP, assembly="""
    routine early_step
    dsb
    mov pc, lr
    .size early_step, . - early_step
"""), ["an unconditional instruction", "in early_step <- raw_boot_start"]),
            ("a call to a place outside every routine", dict(early=EARLY_WITHOUT_STEP, assembly="""
    routine early_step
    b 1f
    .size early_step, . - early_step
1:  mov pc, lr
"""), ["outside every routine"]),
            ("the pc loaded from a literal", dict(early=EARLY_WITHOUT_STEP, assembly="""
    routine early_step
    ldr pc, 1f
1:  .word run_kernel_unpacker
    .size early_step, . - early_step
"""), ["the pc loaded from the literal"]),
            ("an absolute address in data", dict(late=LATE.replace("return int(++heap_next);", """
  static const char* const names[] = {"a", "b"};
  return *names[++heap_next & 1];""")),
             ["R_ARM_ABS32", "an address that would need relocation"]),
        ]
        for what, fixture, expected in cases:
            with self.subTest(what):
                messages = check(**fixture)
                for text in expected:
                    self.assertIn(text, messages)

    def test_accepted(self):
        cases = [
            ("the address table read after the fix-up only", {}),
            ("later instructions in the routines named for them",
             dict(early=EARLY_WITHOUT_STEP, assembly="""
    routine early_step
    b clean_v7
    .size early_step, . - early_step
""")),
            ("the bounds of BSS taken as addresses", dict(early=EARLY_WITHOUT_STEP, assembly="""
    routine early_step
    ldr r0, 1f
2:  add r0, pc, r0
    mov pc, lr
1:  .word bss_start - (2b + 8)
    .size early_step, . - early_step
""")),
            ("Thumb EFI code entered from ARM code, calling late ARM code",
             dict(early=EARLY_WITHOUT_EFI, efi="""
extern "C" [[noreturn]] void halt_with_message(const char*);
extern "C" int efi_main() { halt_with_message("stop"); }
""")),
            ("Thumb EFI code with a callback in EFI code", dict(early=EARLY_WITHOUT_EFI, efi="""
namespace { unsigned on_event(unsigned value) { return value + 1; } }
extern "C" int efi_main() {
  unsigned (*volatile handler)(unsigned) = on_event;
  return int(handler(1));
}
""")),
            ("a Thumb tail call into ARM code, through a veneer",
             dict(early=EARLY_WITHOUT_EFI, efi=EFI_CALLING_STEP, assembly="""
    .thumb
    thumb_routine efi_step
    b.w arm_step
    .size efi_step, . - efi_step
    .arm
    routine arm_step
    bx lr
    .size arm_step, . - arm_step
""")),
            ("early zero-initialised data kept in .data",
             dict(early=EARLY + '__attribute__((section(".data"))) unsigned efi_counter = 0;\n'
                                'extern "C" unsigned* efi_counter_address() { return &efi_counter; }\n')),
        ]
        for what, fixture in cases:
            with self.subTest(what):
                self.assertEqual(check(**fixture), "")


if __name__ == "__main__":
    unittest.main()
