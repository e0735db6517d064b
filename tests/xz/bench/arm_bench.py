#!/usr/bin/env python3
"""Instructions per output byte of the image's XZ decoder and of liblzma on
32-bit ARM, counted under qemu-arm by the project's plugin.

usage: arm_bench.py BENCH_PROGRAM PLUGIN IN.xz EXPECTED [--profile DIR]

Each decoder runs once with 1 round and once with 3 rounds (all four runs in
parallel); one decode costs (count of 3 rounds - count of 1 round) / 2. Every
run compares its output with EXPECTED and the benchmark fails on a mismatch.
With --profile, the 3-round runs also write per-address counts to DIR."""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

DECODERS = ("tarnu", "liblzma")
ROUNDS = (1, 3)


def count(program, plugin, decoder, rounds, stream, expected, work, profile):
    total = os.path.join(work, f"{decoder}-{rounds}.total")
    arguments = f"{plugin},total={total}"
    if profile and rounds == ROUNDS[-1]:
        arguments += f",pcs={os.path.join(profile, decoder + '.pcs')}"
    result = subprocess.run(["qemu-arm", "-plugin", arguments, program, decoder, str(rounds),
                             stream, expected], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{decoder}, {rounds} rounds: exit {result.returncode}\n{result.stderr}")
    with open(total) as f:
        return int(f.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("plugin")
    parser.add_argument("stream")
    parser.add_argument("expected")
    parser.add_argument("--profile")
    arguments = parser.parse_args()
    if arguments.profile:
        os.makedirs(arguments.profile, exist_ok=True)
    unpacked = os.path.getsize(arguments.expected)
    if unpacked == 0:
        sys.exit("the expected output is empty")
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(4) as pool:
        jobs = {(decoder, rounds): pool.submit(count, arguments.program, arguments.plugin, decoder,
                                               rounds, arguments.stream, arguments.expected, work,
                                               arguments.profile)
                for decoder in DECODERS for rounds in ROUNDS}
        counts = {key: job.result() for key, job in jobs.items()}
    per_byte = {decoder: (counts[(decoder, ROUNDS[1])] - counts[(decoder, ROUNDS[0])])
                / (ROUNDS[1] - ROUNDS[0]) / unpacked for decoder in DECODERS}
    print(f"ARM decoder benchmark: {arguments.stream}, "
          f"{os.path.getsize(arguments.stream)} -> {unpacked} bytes")
    print(f"{'decoder':10} {'instructions per output byte':>30} {'ratio':>7}")
    for decoder in DECODERS:
        print(f"{decoder:10} {per_byte[decoder]:30.2f} {per_byte[decoder] / per_byte['liblzma']:7.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
