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

}  // namespace

void crc32_build_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? CRC32_POLYNOMIAL : 0);
    crc32_table[i] = c;
  }
}

// Still one table lookup per byte, but a long buffer runs as four
// independent chains over its quarters, which the processor overlaps; the
// register is linear, so crc(A B) = crc(A) shifted over |B| zero bytes, xor
// crc(B) started from 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length) {
  uint32_t c = ~crc;
  if (length >= CRC32_LANE_MIN * CRC32_LANES) {
    uint32_t lane = length / CRC32_LANES;
    const uint8_t* p0 = bytes;
    const uint8_t* p1 = p0 + lane;
    const uint8_t* p2 = p1 + lane;
    const uint8_t* p3 = p2 + lane;
    uint32_t c0 = c, c1 = 0, c2 = 0, c3 = 0;
    for (uint32_t i = 0; i < lane; ++i) {
      c0 = crc32_step(c0, p0[i]);
      c1 = crc32_step(c1, p1[i]);
      c2 = crc32_step(c2, p2[i]);
      c3 = crc32_step(c3, p3[i]);
    }
    uint32_t shift = zero_bytes_operator(lane);
    c = multiply_modulo(shift, c0) ^ c1;
    c = multiply_modulo(shift, c) ^ c2;
    c = multiply_modulo(shift, c) ^ c3;
    bytes += lane * CRC32_LANES;
    length -= lane * CRC32_LANES;
  }
  for (uint32_t i = 0; i < length; ++i) c = crc32_step(c, bytes[i]);
  return ~c;
}
