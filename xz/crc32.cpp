#include "xz/crc32.h"

uint32_t crc32_table[256];

namespace {

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;
// Below this length the lanes' combination costs more than it saves.
constexpr uint32_t CRC32_LANE_MIN = 1024;
constexpr uint32_t CRC32_LANES = 4;

[[gnu::always_inline]] inline uint32_t crc32_step(uint32_t c, uint8_t byte) {
  return crc32_table[(c ^ byte) & 0xFF] ^ (c >> 8);
}

// a * b modulo the polynomial, both in the reflected form in which bit 31
// stands for x^0.
uint32_t multiply_modulo(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ CRC32_POLYNOMIAL : b >> 1;
  }
  return product;
}

// x^(8 * count) modulo the polynomial: the effect of count zero bytes on the
// CRC register.
uint32_t zero_bytes_operator(uint32_t count) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t power = 1u << 23;   // x^8
  for (; count != 0; count >>= 1) {
    if (count & 1) result = multiply_modulo(result, power);
    power = multiply_modulo(power, power);
  }
  return result;
}

// The bytes in aligned little-endian words: one load and one exclusive-or
// per word, then the word's four table steps. The image is built without
// unaligned accesses (ARMv5), so a buffer is first brought to a multiple of 4
// byte by byte.
[[gnu::always_inline]] inline uint32_t load_aligned_word(const uint8_t* bytes) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little-endian");
  uint32_t word;
  __builtin_memcpy(&word, __builtin_assume_aligned(bytes, 4), 4);
  return word;
}

[[gnu::always_inline]] inline uint32_t crc32_word_step(uint32_t c, const uint8_t* bytes) {
  c ^= load_aligned_word(bytes);
  c = crc32_table[c & 0xFF] ^ (c >> 8);
  c = crc32_table[c & 0xFF] ^ (c >> 8);
  c = crc32_table[c & 0xFF] ^ (c >> 8);
  return crc32_table[c & 0xFF] ^ (c >> 8);
}

}  // namespace

void crc32_build_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? CRC32_POLYNOMIAL : 0);
    crc32_table[i] = c;
  }
}

// Still one table lookup per byte, read a word at a time, and a long buffer
// runs as four independent chains over its quarters, which the processor overlaps; the
// register is linear, so crc(A B) = crc(A) shifted over |B| zero bytes, xor
// crc(B) started from 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length) {
  uint32_t c = ~crc;
  for (; length != 0 && (reinterpret_cast<uintptr_t>(bytes) & 3) != 0; --length)
    c = crc32_step(c, *bytes++);
  if (length >= CRC32_LANE_MIN * CRC32_LANES) {
    uint32_t lane = (length / CRC32_LANES) & ~3u;  // keeps every lane aligned
    const uint8_t* p0 = bytes;
    const uint8_t* p1 = p0 + lane;
    const uint8_t* p2 = p1 + lane;
    const uint8_t* p3 = p2 + lane;
    uint32_t c0 = c, c1 = 0, c2 = 0, c3 = 0;
    for (uint32_t i = 0; i < lane; i += 4) {
      c0 = crc32_word_step(c0, p0 + i);
      c1 = crc32_word_step(c1, p1 + i);
      c2 = crc32_word_step(c2, p2 + i);
      c3 = crc32_word_step(c3, p3 + i);
    }
    uint32_t shift = zero_bytes_operator(lane);
    c = multiply_modulo(shift, c0) ^ c1;
    c = multiply_modulo(shift, c) ^ c2;
    c = multiply_modulo(shift, c) ^ c3;
    bytes += lane * CRC32_LANES;
    length -= lane * CRC32_LANES;
  }
  for (; length >= 4; length -= 4, bytes += 4) c = crc32_word_step(c, bytes);
  for (; length != 0; --length) c = crc32_step(c, *bytes++);
  return ~c;
}
