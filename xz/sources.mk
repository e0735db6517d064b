# XZ decoder sources of the image. All of it runs after the address-table
# fix-up.
IMAGE_LATE_SOURCES += \
  xz/heap.cpp \
  xz/crc32.cpp \
  xz/lzma_decoder.cpp \
  xz/lzma2.cpp \
  xz/arm_branch.cpp \
  xz/branch_filter.cpp \
  xz/stream.cpp \
  xz/xz.cpp

# What runs per stream, block or LZMA2 chunk and not per byte is built for
# size: the container (stream, block and index headers), the chunk layer, the
# driver and the heap. The LZMA decoder, the ARM converter and CRC-32 keep -O2:
# the ARM benchmark (make bench-xz-arm) counts the same 64.28 instructions per
# output byte either way.
%/xz/stream.cpp.o %/xz/lzma2.cpp.o %/xz/xz.cpp.o %/xz/heap.cpp.o: CXXFLAGS_ARM += -Os
