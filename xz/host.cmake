# The decoder built natively from the image's own sources, for bootxz, the
# tests and the benchmark.
include_guard(GLOBAL)
add_library(tarnu_xz STATIC
  ${CMAKE_SOURCE_DIR}/xz/heap.cpp
  ${CMAKE_SOURCE_DIR}/xz/crc32.cpp
  ${CMAKE_SOURCE_DIR}/xz/lzma_decoder.cpp
  ${CMAKE_SOURCE_DIR}/xz/lzma2.cpp
  ${CMAKE_SOURCE_DIR}/xz/arm_branch.cpp
  ${CMAKE_SOURCE_DIR}/xz/branch_filter.cpp
  ${CMAKE_SOURCE_DIR}/xz/stream.cpp
  ${CMAKE_SOURCE_DIR}/xz/xz.cpp)
target_include_directories(tarnu_xz PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(tarnu_xz PRIVATE -O2)
