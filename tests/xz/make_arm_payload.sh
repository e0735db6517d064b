#!/usr/bin/env bash
# 16 MiB of real ARM code from installed Debian packages: the ARM-state code
# sections of U-Boot and of the arm-none-eabi libgcc objects, then the armhf C
# and C++ runtime libraries, cut at 16 MiB.
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  cat /usr/lib/u-boot/qemu_arm/u-boot.bin
  for archive in "$(arm-none-eabi-gcc -marm -march=armv5te -print-libgcc-file-name)"; do
    mkdir -p "$work/o" && (cd "$work/o" && rm -f ./*.o && arm-none-eabi-ar x "$archive")
    for object in "$work"/o/*.o; do
      arm-none-eabi-objcopy -O binary --only-section=.text "$object" "$work/t" 2>/dev/null &&
        cat "$work/t"
    done
  done
  for library in libc.so.6 libstdc++.so.6 libm.so.6 libgomp.so.1 libasan.so.8 libubsan.so.1 libc.a libm.a; do
    [ -f "/usr/arm-linux-gnueabihf/lib/$library" ] && cat "/usr/arm-linux-gnueabihf/lib/$library"
  done
} > "$work/all"
head -c 16777216 "$work/all" > "$out"
[ "$(stat -c %s "$out")" = 16777216 ] || { echo "not enough ARM code for $out" >&2; exit 1; }
