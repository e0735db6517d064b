#!/usr/bin/env python3
"""System tests of the boot image under qemu-system-arm.

usage: run.py BUILD_DIR [--jobs N] [--verbose] [NAME-SUBSTRING ...]

One QEMU per case, run in parallel, each with a timeout. One line per case,
then "N passed, N failed"; the exit status is 1 when any case failed.

How a case boots (CASES below, column `boot`):
  kernel  QEMU's own loader: -kernel IMAGE
  loader  QEMU starts build/loader/test-loader.bin, -device loader puts the
          image at `load` (and a device tree at TREE_ADDRESS); the loader's
          options (tests/loader/loader.cpp) choose mode and entry registers
  device  a machine without a board loader (-M none): -device loader puts the
          image at `load` and starts the processor there, all registers 0
  uboot   U-Boot (u-boot-qemu, qemu_arm) loads nothing itself: -device loader
          puts the image at `load`, and `bootz` enters it with U-Boot's tree

What the test kernel checks (the semihosting command line, tests/kernel/main.cpp).
Always: r0 = 0, its CRC-32, ARM state, IRQ and FIQ masked, SCTLR.M/C clear, in
HYP also A masked and HSCTLR.M/C clear, a tree at r2 valid when it has the
magic, the kernel address a 2 MiB boundary + 0x8000. On request:
  r1=N r2=N             entry registers
  mode=svc|hyp|sys      processor mode
  abort_mask=0|1        CPSR.A as the loader set it at image entry
  tree=yes|no           r2 points (not) to a device tree; tags=yes: a tag list
  tree_string=PATH:NAME:TEXT   a string property of the tree
  kaddr=N|any           where the kernel was entered
  table=yes             the identity section table 16 KiB below the kernel
  code_sections=F:L     sections F to L (the image's code) executable in it,
                        wherever the cacheable window lies
  hvbar=N               HVBAR in HYP mode (kernel_entry_hyp_vectors, in the
                        moved copy after a move)
  word_at=A:V word_not_at=A:V   a word of the image's moved copy is (not) at
                        the move's destination: one move, or none
  stamp=A               the loader's counter stamp: reports boot-ticks
  interrupt_mask=N      outside HYP: CPSR.I and F as N (instead of both masked)
  hsctlr=N              HSCTLR in HYP mode
  clean_record=A cleaned=S:E,...   the loader's clean recorder at A saw the
                        image clean each range [S, E) to the point of coherency
Values computed from the image's symbols (build/<image>.d/image.elf) are
written as functions of `layout` in the table.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import time

from qemu_session import option_words, run_qemu, semihosting_config, virt

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
TREE_ADDRESS = 0x4FF00000  # our device trees, far above every kernel
TAGS_ADDRESS = 0x40000100
STAMP_ADDRESS = 0x40000080
CLEAN_RECORD_ADDRESS = 0x40000400  # below the section table of a kernel at 0x40008000
KERNEL_OFFSET = 0x8000
DEFERRAL_BOUND = 0x103FF8  # bss_end + this: end of the cache-deferral window
HEAP_SIZE = 0x10000  # the decompression heap, from stack_top up
FOOTPRINT_EXTRA = 0x14000  # stack_top + heap + first-level table
CORRUPT_MESSAGE = "XZ-compressed data is corrupt"
INCOMPLETE_MESSAGE = ("Incomplete boot image: its end is missing (the boot loader loaded only part "
                      "of the file)")
PASS_LINE = "test-kernel: PASS"

# Images (built by tests/system/area.mk): name -> file below BUILD.
IMAGES = {
    "default": "boot.img",
    "1m": "system/boot-1m.img",
    "4m": "system/boot-4m.img",
    "odd": "system/boot-odd.img",  # kernel size 512 KiB + 3
    "move-margin": "system/boot-move-margin.img",  # kernel size 512 KiB + 255
    "semihosting": "system/boot-semihosting.img",
    "pl011": "system/boot-pl011.img",
    "corrupt": "system/boot-corrupt.img",
    "bad-magic": "system/boot-bad-magic.img",
    "cut-in-kernel": "system/boot-cut-in-kernel.img",  # the file cut short
    "cut-in-data": "system/boot-cut-in-data.img",
    "flipped-kernel": "system/boot-flipped-kernel.img",  # one kernel bit changed after packing
}


class Layout:
    """Link offsets of one image, its kernel size and load address helpers."""

    def __init__(self, image_path, build):
        self.path = image_path
        self.build = build
        symbols = {}
        listing = subprocess.run(["arm-none-eabi-nm", image_path + ".d/image.elf"],
                                 check=True, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) == 3:
                symbols[fields[2]] = int(fields[0], 16)
        self.symbols = symbols
        data = open(image_path, "rb").read()
        self.data = data
        size_at = symbols["unpacked_size_word"]
        self.unpacked_size = int.from_bytes(data[size_at:size_at + 4], "little")

    def __getitem__(self, name):
        return self.symbols[name]

    def move_destination(self, kernel_address):
        return (kernel_address + self.unpacked_size + 0x900) & ~0xFF

    def copy_source(self, load):
        """Run-time start of what the move copies: recheck_placement down to 32 bytes."""
        return (load + self["recheck_placement"]) & ~0x1F

    def copy_word(self, load):
        offset = self.copy_source(load) - load
        return int.from_bytes(self.data[offset:offset + 4], "little")

    def moved(self, load, kernel_address):
        """Expectations of exactly one move: the copy's first word at the destination."""
        destination = self.move_destination(kernel_address)
        return {"word_at": f"{destination:#x}:{self.copy_word(load):#x}"}

    def not_moved(self, load, kernel_address):
        destination = self.move_destination(kernel_address)
        return {"word_not_at": f"{destination:#x}:{self.copy_word(load):#x}"}

    def displacement(self, load, kernel_address):
        return self.move_destination(kernel_address) - self.copy_source(load)

    def cleaned(self, load, kernel_address, moved, caches_on_at_move=True):
        """Expectations of the clean recorder: the ranges that the image cleans. After a
        move with caches on, the copy up to its stack top; then the kernel; then what the
        image wrote itself, from its address table to the end of its heap (in the copy
        after a move). After a move, the old image invalidates the instruction cache last
        before the copy runs; after the kernel's clean, the instruction cache is
        invalidated; after the MMU goes off, the TLB."""
        base = load + (self.displacement(load, kernel_address) if moved else 0)
        ranges = []
        copy = (self.move_destination(kernel_address), base + self["stack_top"])
        if moved and caches_on_at_move:
            ranges.append(copy)
        ranges.append((kernel_address, kernel_address + self.unpacked_size))
        ranges.append(self.written_range(base))
        expectations = clean_expectations(ranges, icache_after_clean=hex(kernel_address),
                                          tlb_after_mmu_off="yes")
        if moved:
            expectations["icache_after_copy"] = f"{copy[0]:#x}:{copy[1]:#x}"
        return expectations

    def resume_cleaned(self, load, kernel_address, tree_name=None):
        """Expectations of the clean recorder on the UEFI road: the stretch from the cache
        dispatcher to the end of the re-entry, the whole data cache by set and way (what the
        stub and the firmware handed over), the whole tree (when the re-entry finds the
        caches on, given tree_name), the kernel and what the image wrote itself."""
        ranges = [(load + self["cache_stretch_start"], load + self["cache_stretch_end"])]
        if tree_name:
            ranges.append((TREE_ADDRESS, TREE_ADDRESS + self.tree_size(tree_name)))
        ranges.append((kernel_address, kernel_address + self.unpacked_size))
        ranges.append(self.written_range(load))
        return clean_expectations(ranges, icache_after_clean=hex(kernel_address),
                                  tlb_after_mmu_off="yes", set_way_cleaned="yes")

    def written_range(self, base):
        """What the image at base writes itself: its address table up to the end of its heap."""
        return base + self["address_table_start"], base + self["stack_top"] + HEAP_SIZE

    def tree_size(self, name):
        """The total size in the header of one of our device trees."""
        with open(os.path.join(self.build, "system", "trees", name + ".dtb"), "rb") as tree:
            return int.from_bytes(tree.read(8)[4:8], "big")

    def hyp_vectors(self, load, kernel_address, moved):
        address = load + self["kernel_entry_hyp_vectors"]
        if moved:
            address += self.displacement(load, kernel_address)
        return address

    def fit_load(self, kernel_address):
        """Load address at which the kernel ends exactly at finish_setup_in_place."""
        return kernel_address + self.unpacked_size - self["finish_setup_in_place"]

    def lowest_move_load(self, kernel_address):
        """Load address at which the move's copy lands closest above finish_setup_in_place,
        the bound that image.ld asserts for the code the old image runs after the copy.
        Checks that the kernel size lets it reach the worst case of any load address."""
        kernel_end = kernel_address + self.unpacked_size
        best = None
        for past in range(1, 257):  # the kernel ends this far past finish_setup_in_place
            finish_setup = kernel_end - past
            if finish_setup % 4:
                continue
            gap = self.move_destination(kernel_address) - finish_setup
            if best is None or gap < best[0]:
                best = (gap, finish_setup - self["finish_setup_in_place"])
        assert best[0] == self["move_lowest_destination_offset"], \
            f"the lowest destination here is {best[0]:#x} above finish_setup_in_place"
        return best[1]

    def footprint_load(self, kernel_address):
        """Load address at which the kernel address equals the footprint end."""
        return kernel_address - self["stack_top"] - FOOTPRINT_EXTRA

    def deferred_no_move_load(self, kernel_address):
        """Kernel address inside the deferral window but above the footprint."""
        low = kernel_address - self["bss_end"] - DEFERRAL_BOUND + 1
        high = kernel_address - self["stack_top"] - FOOTPRINT_EXTRA
        load = ((low + high) // 2) & ~0xFFF
        assert low <= load <= high, "deferral window narrower than expected"
        return load

    def code_sections(self, load):
        """Sections of the code that runs with the MMU on, from the raw entry to the end
        of the code, and the section after build_section_map's: executable in the map."""
        first = (load + self["raw_boot_start"]) >> 20
        last = max((load + self["code_end"] - 1) >> 20, ((load + self["build_section_map"]) >> 20) + 1)
        return f"{first:#x}:{min(last, 0xFFF):#x}"

    def early_no_move_load(self, kernel_address):
        """Kernel address above the deferral window: caches on at once, no move."""
        return (kernel_address - self["bss_end"] - DEFERRAL_BOUND - 0x10000) & ~0xFFF


def clean_expectations(ranges, **more):
    """The test kernel's clean_record and cleaned expectations; an end of 4 GiB is written 0."""
    return dict(clean_record=CLEAN_RECORD_ADDRESS,
                cleaned=",".join(f"{start:#x}:{end & 0xFFFFFFFF:#x}" for start, end in ranges), **more)


def board(machine, cpu=None, memory=None):
    options = ["-M", machine, "-audiodev", "none,id=snd0"]
    if cpu:
        options += ["-cpu", cpu]
    if memory:
        options += ["-m", memory]
    return options


def bare(cpu):
    return ["-M", "none", "-cpu", cpu, "-m", "64"]


K = 0x40008000  # kernel address on virt with the RAM base at 0x40000000
QEMU_LOAD = 0x40010000  # where -kernel puts the image on virt

# What each processor-table routine family leaves in SCTLR after enable and
# disable (the disable routines keep the instruction cache and the other bits
# that the enable routines set), and whether a section table was built.
V4_MMU = dict(table="yes", sctlr_set="0x5030", sctlr_clear="0x8")
V6_MMU = dict(table="yes", sctlr_set="0x405030", sctlr_clear="0xa")
FA526 = dict(table="yes", sctlr_set="0x1030", sctlr_clear="0x4008")
V7 = dict(table="yes", sctlr_set="0x405038")
V7_NO_MMU = dict(table="no", sctlr_set="0x405038")
MPU_SPLIT = dict(table="no", sctlr_set="0x1020", sctlr_clear="0xd")
MPU_UNIFIED = dict(table="no", sctlr_clear="0x100d")
NO_ROUTINES = dict(table="no", sctlr_set="0x8", sctlr_clear="0x5000")  # on arm926: W stays set

# The re-entry cases: image, kernel address and QEMU's tree on a 1 GiB virt
# board; the kernel must see the UEFI road's hand-off.
RESUME_LOAD = 0x41000000
RESUME_KERNEL = 0x44008000
QEMU_TREE = 0x48000000
RESUMED = dict(r1="0xffffffff", r2=QEMU_TREE, tree="yes", kaddr=RESUME_KERNEL)


def resume_options(**extra):
    options = {"loader.resume": lambda l: hex(RESUME_LOAD + l["resume_from_efi_stub"]),
               "loader.kernel": hex(RESUME_KERNEL), "loader.interrupt_mask": "0x80"}
    options.update({"loader." + key: value for key, value in extra.items()})
    return options


# The cases. expect: a dict of kernel expectations, or a function of the
# layout and the load address returning one. load: image address, or a
# function of the layout.
CASES = [
    # QEMU's own loader: image at RAM base + 0x10000, so the kernel overlaps it: one move.
    dict(name="qemu-virt-a15", machine=virt(), boot="kernel",
         expect=lambda l, at: dict(mode="svc", r1="0xffffffff", tree="yes", kaddr=K, **V7, **l.moved(at, K))),
    dict(name="qemu-virt-a7", machine=virt("cortex-a7"), boot="kernel",
         expect=lambda l, at: dict(mode="svc", tree="yes", kaddr=K, **V7, **l.moved(at, K))),
    dict(name="qemu-virt-max", machine=virt("max"), boot="kernel",
         expect=lambda l, at: dict(mode="svc", tree="yes", kaddr=K, **V7, **l.moved(at, K))),
    dict(name="qemu-virt-a15-hyp", machine=virt(hyp=True), boot="kernel",
         expect=lambda l, at: dict(mode="hyp", tree="yes", kaddr=K,
                               hvbar=l.hyp_vectors(at, K, True), **l.moved(at, K))),
    dict(name="qemu-virt-a7-hyp", machine=virt("cortex-a7", hyp=True), boot="kernel",
         expect=lambda l, at: dict(mode="hyp", tree="yes", kaddr=K,
                               hvbar=l.hyp_vectors(at, K, True), **l.moved(at, K))),
    dict(name="qemu-virt-a15-4m-kernel", machine=virt(), boot="kernel", image="4m",
         expect=lambda l, at: dict(mode="svc", tree="yes", kaddr=K, **V7, **l.moved(at, K))),
    # Older cores on their boards; these boards pass a tag list at 0x100.
    dict(name="qemu-vexpress-a9", machine=board("vexpress-a9", memory="256"), boot="kernel",
         expect=dict(mode="svc", tags="yes", kaddr=0x60008000, **V7)),
    dict(name="qemu-vexpress-a15", machine=board("vexpress-a15", memory="256"), boot="kernel",
         expect=dict(mode="svc", tags="yes", kaddr=0x80008000, **V7)),
    dict(name="qemu-realview-pb-a8", machine=board("realview-pb-a8"), boot="kernel",
         expect=dict(mode="svc", tags="yes", kaddr=0x70008000, **V7)),
    dict(name="qemu-versatilepb-arm926", machine=board("versatilepb", "arm926"), boot="kernel",
         expect=dict(mode="svc", r1="0x183", r2="0x100", tags="yes", kaddr=0x8000, **V4_MMU)),
    dict(name="qemu-versatilepb-arm1136", machine=board("versatilepb", "arm1136"), boot="kernel",
         expect=dict(mode="svc", r1="0x183", tags="yes", kaddr=0x8000, **V6_MMU)),
    dict(name="qemu-versatilepb-arm1136-r2", machine=board("versatilepb", "arm1136-r2"), boot="kernel",
         expect=dict(mode="svc", tags="yes", kaddr=0x8000, **V6_MMU)),
    dict(name="qemu-versatilepb-arm1176", machine=board("versatilepb", "arm1176"), boot="kernel",
         expect=dict(mode="svc", tags="yes", kaddr=0x8000, **V7)),
    dict(name="qemu-versatilepb-arm11mpcore", machine=board("versatilepb", "arm11mpcore"), boot="kernel",
         expect=dict(mode="svc", tags="yes", kaddr=0x8000, **V7)),
    dict(name="qemu-raspi1ap-arm1176", machine=board("raspi1ap", memory="512"), boot="kernel",
         expect=dict(mode="svc", kaddr=0x8000, **V7)),
    # The ARMv4 generation, with a kernel of 1 MiB: StrongARM SA-1110 (ARMv4) and TI925T
    # (ARMv4T) on versatilepb, loaded by QEMU at 0x10000 (the kernel overlaps the image: one
    # move) and by the test loader far above the kernel (no move), and on their own boards,
    # collie (SA-1110) and cheetah (OMAP310, TI925T), loaded by QEMU at RAM + 0x10000.
    *[dict(name=f"armv4-{name}", machine=machine, boot=boot, image="1m", load=load,
           expect=lambda l, at, r1=r1, kaddr=kaddr, moved=moved: dict(
               mode="svc", r1=r1, tags="yes", kaddr=kaddr, **V4_MMU,
               **(l.moved(at, kaddr) if moved else l.not_moved(at, kaddr))))
      for name, machine, boot, load, r1, kaddr, moved in [
          ("versatilepb-sa1110", board("versatilepb", "sa1110"), "kernel", 0x10000, "0x183", 0x8000, True),
          ("versatilepb-sa1110-loaded-high", board("versatilepb", "sa1110"), "loader", 0x400000,
           "0x183", 0x8000, False),
          ("versatilepb-ti925t", board("versatilepb", "ti925t"), "kernel", 0x10000, "0x183", 0x8000, True),
          ("versatilepb-ti925t-loaded-high", board("versatilepb", "ti925t"), "loader", 0x400000,
           "0x183", 0x8000, False),
          ("collie-sa1110", board("collie", memory="512"), "kernel", 0xC0010000, "0x208", 0xC0008000,
           True),
          ("cheetah-ti925t", board("cheetah", memory="32"), "kernel", 0x10010000, "0x331",
           0x10008000, True),
      ]],
    # Cores without a board that has a loader: entered at 0x10000, registers 0.
    dict(name="bare-arm926", machine=bare("arm926"), boot="device", load=0x10000,
         expect=dict(mode="svc", r1="0", r2="0", kaddr=0x8000, **V4_MMU)),
    # Loaded at its link address: the fix-up adds nothing, BSS is cleared all the same.
    dict(name="bare-arm926-loaded-at-0", machine=bare("arm926"), boot="device", load=0,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **V4_MMU)),
    dict(name="bare-cortex-a9-loaded-at-0", machine=bare("cortex-a9"), boot="device", load=0,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **V7)),
    dict(name="bare-arm1026", machine=bare("arm1026"), boot="device", load=0x10000,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **V4_MMU)),
    dict(name="bare-arm946-protection-unit", machine=bare("arm946"), boot="device", load=0x10000,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **MPU_SPLIT)),
    dict(name="bare-pxa255-xscale", machine=bare("pxa255"), boot="device", load=0x10000,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **V4_MMU)),
    dict(name="bare-pxa270-xscale", machine=bare("pxa270"), boot="device", load=0x10000,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **V4_MMU)),
    dict(name="bare-cortex-r5-no-mmu", machine=bare("cortex-r5"), boot="device", load=0x10000,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **V7_NO_MMU)),
    dict(name="bare-cortex-a9", machine=bare("cortex-a9"), boot="device", load=0x10000,
         expect=dict(mode="svc", r2="0", kaddr=0x8000, **V7)),
    # Table rows without a QEMU core of their own: a core that runs the row's
    # routines, reporting the row's main ID (QEMU's midr property).
    *[dict(name=f"bare-id-{name}", machine=bare(f"{cpu},midr={midr:#x}"), boot="device", load=0x10000,
           expect=dict(mode="svc", r2="0", kaddr=0x8000, **family))
      for name, cpu, midr, family in [
          ("pre-arm7", "arm926", 0x41000000, NO_ROUTINES),
          ("arm7-no-thumb-flag", "arm926", 0x41007000, NO_ROUTINES),
          ("arm720t", "arm926", 0x41807200, V4_MMU),
          ("arm740t-protection-unit", "arm946", 0x41007400, MPU_UNIFIED),
          ("arm7-family", "arm926", 0x00007100, NO_ROUTINES),
          ("strongarm-sa110", "arm926", 0x4401A11B, V4_MMU),
          ("strongarm-sa1100", "arm926", 0x6901B119, V4_MMU),
          ("marvell-v5te-69x", "arm926", 0x56056920, V4_MMU),
          ("marvell-v5te-8xx", "arm926", 0x56158010, V4_MMU),
          ("marvell-v5te-other", "arm926", 0x56251234, V4_MMU),
          ("fa526", "arm926", 0x66015261, FA526),
          ("fa526-even-revision", "arm926", 0x66015260, NO_ROUTINES),
          ("armv4t", "arm926", 0x41129200, V4_MMU),
          ("unknown", "arm926", 0x12345678, NO_ROUTINES),
      ]],
    # U-Boot reading the boot header (bootz) and handing over its own tree.
    dict(name="uboot-bootz", machine=virt(memory="512"), boot="uboot", load=0x40400000,
         timeout=40, expect=lambda l, at: dict(mode="svc", r1="0", tree="yes", kaddr=K, table="yes",
                                           **l.not_moved(at, K))),
    dict(name="uboot-bootz-hyp", machine=virt(hyp=True, memory="512"), boot="uboot", load=0x40400000,
         timeout=40, expect=lambda l, at: dict(mode="hyp", r1="0", tree="yes", kaddr=K,
                                           hvbar=l.hyp_vectors(at, K, False))),
    # The test loader: placement.
    dict(name="placement-no-move-kernel-below", machine=virt(), boot="loader", load=0x41000000,
         expect=lambda l, at: dict(kaddr=K, table="yes", **l.not_moved(at, K))),
    dict(name="placement-kernel-ends-at-finish-setup", machine=virt(), boot="loader",
         load=lambda l: l.fit_load(K), expect=lambda l, at: dict(kaddr=K, **l.not_moved(at, K))),
    dict(name="placement-kernel-ends-4-past-finish-setup", machine=virt(), boot="loader",
         load=lambda l: l.fit_load(K) - 4, expect=lambda l, at: dict(kaddr=K, **V7, **l.moved(at, K))),
    dict(name="placement-one-move", machine=virt(), boot="loader", load=0x40020000,
         expect=lambda l, at: dict(kaddr=K, **V7, **l.moved(at, K))),
    dict(name="placement-one-move-4m-kernel", machine=virt(), boot="loader", load=0x40020000, image="4m",
         expect=lambda l, at: dict(kaddr=K, **V7, **l.moved(at, K))),
    dict(name="placement-kernel-at-footprint-end", machine=virt(), boot="loader",
         tree="ram_base_40400000", load=lambda l: l.footprint_load(0x40408000),
         expect=lambda l, at: dict(kaddr=0x40408000, table="yes", **l.not_moved(at, 0x40408000))),
    dict(name="placement-kernel-4-below-footprint-end", machine=virt(), boot="loader",
         tree="ram_base_40400000", load=lambda l: l.footprint_load(0x40408000) + 4,
         expect=lambda l, at: dict(kaddr=0x40408000, table="yes", **l.moved(at, 0x40408000))),
    dict(name="placement-deferred-caches-with-move", machine=virt(), boot="loader",
         tree="ram_base_40400000", load=0x40400000,
         expect=lambda l, at: dict(kaddr=0x40408000, table="yes", **l.moved(at, 0x40408000))),
    dict(name="placement-deferred-caches-no-move", machine=virt(), boot="loader",
         tree="ram_base_40400000", load=lambda l: l.deferred_no_move_load(0x40408000),
         expect=lambda l, at: dict(kaddr=0x40408000, table="yes", **l.not_moved(at, 0x40408000))),
    dict(name="placement-caches-early-no-move", machine=virt(), boot="loader",
         tree="ram_base_40400000", load=lambda l: l.early_no_move_load(0x40408000),
         expect=lambda l, at: dict(kaddr=0x40408000, table="yes", **l.not_moved(at, 0x40408000))),
    # The move's copy at its lowest destination above finish_setup_in_place: the old image's
    # clean after the copy runs just below it.
    dict(name="placement-move-lowest-destination", machine=virt(), boot="loader", image="move-margin",
         load=lambda l: l.lowest_move_load(K), expect=lambda l, at: dict(kaddr=K, **V7, **l.moved(at, K))),
    dict(name="placement-move-lowest-destination-arm926", machine=board("versatilepb", "arm926"),
         boot="loader", image="move-margin", load=lambda l: l.lowest_move_load(0x8000),
         expect=lambda l, at: dict(kaddr=0x8000, tags="yes", **V4_MMU, **l.moved(at, 0x8000))),
    # The image outside the cacheable window (RAM base 0x40400000, image near 0x60000000), a
    # 1 MiB boundary between the start code and the section-map routine: the code below the
    # routine's section runs with the MMU on too.
    dict(name="placement-section-boundary-above-raw-entry", machine=virt(), boot="loader",
         tree="ram_base_40400000", load=lambda l: 0x60000000 - l["raw_boot_start"] - 0x1000,
         expect=lambda l, at: dict(kaddr=0x40408000, table="yes", code_sections=l.code_sections(at),
                                   **l.not_moved(at, 0x40408000))),
    dict(name="placement-section-boundary-below-section-map", machine=virt(), boot="loader",
         tree="ram_base_40400000", load=lambda l: 0x60000000 - l["build_section_map"],
         expect=lambda l, at: dict(kaddr=0x40408000, table="yes", code_sections=l.code_sections(at),
                                   **l.not_moved(at, 0x40408000))),
    dict(name="placement-one-move-odd-kernel-size", machine=virt(), boot="loader", load=0x40020000,
         image="odd", expect=lambda l, at: dict(kaddr=K, table="yes", **l.moved(at, K))),
    # With 512 KiB + 3 bytes the kernel ends 1 byte below finish_setup_in_place (no move) or,
    # loaded 4 bytes lower, 3 bytes past it (one move).
    dict(name="placement-odd-kernel-size-ends-below-finish-setup", machine=virt(), boot="loader",
         image="odd", load=lambda l: (l.fit_load(K) + 3) & ~3,
         expect=lambda l, at: dict(kaddr=K, **l.not_moved(at, K))),
    dict(name="placement-odd-kernel-size-ends-past-finish-setup", machine=virt(), boot="loader",
         image="odd", load=lambda l: ((l.fit_load(K) + 3) & ~3) - 4,
         expect=lambda l, at: dict(kaddr=K, **l.moved(at, K))),
    dict(name="placement-deferred-caches-with-move-hyp", machine=virt(hyp=True), boot="loader",
         tree="ram_base_40400000", load=0x40400000, options={"loader.mode": "hyp"},
         expect=lambda l, at: dict(mode="hyp", kaddr=0x40408000,
                                   hvbar=l.hyp_vectors(at, 0x40408000, True), **l.moved(at, 0x40408000))),
    # What the image cleans before the kernel start, seen by the loader's clean recorder (a
    # hypervisor trapping DCCIMVAC, which QEMU's ARMv8 core honours): the kernel and everything
    # the image wrote itself (address table, BSS, stack, heap), in the copy after a move. RAM
    # base 0x40400000 keeps the kernel clear of the loader, which must survive as the recorder.
    *[dict(name=f"hand-off-cleans-kernel-and-image{suffix}", machine=virt("max", hyp=True),
           boot="loader", tree="ram_base_40400000", load=load,
           options={"loader.record_cleans": hex(CLEAN_RECORD_ADDRESS)},
           expect=lambda l, at, moved=moved, early=early: dict(
               mode="svc", kaddr=0x40408000,
               **(l.moved(at, 0x40408000) if moved else l.not_moved(at, 0x40408000)),
               **l.cleaned(at, 0x40408000, moved, caches_on_at_move=early)))
      for suffix, load, moved, early in [
          ("", 0x41000000, False, True),
          ("-one-move", 0x40420000, True, True),
          ("-deferred-move", 0x40400000, True, False),
      ]],
    # The image's heap ending at 4 GiB: its written range ends at address 0 and is cleaned
    # up to the top line all the same.
    dict(name="hand-off-cleans-image-ending-at-4-gib", machine=virt("max", hyp=True, memory="3072"),
         boot="loader", tree="ram_base_40400000", load=lambda l: 0x100000000 - l["stack_top"] - 0x10000,
         options={"loader.record_cleans": hex(CLEAN_RECORD_ADDRESS)},
         expect=lambda l, at: dict(mode="svc", kaddr=0x40408000, **l.not_moved(at, 0x40408000),
                                   **l.cleaned(at, 0x40408000, False))),
    # The test loader: modes and entry registers.
    dict(name="entry-hyp-no-move", machine=virt(hyp=True), boot="loader", load=0x41000000,
         options={"loader.mode": "hyp"},
         expect=lambda l, at: dict(mode="hyp", kaddr=K, hvbar=l.hyp_vectors(at, K, False))),
    # The hypervisor registers left dirty by the firmware before a HYP entry: the stub resets
    # them (HCR, HSTR, HCPTR, HDCR but for HPMN, VPIDR, VMPIDR), with a move and without.
    *[dict(name=f"entry-hyp-dirty-hyp-registers{suffix}", machine=virt(cpu, hyp=True), boot="loader",
           load=load, options={"loader.mode": "hyp", "loader.dirty_hyp_registers": "yes"},
           expect=dict(mode="hyp", kaddr=K, hyp_registers="clean", hdcr_hpmn="2"))
      for suffix, cpu, load in [("", "cortex-a15", 0x41000000), ("-a7-one-move", "cortex-a7", 0x40020000)]],
    dict(name="entry-hyp-one-move", machine=virt(hyp=True), boot="loader", load=0x40020000,
         options={"loader.mode": "hyp"},
         expect=lambda l, at: dict(mode="hyp", kaddr=K, hvbar=l.hyp_vectors(at, K, True),
                               **l.moved(at, K))),
    dict(name="entry-a7-hyp-one-move", machine=virt("cortex-a7", hyp=True), boot="loader",
         load=0x40020000, options={"loader.mode": "hyp"},
         expect=lambda l, at: dict(mode="hyp", kaddr=K, hvbar=l.hyp_vectors(at, K, True))),
    dict(name="entry-user-mode", machine=virt(), boot="loader", load=0x41000000,
         options={"loader.mode": "usr"}, expect=dict(mode="svc", kaddr=K, table="yes")),
    dict(name="entry-user-mode-one-move", machine=virt(), boot="loader", load=0x40020000,
         options={"loader.mode": "usr"}, expect=lambda l, at: dict(mode="svc", kaddr=K, **l.moved(at, K))),
    dict(name="entry-user-mode-arm926-low-vectors", machine=board("versatilepb", "arm926"), boot="loader",
         load=0x1000000, options={"loader.mode": "usr"},
         expect=dict(mode="svc", r1="0x183", tags="yes", kaddr=0x8000, **V4_MMU)),
    dict(name="entry-user-mode-arm1176", machine=board("versatilepb", "arm1176"), boot="loader",
         load=0x1000000, options={"loader.mode": "usr"},
         expect=dict(mode="svc", tags="yes", kaddr=0x8000, **V7)),
    dict(name="entry-aborts-unmasked", machine=virt(), boot="loader", load=0x41000000,
         options={"loader.abort_mask": "0"}, expect=dict(mode="svc", abort_mask="0")),
    dict(name="entry-aborts-masked", machine=virt(), boot="loader", load=0x41000000,
         options={"loader.abort_mask": "1"}, expect=dict(mode="svc", abort_mask="1")),
    dict(name="entry-r2-zero", machine=virt(), boot="loader", load=0x41000000,
         options={"loader.r2": "0", "loader.r1": "0x12345678"},
         expect=dict(r1="0x12345678", r2="0", tree="no", kaddr=K, table="yes")),
    dict(name="entry-r2-tag-list", machine=virt(), boot="loader", load=0x41000000,
         options={"loader.tags": hex(TAGS_ADDRESS), "loader.r1": "0x183"},
         expect=dict(r1="0x183", r2=hex(TAGS_ADDRESS), tags="yes", tree="no", kaddr=K)),
    dict(name="entry-r2-tag-list-hyp", machine=virt(hyp=True), boot="loader", load=0x40020000,
         options={"loader.tags": hex(TAGS_ADDRESS), "loader.mode": "hyp"},
         expect=dict(mode="hyp", r2=hex(TAGS_ADDRESS), tags="yes", kaddr=K)),
    # The test loader: the RAM base from our own device trees.
    dict(name="ram-base-plain-tree", machine=virt(), boot="loader", load=0x41000000, tree="plain",
         expect=dict(kaddr=K, table="yes", tree_string="/chosen:tarnu,test-case:plain")),
    dict(name="ram-base-usable-memory-range", machine=virt(), boot="loader", load=0x41000000,
         tree="usable_range",
         expect=dict(kaddr=0x44008000, table="yes", tree_string="/chosen:tarnu,test-case:usable-range")),
    dict(name="ram-base-usable-memory", machine=virt(), boot="loader", load=0x41000000,
         tree="usable_memory", expect=dict(kaddr=0x42208000, table="yes")),
    dict(name="ram-base-lowest-of-two-banks", machine=virt(), boot="loader", load=0x41000000,
         tree="two_banks", expect=dict(kaddr=0x46208000, table="yes")),
    dict(name="ram-base-64-bit-cells", machine=virt(), boot="loader", load=0x41000000,
         tree="cells64", expect=dict(kaddr=0x43008000, table="yes")),
    dict(name="ram-base-64-bit-cells-usable-range", machine=virt(), boot="loader", load=0x41000000,
         tree="cells64_range", expect=dict(kaddr=0x45208000, table="yes")),
    dict(name="ram-base-at-top-window-passes-4-gib", machine=virt(memory="3072"), boot="loader",
         load=0xE0000000, tree="ram_base_f0000000", expect=dict(kaddr=0xF0008000, **V7)),
    # The window ends at 4 GiB instead of wrapping: the moved copy above the kernel stays
    # executable.
    dict(name="ram-base-at-top-window-passes-4-gib-one-move", machine=virt(memory="3072"),
         boot="loader", load=0xF0010000, tree="ram_base_f0000000", image="4m",
         expect=lambda l, at: dict(kaddr=0xF0008000, **V7, **l.moved(at, 0xF0008000))),
    dict(name="ram-base-usable-memory-range-hyp", machine=virt(hyp=True), boot="loader",
         load=0x41000000, tree="usable_range", options={"loader.mode": "hyp"},
         expect=dict(mode="hyp", kaddr=0x44008000)),
    # The hypervisor stub alone, installed at the image's load address and
    # driven from SVC: an unknown request, then request 0, then a call that
    # must reach the table that request 0 named.
    dict(name="hyp-stub-requests", machine=virt(hyp=True), boot="loader", load=0x41000000,
         options={"loader.probe_hyp_stub": lambda l: hex(0x41000000 + l["setup_hypervisor_stub"])},
         pass_line="loader: hypervisor stub PASS"),
    # The re-entry from the EFI stub in each of its four states: the test
    # loader calls resume_from_efi_stub as the stub does, with QEMU's tree.
    dict(name="resume-svc-translation-off", machine=virt(), boot="loader", load=RESUME_LOAD,
         options=resume_options(), expect=dict(
             mode="svc", interrupt_mask="0x80", **V7, **RESUMED)),
    dict(name="resume-svc-translation-on", machine=virt(), boot="loader", load=RESUME_LOAD,
         options=resume_options(translation="on"), expect=dict(
             mode="svc", interrupt_mask="0x80", table="no", **RESUMED)),
    dict(name="resume-hyp-translation-off", machine=virt(hyp=True), boot="loader", load=RESUME_LOAD,
         options=resume_options(), expect=lambda l, at: dict(
             mode="hyp", hsctlr=0, table="yes", hvbar=at + l["kernel_entry_hyp_vectors"], **RESUMED)),
    dict(name="resume-hyp-translation-on", machine=virt(hyp=True), boot="loader", load=RESUME_LOAD,
         options=resume_options(translation="on"), expect=lambda l, at: dict(
             mode="hyp", table="no", hvbar=at + l["kernel_entry_hyp_vectors"], **RESUMED)),
    dict(name="resume-a7-hyp-translation-on", machine=virt("cortex-a7", hyp=True), boot="loader",
         load=RESUME_LOAD, options=resume_options(translation="on"), expect=lambda l, at: dict(
             mode="hyp", table="no", hvbar=at + l["kernel_entry_hyp_vectors"], **RESUMED)),
    # A firmware whose HSCTLR.TE has exceptions to HYP taken in Thumb state: the re-entry clears
    # it, or the final hypervisor call would run the ARM vector table as Thumb code.
    dict(name="resume-hyp-translation-on-thumb-exceptions", machine=virt(hyp=True), boot="loader",
         load=RESUME_LOAD, options=resume_options(translation="on", hsctlr_te="1"),
         expect=lambda l, at: dict(mode="hyp", table="no", hvbar=at + l["kernel_entry_hyp_vectors"],
                                   **RESUMED)),
    # A firmware in System mode, which has no SPSR: the kernel starts directly, in System mode,
    # with the firmware's masks; with translation off and on.
    *[dict(name=f"resume-system-mode-translation-{state}", machine=virt(), boot="loader",
           load=RESUME_LOAD, options=resume_options(resume_mode="sys", **extra),
           expect=dict(mode="sys", interrupt_mask="0x80", **table, **RESUMED))
      for state, extra, table in [("off", {}, V7), ("on", {"translation": "on"}, {"table": "no"})]],
    # What the re-entry cleans, seen by the clean recorder (SVC on max: the states in which it
    # works): the stretch from the cache dispatcher to the end of the re-entry, the kernel and the
    # image's written range; with the firmware's translation and caches on, the whole tree too,
    # here one padded past 256 KiB, more than a first-level data cache holds.
    *[dict(name=f"resume-svc-translation-{state}-cleans", machine=virt("max", hyp=True),
           boot="loader", load=RESUME_LOAD, tree="plain_padded",
           options=resume_options(record_cleans=hex(CLEAN_RECORD_ADDRESS), **extra),
           expect=lambda l, at, tree_cleaned=tree_cleaned: dict(
               mode="svc", interrupt_mask="0x80", r1="0xffffffff", r2=TREE_ADDRESS, tree="yes",
               tree_string="/chosen:tarnu,test-case:plain", kaddr=RESUME_KERNEL,
               **l.resume_cleaned(at, RESUME_KERNEL, "plain_padded" if tree_cleaned else None)))
      for state, extra, tree_cleaned in [("off", {}, False), ("on", {"translation": "on"}, True)]],
    # The image's clean and disable routines called in HYP mode with HSCTLR.CP15BEN clear (the
    # re-entry from the EFI stub runs them there): no exception, and HSCTLR.CP15BEN set after.
    dict(name="hyp-cache-operations-cp15ben-clear", machine=virt(hyp=True), boot="loader",
         load=0x41000000, pass_line="loader: HYP cache operations PASS",
         options={"loader.probe_hyp_cache_ops": lambda l: ":".join(
             hex(v) for v in (0x41000000 + l["clean_caches"], 0x41000000 + l["disable_caches"],
                              CLEAN_RECORD_ADDRESS, CLEAN_RECORD_ADDRESS + 0x400))}),
    # The bench checks itself: wrong expectations must make the test kernel fail.
    dict(name="self-check-wrong-kernel-address", machine=virt(), boot="kernel", want_failure=True,
         expect=dict(kaddr=0x40208000)),
    dict(name="self-check-wrong-mode", machine=virt(), boot="kernel", want_failure=True,
         expect=dict(mode="hyp")),
    dict(name="self-check-wrong-tree-string", machine=virt(), boot="loader", load=0x41000000,
         tree="plain", want_failure=True, expect=dict(tree_string="/chosen:tarnu,test-case:other")),
    dict(name="self-check-move-expected-but-none", machine=virt(), boot="loader", load=0x41000000,
         want_failure=True, expect=lambda l, at: l.moved(at, K)),
    dict(name="self-check-resume-interrupt-masks-differ", machine=virt(), boot="loader",
         load=RESUME_LOAD, options=resume_options(), want_failure=True,
         expect=dict(interrupt_mask="0xc0")),
    dict(name="self-check-range-not-cleaned", machine=virt("max", hyp=True), boot="loader",
         tree="ram_base_40400000", load=0x41000000, want_failure=True,
         options={"loader.record_cleans": hex(CLEAN_RECORD_ADDRESS)},
         expect=dict(clean_record=CLEAN_RECORD_ADDRESS, cleaned="0x40408000:0x40488000,0x40000000:0x40001000")),
    dict(name="self-check-kernel-bytes-differ", machine=virt(), boot="kernel", image="flipped-kernel",
         want_failure=True),
    dict(name="self-check-no-table-expected", machine=virt(), boot="kernel", want_failure=True,
         expect=dict(table="no")),
    # The boot console through semihosting: a good boot, and a corrupt payload.
    dict(name="console-messages-good-boot", machine=virt(), boot="kernel", image="semihosting",
         console="Uncompressing Tarnu... done, booting the kernel.\n",
         expect=dict(mode="svc", kaddr=K)),
    dict(name="console-messages-pl011", machine=virt(), boot="kernel", image="pl011",
         console="Uncompressing Tarnu... done, booting the kernel.\n", expect=dict(mode="svc", kaddr=K)),
    dict(name="corrupt-payload-halts", machine=virt(), boot="kernel", image="corrupt",
         halt=CORRUPT_MESSAGE),
    dict(name="corrupt-payload-halts-hyp", machine=virt(hyp=True), boot="kernel", image="corrupt",
         halt=CORRUPT_MESSAGE),
    dict(name="corrupt-payload-halts-arm926", machine=board("versatilepb", "arm926"), boot="kernel",
         image="corrupt", halt=CORRUPT_MESSAGE),
    dict(name="bad-magic-halts", machine=virt(), boot="kernel", image="bad-magic",
         halt="Input is not in the XZ format (wrong magic bytes)"),
    # A boot loader that loaded less than the whole file: the image halts before it reads its
    # address table, whether the cut falls in the compressed kernel or only in the data.
    dict(name="cut-in-kernel-halts", machine=virt(), boot="kernel", image="cut-in-kernel",
         halt=INCOMPLETE_MESSAGE, halt_before_unpacking=True),
    dict(name="cut-in-data-halts", machine=virt(), boot="loader", load=0x41000000, image="cut-in-data",
         halt=INCOMPLETE_MESSAGE, halt_before_unpacking=True),
    dict(name="cut-in-data-halts-sa1110", machine=board("versatilepb", "sa1110"), boot="kernel",
         load=0x10000, image="cut-in-data", halt=INCOMPLETE_MESSAGE, halt_before_unpacking=True),
]


