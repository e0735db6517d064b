/*
 * Scans, compares and parses NUL-terminated byte strings without allocating or keeping state.
 * Character tests go through one table indexed by the unsigned byte value, so bytes from 0x80 up
 * are valid input. Returned pointers point into the caller's text.
 */
#include "efi/text.h"

#include "efi/string_routines.h"

namespace {
// No table entry carries more than one of these bits, so testing a combined mask accepts the union
// of its classes.
constexpr uint8_t B = CHAR_CLASS_BLANK;
constexpr uint8_t D = CHAR_CLASS_DIGIT;
constexpr uint8_t H = CHAR_CLASS_HEX_LETTER;
}  // namespace

// Rows of 16 byte values; only the blank, digit and hexadecimal-letter bits
// are used by the stub.
const uint8_t char_class_table[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, B, B, B, B, B, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    D, D, D, D, D, D, D, D, D, D, 0, 0, 0, 0, 0, 0,  // 0x30
    0, H, H, H, H, H, H, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x50
    0, H, H, H, H, H, H, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xa0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xb0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xc0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xd0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xe0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xf0
};

char* skip_blank_chars(const char* text) {
  // NUL has no class bits, so the loop stops at the terminator.
  while (is_blank_char(*text)) {
    ++text;
  }
  return const_cast<char*>(text);
}

char* text_find_substring(const char* text, const char* pattern) {
  size_t pattern_length = strlen(pattern);
  size_t text_length = strlen(text);
  // Adding to start, not subtracting the lengths, avoids wrapping when the pattern is longer than
  // the text; the loop then never runs.
  for (size_t start = 0; start + pattern_length <= text_length; ++start) {
    if (memcmp(text + start, pattern, pattern_length) == 0) {
      return const_cast<char*>(text + start);
    }
  }
  return nullptr;
}

int text_compare_bounded(const char* a, const char* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t byte_a = static_cast<uint8_t>(a[i]);
    uint8_t byte_b = static_cast<uint8_t>(b[i]);
    if (byte_a != byte_b) {
      return byte_a < byte_b ? -1 : 1;
    }
    if (byte_a == 0) {
      return 0;
    }
  }
  return 0;
}

namespace {
bool is_number_char(char c) {
  return char_has_class(c, CHAR_CLASS_DIGIT | CHAR_CLASS_HEX_LETTER);
}

// Expects a character that is_number_char accepted. Setting bit 0x20 folds case: 'F' becomes 'f'
// and gives 15.
uint32_t number_char_value(char c) {
  if (is_digit_char(c)) {
    return static_cast<uint32_t>(c - '0');
  }
  return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

bool has_hex_prefix(const char* text) { return text[0] == '0' && (text[1] | 0x20) == 'x'; }
}  // namespace

uint64_t text_parse_u64(const char* text, const char** end, uint32_t base) {
  if (base == 0) {
    // The prefix counts only if a digit or hex letter follows. "0x1f" gives 31, while "0xg" is
    // read as octal: value 0, with end at the 'x'.
    if (has_hex_prefix(text) && is_number_char(text[2])) {
      base = 16;
      text += 2;
    } else if (text[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && has_hex_prefix(text)) {
    text += 2;
  }
  uint64_t value = 0;
  while (is_number_char(*text)) {
    uint32_t digit = number_char_value(*text);
    // A digit too large for the base ends the number: "089" in base 0 is octal and stops at '8'
    // with value 0.
    if (digit >= base) {
      break;
    }
    value = value * base + digit;
    ++text;
  }
  if (end != nullptr) {
    *end = text;
  }
  return value;
}
