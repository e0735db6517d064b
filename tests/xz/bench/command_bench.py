#!/usr/bin/env python3
"""Wall time of the command `bootxz IN OUT` against `xz -d`, both decoding the
same file into a new file in the same directory.

usage: command_bench.py BOOTXZ IN.xz EXPECTED WORK_DIR [--rounds N]

The two commands run in turns, ROUNDS times each (5 by default); the best time
of each counts, since other work on the machine only ever adds time. Every
output is compared with EXPECTED, outside the timing; the benchmark fails on a
mismatch or a failed command."""

import argparse
import filecmp
import os
import subprocess
import sys
import time


def timed_run(command, out_path, to_stdout):
    if os.path.exists(out_path):
        os.remove(out_path)
    start = time.perf_counter()
    if to_stdout:
        with open(out_path, "wb") as out:
            result = subprocess.run(command, stdout=out)
    else:
        result = subprocess.run(command)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)}: exit {result.returncode}")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bootxz")
    parser.add_argument("stream")
    parser.add_argument("expected")
    parser.add_argument("work")
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    os.makedirs(arguments.work, exist_ok=True)
    out_path = os.path.join(arguments.work, "out.bin")
    commands = {
        "bootxz": ([arguments.bootxz, arguments.stream, out_path], False),
        "xz -d": (["xz", "-d", "-c", arguments.stream], True),
    }
    best = {name: float("inf") for name in commands}
    for _ in range(arguments.rounds):
        for name, (command, to_stdout) in commands.items():
            best[name] = min(best[name], timed_run(command, out_path, to_stdout))
            if not filecmp.cmp(out_path, arguments.expected, shallow=False):
                sys.exit(f"{name} decoded {arguments.stream} to wrong bytes")
    os.remove(out_path)
    print(f"bootxz against xz -d: {arguments.stream}, {os.path.getsize(arguments.stream)} -> "
          f"{os.path.getsize(arguments.expected)} bytes, best of {arguments.rounds} each")
    for name in commands:
        print(f"{name:8} {best[name] * 1000:8.1f} ms")
    print(f"wall-time ratio bootxz/xz -d {best['bootxz'] / best['xz -d']:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
