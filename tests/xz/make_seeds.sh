#!/usr/bin/env bash
# Seed corpora for the fuzzers: small .xz streams made by the xz tool with
# varied options, and raw LZMA2 data behind the LZMA2 harness's 3-byte prefix.
set -euo pipefail
out=$1
mkdir -p "$out/decompress" "$out/lzma2" "$out/payload"
p=$out/payload
head -c 20000 /usr/lib/u-boot/qemu_arm/u-boot.bin > "$p/code" 2>/dev/null ||
  head -c 20000 /dev/zero > "$p/code"
python3 - "$p" <<'PY'
import random, sys
d = sys.argv[1]
r = random.Random(7)
words = [b"boot", b"image", b"kernel", b"memory", b"tree", b"cache", b"page"]
open(d + "/text", "wb").write(b" ".join(r.choice(words) for _ in range(3000)))
open(d + "/random", "wb").write(bytes(r.getrandbits(8) for _ in range(3000)))
open(d + "/mixed", "wb").write(open(d + "/text", "rb").read()[:4000] +
                               bytes(r.getrandbits(8) for _ in range(1000)) + bytes(2000))
PY
: > "$p/empty"
i=0
for f in code text random mixed empty; do
  for o in "-0 --check=crc32" "-6 --check=none" "-9e --check=crc32" "--arm --lzma2=preset=6 --check=crc32" \
           "-T2 --block-size=3000 --check=crc32" "--block-size=2500 --check=none -1" \
           "--lzma2=preset=6,lc=0,lp=4,pb=4 --check=crc32" "--lzma2=preset=1,dict=4KiB --check=crc32"; do
    xz --stdout $o "$p/$f" > "$out/decompress/$f-$i.xz"
    i=$((i + 1))
  done
  for o in "preset=6" "preset=0" "preset=6,lc=4,lp=0,pb=0" "preset=9,dict=4KiB"; do
    { printf '\x10\x10\x00'; xz --format=raw --stdout --lzma2=$o "$p/$f"; } > "$out/lzma2/$f-$i.bin"
    i=$((i + 1))
  done
done

# Whole files for the walk over streams: single streams, concatenations, empty
# streams, stream padding and what is not padding.
mkdir -p "$out/streams"
s=$out/streams
xz --stdout --check=crc32 < /dev/null > "$s/empty.xz"
xz --stdout --check=crc32 --arm --lzma2=preset=6 "$p/code" > "$s/one.xz"
xz --stdout --check=none -0 "$p/text" > "$s/text.xz"
cat "$s/text.xz" "$s/one.xz" > "$s/two.xz"
{ cat "$s/one.xz"; head -c 8 /dev/zero; cat "$s/empty.xz"; head -c 4 /dev/zero; } > "$s/padded.xz"
{ cat "$s/text.xz"; head -c 5 /dev/zero; } > "$s/odd_padding.xz"
{ cat "$s/empty.xz"; printf '\120\303\000\000'; } > "$s/size_word.xz"
