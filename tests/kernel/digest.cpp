/*
 * Computes a table-driven CRC-32 and compares the kernel's bytes, taken in two chained pieces,
 * with the digest stored between them.
 */
#include "tests/kernel/digest.h"

namespace {

struct crc32_table {
  uint32_t entries[256];
};

constexpr crc32_table make_crc32_table() {
  crc32_table table{};
  for (uint32_t index = 0; index < 256; ++index) {
    uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) {
      // Index 128 shifts down to 1 in seven steps, and the eighth turns it into 0xedb88320.
      value = (value & 1) != 0 ? (value >> 1) ^ 0xedb88320u : value >> 1;
    }
    table.entries[index] = value;
  }
  return table;
}

constexpr crc32_table table = make_crc32_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length) {
  // Undoes the final inversion of an earlier call, so passing its result back in continues the
  // same CRC; 0 starts a new one.
  crc = ~crc;
  for (uint32_t index = 0; index < length; ++index) {
    crc = table.entries[(crc ^ bytes[index]) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

bool kernel_digest_matches(uint32_t* computed) {
  const uint8_t* digest_word = reinterpret_cast<const uint8_t*>(&kernel_digest);
  uint32_t crc = crc32_update(0, kernel_start, static_cast<uint32_t>(digest_word - kernel_start));
  uint32_t linked_size = static_cast<uint32_t>(kernel_linked_end - kernel_start);
  // A smaller total would make the subtraction below wrap to a huge length.
  if (kernel_total_size < linked_size) {
    *computed = crc;
    return false;
  }
  crc = crc32_update(crc, kernel_linked_end, kernel_total_size - linked_size);
  *computed = crc;
  return crc == kernel_digest;
}
