#!/usr/bin/env python3
"""Time from image entry to kernel start with the 16 MiB test kernel, caches
enabled at once versus deferred until right before unpacking.

usage: bench_boot.py BUILD_DIR [--runs N]

The test loader stores the generic timer's physical count just before it
enters the image; the test kernel reads it again on entry and prints the
difference. Each placement runs twice: in real time, and with -icount
shift=0, where every emulated instruction takes 1 ns of virtual time, so the
count gives the number of instructions. QEMU does not model caches, so the
difference between the rows is emulation cost (page-table walks, cache
maintenance loops), not a cache effect."""

import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

KERNEL_ADDRESS = 0x40808000  # RAM base 0x40800000 from the tree below
TREE = "ram_base_40800000"


def placements(layout):
    return [
        ("caches on at once, no move", layout.early_no_move_load(KERNEL_ADDRESS), TREE, KERNEL_ADDRESS),
        ("caches deferred, no move", layout.deferred_no_move_load(KERNEL_ADDRESS), TREE, KERNEL_ADDRESS),
        ("caches on at once, one move", 0x40020000, None, 0x40008000),
    ]


def measure(build, image, load, tree, kernel_address, icount):
    words = ["tarnu-test", f"kaddr={kernel_address:#x}", f"stamp={run.STAMP_ADDRESS:#x}",
             f"loader.image={load:#x}", f"loader.stamp={run.STAMP_ADDRESS:#x}"]
    command = ["qemu-system-arm", *run.virt(), "-nographic", "-monitor", "none", "-nic", "none",
               "-kernel", os.path.join(build, "loader", "test-loader.bin"),
               "-device", f"loader,file={image},addr={load:#x},force-raw=on"]
    if tree:
        tree_file = os.path.join(build, "system", "trees", tree + ".dtb")
        command += ["-device", f"loader,file={tree_file},addr={run.TREE_ADDRESS:#x},force-raw=on"]
        words.append(f"loader.r2={run.TREE_ADDRESS:#x}")
    if icount:
        command += ["-icount", "shift=0"]
    command += ["-semihosting-config", run.semihosting_config(words)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    output = result.stdout + result.stderr
    found = re.search(r"boot-ticks (0x[0-9a-f]+) counter-frequency (0x[0-9a-f]+)", output)
    if result.returncode != 0 or run.PASS_LINE not in output or not found:
        sys.exit(f"boot failed:\n{output}")
    ticks, frequency = int(found.group(1), 16), int(found.group(2), 16)
    return ticks / frequency  # seconds of (virtual) time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    image = os.path.join(build, "system", "boot-16m.img")
    layout = run.Layout(image, build)
    print(f"image {image}: {len(layout.data)} bytes, kernel {layout.unpacked_size} bytes")
    print(f"{'placement':32} {'load':>10} {'real time (ms)':>15} {'instructions (M)':>17}")
    for name, load, tree, kernel_address in placements(layout):
        real = [measure(build, image, load, tree, kernel_address, False) for _ in range(arguments.runs)]
        counted = [measure(build, image, load, tree, kernel_address, True) for _ in range(arguments.runs)]
        print(f"{name:32} {load:#10x} {statistics.median(real) * 1e3:15.1f} "
              f"{statistics.median(counted) * 1e9 / 1e6:17.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
