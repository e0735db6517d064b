// Text helpers of the EFI stub over NUL-terminated byte strings.
#pragma once

#include <stdint.h>

// Class bits of char_class_table.
constexpr uint8_t CHAR_CLASS_DIGIT = 0x04;
constexpr uint8_t CHAR_CLASS_BLANK = 0x20;
constexpr uint8_t CHAR_CLASS_HEX_LETTER = 0x40;

// One entry per byte value.
extern const uint8_t char_class_table[256];

inline bool char_has_class(char c, uint8_t class_bits) {
  return (char_class_table[static_cast<uint8_t>(c)] & class_bits) != 0;
}
inline bool is_blank_char(char c) { return char_has_class(c, CHAR_CLASS_BLANK); }
inline bool is_digit_char(char c) { return char_has_class(c, CHAR_CLASS_DIGIT); }

// The first byte that is not a blank (the NUL at the latest).
char* skip_blank_chars(const char* text);
// The first occurrence of pattern in text; text for an empty pattern; else NULL.
char* text_find_substring(const char* text, const char* pattern);
// -1, 0 or 1 over at most count bytes compared unsigned, stopping after a NUL
// common to both.
int text_compare_bounded(const char* a, const char* b, uint32_t count);
// An unsigned number in base 8, 10 or 16, or base 0 to choose by prefix;
// wraps silently on overflow. end (if not NULL) receives the first unused byte.
uint64_t text_parse_u64(const char* text, const char** end, uint32_t base);
