/*
 * Finds a stream's unpacked size by reading backwards from its end, sets up the decoder's heap,
 * and moves whole files in and out of memory. The footer gives the index length, which locates the
 * records to add up. Failures are reported as false.
 */
#include "tools/xz_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xz/heap.h"

namespace {

uint32_t read_le32(const uint8_t* bytes) {
  return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

bool read_varint(const uint8_t* bytes, size_t size, size_t* pos, uint64_t* value) {
  *value = 0;
  // Nine groups of seven bits at most, so the value fits in 63 bits. pos is left after the last
  // byte read.
  for (int shift = 0; shift < 63; shift += 7) {
    if (*pos >= size) return false;
    uint8_t b = bytes[(*pos)++];
    *value |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

bool xz_index_unpacked_size(const uint8_t* input, size_t size, uint64_t* unpacked_size) {
  // 12 bytes each for the stream header and the footer; the subtractions below rely on it.
  if (size < 24) return false;
  const uint8_t* footer = input + size - 12;
  if (footer[10] != 0x59 || footer[11] != 0x5A) return false;
  uint64_t index_length = (uint64_t{read_le32(footer + 4)} + 1) * 4;
  if (index_length > size - 24) return false;
  const uint8_t* index = footer - index_length;
  size_t end = index_length - 4;  // the index's CRC-32 follows its records
  size_t pos = 1;
  uint64_t count = 0;
  if (index[0] != 0 || !read_varint(index, end, &pos, &count)) return false;
  uint64_t total = 0;
  // A damaged count cannot run on: each record takes at least two bytes, and read_varint fails at
  // end.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded = 0, unpacked = 0;
    if (!read_varint(index, end, &pos, &unpadded) || !read_varint(index, end, &pos, &unpacked))
      return false;
    total += unpacked;
  }
  *unpacked_size = total;
  return true;
}

bool xz_find_unpacked_size(const uint8_t* input, size_t size, uint64_t* unpacked_size) {
  // The plain ending is tried first, then the one 4 bytes earlier.
  return xz_index_unpacked_size(input, size, unpacked_size) ||
         (size >= 4 && xz_index_unpacked_size(input, size - 4, unpacked_size));
}

void use_image_heap() {
  alignas(8) static uint8_t heap_memory[0x10000];
  heap_start = reinterpret_cast<uintptr_t>(heap_memory);
  heap_end = heap_start + sizeof(heap_memory);
  // Resetting these forgets all earlier allocations, so nothing from a previous decode may still
  // be in use.
  heap_next = 0;
  heap_live_count = 0;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
  bool ok = ferror(file) == 0;
  fclose(file);
  return ok;
}

bool view_file(const std::string& path, file_view* view) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat status;
  void* mapping = MAP_FAILED;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
    mapping = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // A mapping outlives its descriptor.
  close(fd);
  if (mapping != MAP_FAILED) {
    view->data = static_cast<const uint8_t*>(mapping);
    view->size = static_cast<size_t>(status.st_size);
    return true;
  }
  if (!read_file(path, &view->copy)) return false;
  // data points into the view's own copy, which must stay unchanged while data is used.
  view->data = view->copy.data();
  view->size = view->copy.size();
  return true;
}

bool write_file(const std::string& path, const uint8_t* bytes, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = size == 0 || fwrite(bytes, 1, size, file) == size;
  // fclose comes first so that it runs even after a failed write; it also reports errors from
  // flushing buffered bytes.
  return fclose(file) == 0 && ok;
}
