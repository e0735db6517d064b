#!/usr/bin/env bash
# bootxz IN OUT: decodes to the original and exits 0; on a damaged stream it
# prints the driver's message on stderr and exits 1. Whole files are read as
# xz -d reads them: every stream, with stream padding between and after them;
# what xz -d refuses, bootxz refuses with one of the decoder's messages and
# writes no output.
set -u
bootxz=$1
work=$2
mkdir -p "$work"
head -c 100000 /usr/lib/u-boot/qemu_arm/u-boot.bin > "$work/in.bin" 2>/dev/null ||
  seq 1 20000 > "$work/in.bin"
xz --stdout --check=crc32 --arm --lzma2=preset=6 "$work/in.bin" > "$work/in.xz" || exit 1
"$bootxz" "$work/in.xz" "$work/out.bin" || { echo "decode failed"; exit 1; }
cmp "$work/in.bin" "$work/out.bin" || exit 1
# A file that cannot be mapped (a pipe) is read instead.
cat "$work/in.xz" | "$bootxz" /dev/stdin "$work/pipe.out" || { echo "decode from a pipe failed"; exit 1; }
cmp "$work/in.bin" "$work/pipe.out" || exit 1
printf 'not xz at all' > "$work/bad.xz"
"$bootxz" "$work/bad.xz" "$work/bad.out" 2> "$work/err.txt"
[ $? = 1 ] || { echo "wrong exit status"; exit 1; }
grep -qx "Input is not in the XZ format (wrong magic bytes)" "$work/err.txt" || exit 1
xz --stdout --check=crc64 "$work/in.bin" > "$work/crc64.xz"
"$bootxz" "$work/crc64.xz" "$work/crc64.out" 2> "$work/err.txt"
[ $? = 1 ] && grep -qx "Input was encoded with settings that are not supported by this XZ decoder" "$work/err.txt" || exit 1

# Parts of multi-stream files: a 50 KB stream as the image packs its kernel, a
# 100 KB one with LZMA2 alone and no check, an empty stream, padding and junk.
parts=$work/parts
mkdir -p "$parts"
head -c 50000 "$work/in.bin" > "$parts/fifty.bin"
seq 1 100000 | head -c 100000 > "$parts/hundred.bin"
xz --stdout --check=crc32 --arm --lzma2=preset=6 "$parts/fifty.bin" > "$parts/a"
xz --stdout --check=none "$parts/hundred.bin" > "$parts/b"
xz --stdout --check=crc32 < /dev/null > "$parts/empty"
for n in 3 4 5 8 12; do head -c "$n" /dev/zero > "$parts/zero$n"; done
printf 'garbage!' > "$parts/junk8"
printf 'sixteen junk byt' > "$parts/junk16"
printf '\120\303\000\000' > "$parts/size_word"  # 50000, little-endian
head -c 40 "$parts/b" > "$parts/b_cut"

corrupt="XZ-compressed data is corrupt"
not_xz="Input is not in the XZ format (wrong magic bytes)"
failures=0
# Each case: its name, what bootxz must do (same: the output of xz -d; or the
# message it must print while xz -d refuses the file too) and its parts.
while read -r name expect files; do
  [ -n "$name" ] || continue
  file=$work/case-$name.xz
  (cd "$parts" && cat $files) > "$file"
  rm -f "$work/case-$name.out"
  "$bootxz" "$file" "$work/case-$name.out" 2> "$work/case-$name.err"
  status=$?
  if [ "$expect" = same ]; then
    xz --decompress --stdout "$file" > "$work/case-$name.xz-out" || {
      echo "$name: xz -d refuses the case itself"; failures=$((failures + 1)); continue; }
    if [ $status != 0 ] || ! cmp -s "$work/case-$name.xz-out" "$work/case-$name.out"; then
      echo "$name: bootxz status $status, output differs from xz -d: $(cat "$work/case-$name.err")"
      failures=$((failures + 1))
    fi
  else
    message=$corrupt
    [ "$expect" = not_xz ] && message=$not_xz
    if xz --decompress --stdout "$file" > /dev/null 2>&1; then
      echo "$name: xz -d accepts the case"; failures=$((failures + 1))
    fi
    if [ $status != 1 ] || [ "$(cat "$work/case-$name.err")" != "$message" ] ||
       [ -e "$work/case-$name.out" ]; then
      echo "$name: bootxz status $status, message '$(cat "$work/case-$name.err")', want '$message' and no output"
      failures=$((failures + 1))
    fi
  fi
done <<'CASES'
two_streams            same     a b
three_streams          same     b a b
padding_4              same     a zero4
padding_8              same     a zero8
padding_12             same     a zero12
padding_between        same     a zero8 b zero4
empty_stream           same     empty
empty_streams_around   same     empty a empty empty
padding_after_empty    same     empty zero12 b
padding_3              corrupt  a zero3
padding_5              corrupt  a zero5
padding_5_between      not_xz   a zero5 b
size_word_after        corrupt  a size_word
junk_after             corrupt  a junk8
longer_junk_after      not_xz   a junk16
junk_between           not_xz   a junk16 b
padding_before         not_xz   zero4 a
second_cut_short       corrupt  a b_cut
only_padding           not_xz   zero12
CASES

# 50 KB then 100 KB unpack to 150,000 bytes, not to the size in the last index.
[ "$(wc -c < "$work/case-two_streams.out")" = 150000 ] || {
  echo "two_streams: $(wc -c < "$work/case-two_streams.out") bytes"; failures=$((failures + 1)); }
: > "$work/empty_file.xz"
"$bootxz" "$work/empty_file.xz" "$work/empty_file.out" 2> "$work/err.txt"
[ $? = 1 ] && [ "$(cat "$work/err.txt")" = "$corrupt" ] && [ ! -e "$work/empty_file.out" ] || {
  echo "empty file: not refused as corrupt"; failures=$((failures + 1)); }
[ $failures = 0 ]
