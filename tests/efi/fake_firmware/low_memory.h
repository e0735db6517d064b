// Memory below 4 GiB for firmware data that the stub reaches through 32-bit
// addresses (event logs), on the native host build too. The bytes end right
// before an inaccessible page, so that a read past them faults.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fake_firmware {

// A private anonymous mapping that lies wholly below 4 GiB, readable and
// writable, whose pages cost nothing until touched; throws failure when
// there is none.
void* map_below_4_gib(size_t size, const char* failure);

class low_buffer {
 public:
  // size bytes, zeroed, ending at a guard page; the start is moved down to a
  // multiple of alignment (the end then lies up to alignment - 1 bytes before
  // the guard).
  explicit low_buffer(size_t size, size_t alignment = 1);
  ~low_buffer();
  low_buffer(const low_buffer&) = delete;
  low_buffer& operator=(const low_buffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_)); }
  uint32_t address_of(size_t offset) const { return address() + static_cast<uint32_t>(offset); }

 private:
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace fake_firmware
