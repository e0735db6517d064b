/*
 * Maps memory that 32-bit addresses can reach and places a buffer against a guard page at its end.
 */
#include "low_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace fake_firmware {

void* map_below_4_gib(size_t size, const char* failure) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#ifdef MAP_32BIT
  flags |= MAP_32BIT;
#endif
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (mapping == MAP_FAILED) {
    throw std::runtime_error(failure);
  }
  // Needed because the flag may not exist; the sum is 64-bit so that it cannot wrap.
  if (uint64_t{reinterpret_cast<uintptr_t>(mapping)} + size > (uint64_t{1} << 32)) {
    munmap(mapping, size);
    throw std::runtime_error(failure);
  }
  return mapping;
}

low_buffer::low_buffer(size_t size, size_t alignment) : size_(size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Alignment adds room for moving the start down. With 4096-byte pages, 100 bytes aligned to 8
  // start at 3992 and end 4 bytes before the guard.
  size_t data_pages = (size + alignment + page - 1) / page;
  mapping_size_ = (data_pages + 1) * page;
  mapping_ = map_below_4_gib(mapping_size_, "no memory below 4 GiB");
  uint8_t* guard = static_cast<uint8_t*>(mapping_) + data_pages * page;
  mprotect(guard, page, PROT_NONE);
  uintptr_t start = reinterpret_cast<uintptr_t>(guard) - size;
  data_ = reinterpret_cast<uint8_t*>(start - start % alignment);
}

low_buffer::~low_buffer() { munmap(mapping_, mapping_size_); }

}  // namespace fake_firmware
