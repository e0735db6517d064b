// format_bounded with wide text: four directives "%<flags>*.*ls" (or all
// "%<flags>*.*lc") whose widths, precisions (negative ones included), flags,
// UTF-16 text and buffer size come from the input. Checks that nothing is
// stored outside the buffer, that the text is terminated where the result
// says, and that the stored text never ends inside a UTF-8 character.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi/format_bounded.h"

namespace {

constexpr int DIRECTIVES = 4;

// Stored text is UTF-8 made of whole characters; a NUL stands for a character
// that did not fit.
void check_whole_characters(const char* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    uint8_t lead = static_cast<uint8_t>(text[i]);
    size_t bytes = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    if (lead >= 0x80 && lead < 0xc0) __builtin_trap();
    if (i + bytes > length) __builtin_trap();
    for (size_t k = 1; k < bytes; ++k) {
      if ((static_cast<uint8_t>(text[i + k]) & 0xc0) != 0x80) __builtin_trap();
    }
    i += bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + DIRECTIVES * 3) return 0;
  uint32_t buffer_size = data[0] | (static_cast<uint32_t>(data[1] & 0x03) << 8);
  bool characters = (data[1] & 0x80) != 0;
  data += 2;
  size -= 2;

  std::string format;
  int widths[DIRECTIVES];
  int precisions[DIRECTIVES];
  for (int d = 0; d < DIRECTIVES; ++d, data += 3, size -= 3) {
    uint8_t flags = data[0];
    if (flags & 0x80) format += static_cast<char>('a' + (flags & 0x0f));
    format += '%';
    if (flags & 1) format += '-';
    if (flags & 2) format += '0';
    if (flags & 4) format += '#';
    if (flags & 8) format += ' ';
    format += characters ? "*.*lc" : "*.*ls";
    widths[d] = static_cast<int8_t>(data[1]);
    precisions[d] = static_cast<int8_t>(data[2]);
  }

  // The text: the rest of the input as UTF-16, terminated.
  std::vector<char16_t> wide(size / 2 + 1, 0);
  memcpy(wide.data(), data, size / 2 * 2);
  const char16_t* text = wide.data();
  const char16_t* texts[DIRECTIVES];
  unsigned int units[DIRECTIVES];
  size_t unit_count = wide.size() - 1;
  for (int d = 0; d < DIRECTIVES; ++d) {
    size_t start = unit_count == 0 ? 0 : (d * unit_count) / DIRECTIVES;
    texts[d] = text + start;
    units[d] = wide[start];
  }

  // Exactly the buffer, so that the sanitizer sees any byte stored past it.
  std::vector<char> storage(buffer_size);
  char* buffer = buffer_size != 0 ? storage.data() : nullptr;
  uint32_t length;
  if (characters) {
    length = format_bounded_args(buffer, buffer_size, format.c_str(), widths[0], precisions[0],
                                 units[0], widths[1], precisions[1], units[1], widths[2],
                                 precisions[2], units[2], widths[3], precisions[3], units[3]);
  } else {
    length = format_bounded_args(buffer, buffer_size, format.c_str(), widths[0], precisions[0],
                                 texts[0], widths[1], precisions[1], texts[1], widths[2],
                                 precisions[2], texts[2], widths[3], precisions[3], texts[3]);
  }
  if (buffer_size != 0) {
    uint32_t end = length < buffer_size ? length : buffer_size - 1;
    if (storage[end] != 0) __builtin_trap();
    check_whole_characters(storage.data(), end);
  }
  return 0;
}