def resolve(value, layout):
    return value(layout) if callable(value) else value


def command_for(case, build, layouts):
    image_name = case.get("image", "default")
    layout = layouts[image_name]
    boot = case["boot"]
    load = resolve(case.get("load", QEMU_LOAD if boot == "kernel" else None), layout)
    expect = case.get("expect", {})
    expect = expect(layout, load) if callable(expect) else expect
    words = ["tarnu-test"] + option_words(expect)
    command = ["qemu-system-arm", *case["machine"], "-nographic", "-monitor", "none", "-nic", "none"]
    if boot == "kernel":
        command += ["-kernel", layout.path]
    elif boot == "device":
        command += ["-device", f"loader,file={layout.path},addr={load:#x},cpu-num=0,force-raw=on"]
    elif boot == "uboot":
        command += ["-bios", UBOOT, "-device", f"loader,file={layout.path},addr={load:#x},force-raw=on"]
    elif boot == "loader":
        options = {"loader.image": hex(load)}
        if case.get("tree"):
            tree = os.path.join(build, "system", "trees", case["tree"] + ".dtb")
            command += ["-device", f"loader,file={tree},addr={TREE_ADDRESS:#x},force-raw=on"]
            options["loader.r2"] = hex(TREE_ADDRESS)
        options.update(case.get("options", {}))
        words += [f"{key}={resolve(value, layout)}" for key, value in options.items()]
        command += ["-kernel", os.path.join(build, "loader", "test-loader.bin"),
                    "-device", f"loader,file={layout.path},addr={load:#x},force-raw=on"]
    command += ["-semihosting-config", semihosting_config(words)]
    return command


