#!/usr/bin/env bash
# The image's ARM decoder against the host's C++ decoder on the fuzzers'
# inputs: both replay the seeds (whole, cut and damaged) and whatever corpora
# the fuzzers have gathered, and must leave the same results, output and
# decoder state line for line.
#   compare_replays.sh HOST_REPLAY "EMULATOR" ARM_REPLAY FUZZ_DIR WORK_DIR
set -euo pipefail
host=$1 emulator=$2 arm=$3 fuzz=$4 work=$5
mkdir -p "$work"
for harness in decompress lzma2; do
  for set in seeds corpus; do
    dir=$fuzz/$set/$harness
    [ -d "$dir" ] || continue
    damage=$([ $set = seeds ] && echo --damage || true)
    "$host" $harness $damage "$dir" > "$work/$set-$harness.host"
    $emulator "$arm" $harness $damage "$dir" > "$work/$set-$harness.arm"
    runs=$(wc -l < "$work/$set-$harness.host")
    if ! cmp -s "$work/$set-$harness.host" "$work/$set-$harness.arm"; then
      echo "$set/$harness: the ARM decoder differs from the host's:"
      diff "$work/$set-$harness.host" "$work/$set-$harness.arm" | head -20
      exit 1
    fi
    echo "$set/$harness: $runs runs alike"
    [ $set = corpus ] || [ "$runs" -gt 0 ] || { echo "$dir: no seeds"; exit 1; }
  done
done
