// libFuzzer harness: the string helpers against the host libc on arbitrary
// bytes. Every buffer is its own allocation of exactly its size, so that
// AddressSanitizer reports any byte read or written outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/string_helpers.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

void require(bool condition) {
  if (!condition) abort();
}

// A heap copy of exactly these bytes.
struct exact_buffer {
  unsigned char* bytes;
  size_t size;
  exact_buffer(const uint8_t* data, size_t length)
      : bytes(static_cast<unsigned char*>(std::malloc(length ? length : 1))), size(length) {
    if (length) std::memcpy(bytes, data, length);
  }
  ~exact_buffer() { std::free(bytes); }
  exact_buffer(const exact_buffer&) = delete;
  exact_buffer& operator=(const exact_buffer&) = delete;
};

void check_comparisons(const exact_buffer& a, const exact_buffer& b) {
  const size_t count = a.size < b.size ? a.size : b.size;
  const int result = tarnu_memcmp(a.bytes, b.bytes, count);
  require(sign(result) == sign(std::memcmp(a.bytes, b.bytes, count)));
  for (size_t index = 0; index < count; ++index) {
    if (a.bytes[index] != b.bytes[index]) {
      require(result == int{a.bytes[index]} - int{b.bytes[index]});
      break;
    }
  }
  // As strings: only when each holds a NUL within its own bytes.
  if (std::memchr(a.bytes, 0, a.size) && std::memchr(b.bytes, 0, b.size)) {
    const char* a_text = reinterpret_cast<const char*>(a.bytes);
    const char* b_text = reinterpret_cast<const char*>(b.bytes);
    require(sign(tarnu_strcmp(a_text, b_text)) == sign(std::strcmp(a_text, b_text)));
  }
}

void check_searches(const exact_buffer& block, int c) {
  require(tarnu_memchr(block.bytes, c, block.size) == std::memchr(block.bytes, c, block.size));
  const char* text = reinterpret_cast<const char*>(block.bytes);
  for (size_t maximum = 0; maximum <= block.size; maximum += 1 + block.size / 8)
    require(tarnu_strnlen(text, maximum) == strnlen(text, maximum));
  if (std::memchr(block.bytes, 0, block.size)) {
    require(tarnu_strlen(text) == std::strlen(text));
    require(tarnu_strrchr(text, c) == std::strrchr(text, c));
  }
}

// Copies within one buffer, overlapping or not, against memmove on a copy.
void check_copies(const exact_buffer& block, size_t to, size_t from, int c) {
  if (block.size == 0) return;
  to %= block.size;
  from %= block.size;
  const size_t room = block.size - (to > from ? to : from);
  const size_t count = room ? (to ^ from ^ static_cast<size_t>(c)) % (room + 1) : 0;
  std::vector<unsigned char> expected(block.bytes, block.bytes + block.size);
  std::memmove(expected.data() + to, expected.data() + from, count);

  exact_buffer moved(block.bytes, block.size);
  require(tarnu_memmove(moved.bytes + to, moved.bytes + from, count) == moved.bytes + to);
  require(std::memcmp(moved.bytes, expected.data(), block.size) == 0);
  if (to <= from) {
    exact_buffer copied(block.bytes, block.size);
    require(tarnu_memcpy(copied.bytes + to, copied.bytes + from, count) == copied.bytes + to);
    require(std::memcmp(copied.bytes, expected.data(), block.size) == 0);
  }
  exact_buffer filled(block.bytes, block.size);
  std::vector<unsigned char> fill_expected(block.bytes, block.bytes + block.size);
  std::memset(fill_expected.data() + to, c, count);
  require(tarnu_memset(filled.bytes + to, c, count) == filled.bytes + to);
  require(std::memcmp(filled.bytes, fill_expected.data(), block.size) == 0);
}

}  // namespace

// Input: four control bytes (split point, c, destination, source), then data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t data_size = size - 4;
  const size_t split = data_size ? data[0] % (data_size + 1) : 0;
  const int c = static_cast<int8_t>(data[1]) * 3;  // also values beyond one byte
  const uint8_t* rest = data + 4;
  const exact_buffer a(rest, split);
  const exact_buffer b(rest + split, data_size - split);
  const exact_buffer whole(rest, data_size);
  check_comparisons(a, b);
  check_searches(whole, c);
  check_copies(whole, data[2], data[3], c);
  return 0;
}