def bootz_from_uboot():
    """A reaction for run_qemu: stops U-Boot's autoboot and boots the image with
    U-Boot's own tree."""
    sent = False

    def react(text, process):
        nonlocal sent
        if not sent and ("Hit any key" in text or "=> " in text):
            process.stdin.write(b"\r")
            process.stdin.flush()
            time.sleep(0.3)
            process.stdin.write(b"bootz 0x40400000 - ${fdtcontroladdr}\r")
            process.stdin.flush()
            sent = True

    return react


def run_case(case, build, layouts):
    start = time.monotonic()
    try:
        command = command_for(case, build, layouts)
    except Exception as error:  # a layout that the case cannot be built for
        return False, f"cannot set up: {error}", "", 0.0
    timeout = case.get("timeout", 20)
    if case.get("halt"):
        status, output = run_qemu(command, timeout, stop_texts=["-- System halted"])
        sequence = ("" if case.get("halt_before_unpacking") else "Uncompressing Tarnu...") + \
            "\n\n" + case["halt"] + "\n\n -- System halted"
        good = status is None and sequence in output.replace("\r\n", "\n") \
            and "done, booting" not in output and "test-kernel" not in output
        if case.get("halt_before_unpacking"):
            good = good and "Uncompressing" not in output
        # "-- System halted" must be the last thing the console says.
        good = good and output.rstrip("\r\n").endswith("-- System halted")
        reason = "halted with its message" if good else f"status {status}, no halt sequence"
    else:
        status, output = run_qemu(command, timeout,
                                  react=bootz_from_uboot() if case["boot"] == "uboot" else None)
        if case.get("want_failure"):
            good = status == 1 and "test-kernel: FAIL" in output
            reason = "failed as it should" if good else f"status {status}: the wrong expectation passed"
        else:
            good = status == 0 and case.get("pass_line", PASS_LINE) in output
            reason = "passed" if good else f"status {status}"
        if good and case.get("console") and case["console"] not in output:
            good, reason = False, "boot console messages missing"
    return good, reason, output, time.monotonic() - start


def load_layouts(build):
    layouts = {}
    for name, path in IMAGES.items():
        full = os.path.join(build, path)
        if os.path.exists(full):
            layouts[name] = Layout(full, build)
    return layouts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("names", nargs="*")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--verbose", action="store_true")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    layouts = load_layouts(build)
    cases = [c for c in CASES if not arguments.names or any(n in c["name"] for n in arguments.names)]
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        futures = {pool.submit(run_case, case, build, layouts): case for case in cases}
        for future in concurrent.futures.as_completed(futures):
            case = futures[future]
            good, reason, output, seconds = future.result()
            print(f"{'PASS' if good else 'FAIL'} {case['name']} ({seconds:.2f} s){'' if good else ': ' + reason}")
            if not good or arguments.verbose:
                for line in output.splitlines()[-40:]:
                    print("    " + line)
            passed += good
            failed += not good
            sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
