# XZ decoder sources of the image. All of it runs after the address-table
# fix-up.
IMAGE_LATE_SOURCES += \
  xz/heap.cpp \
  xz/crc32.cpp \
  xz/lzma_decoder.cpp \
  xz/lzma2.cpp \
  xz/arm_branch.cpp \
  xz/stream.cpp \
  xz/xz.cpp
