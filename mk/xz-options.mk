# The image's compressed kernel: one .xz stream with a CRC-32 check, the ARM
# branch converter and LZMA2 with a 32 MiB dictionary, lc 3, lp 0, pb 2.
# Written only here and kept on one line: mk/image.mk compresses the kernel
# with it, tests/xz/area.mk the benchmark payloads, and tests/xz/CMakeLists.txt
# reads it for the differential test's image_options cases.
XZ_OPTIONS := --format=xz --check=crc32 --threads=1 --arm --lzma2=preset=9,dict=32MiB,lc=3,lp=0,pb=2
