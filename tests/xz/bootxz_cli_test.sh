#!/usr/bin/env bash
# bootxz IN OUT: decodes to the original and exits 0; on a damaged stream it
# prints the driver's message on stderr and exits 1.
set -u
bootxz=$1
work=$2
mkdir -p "$work"
head -c 100000 /usr/lib/u-boot/qemu_arm/u-boot.bin > "$work/in.bin" 2>/dev/null ||
  seq 1 20000 > "$work/in.bin"
xz --stdout --check=crc32 --arm --lzma2=preset=6 "$work/in.bin" > "$work/in.xz" || exit 1
"$bootxz" "$work/in.xz" "$work/out.bin" || { echo "decode failed"; exit 1; }
cmp "$work/in.bin" "$work/out.bin" || exit 1
printf 'not xz at all' > "$work/bad.xz"
"$bootxz" "$work/bad.xz" "$work/bad.out" 2> "$work/err.txt"
[ $? = 1 ] || { echo "wrong exit status"; exit 1; }
grep -qx "Input is not in the XZ format (wrong magic bytes)" "$work/err.txt" || exit 1
xz --stdout --check=crc64 "$work/in.bin" > "$work/crc64.xz"
"$bootxz" "$work/crc64.xz" "$work/crc64.out" 2> "$work/err.txt"
[ $? = 1 ] && grep -qx "Input was encoded with settings that are not supported by this XZ decoder" "$work/err.txt"
