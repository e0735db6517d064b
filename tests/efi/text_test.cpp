/*
 * Pins down the stub's text helpers: the character class table, blank skipping, substring search,
 * bounded comparison and number parsing. The helpers are called directly on literals, without the
 * fake firmware, and results that point into a string are checked as offsets from its start.
 */
#include <gtest/gtest.h>

#include "efi/text.h"

TEST(char_class_table, classes_of_every_byte) {
  for (int c = 0; c < 256; ++c) {
    // Tab to carriage return, space, and 0xa0, the Latin-1 no-break space.
    bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    bool digit = c >= '0' && c <= '9';
    bool hex_letter = (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    EXPECT_EQ((char_class_table[c] & CHAR_CLASS_BLANK) != 0, blank) << c;
    EXPECT_EQ((char_class_table[c] & CHAR_CLASS_DIGIT) != 0, digit) << c;
    // Digits lack this class, so a test for a hexadecimal digit needs both masks.
    EXPECT_EQ((char_class_table[c] & CHAR_CLASS_HEX_LETTER) != 0, hex_letter) << c;
  }
}

TEST(skip_blank_chars, passes_every_blank_and_stops_at_nul) {
  const char text[] = " \t\v\f\r\n\xa0x";
  // Seven blanks come before the x. The 0xa0 byte is negative where char is signed, so the table
  // index must be made from an unsigned value.
  EXPECT_EQ(skip_blank_chars(text), text + 7);
  const char blanks[] = "  ";
  EXPECT_EQ(skip_blank_chars(blanks), blanks + 2);
}

TEST(text_find_substring, finds_first_occurrence) {
  const char text[] = "abcabc";
  EXPECT_EQ(text_find_substring(text, "ca"), text + 2);
  EXPECT_EQ(text_find_substring(text, "abc"), text);
  EXPECT_EQ(text_find_substring(text, "bc"), text + 1);
  EXPECT_EQ(text_find_substring(text, ""), text);
  EXPECT_EQ(text_find_substring("ab", "abc"), nullptr);
  EXPECT_EQ(text_find_substring("", "a"), nullptr);
  const char line[] = "root=/dev/sda dtb=a.dtb";
  // The match is the option at offset 14; the later "dtb" has no equals sign.
  EXPECT_EQ(text_find_substring(line, "dtb="), line + 14);
}

TEST(text_compare_bounded, compares_unsigned_and_bounded) {
  struct row {
    const char* a;
    const char* b;
    uint32_t count;
    int expected;
  };
  // Results are exactly -1, 0 or 1. 0xe9 sorts above "a" only as an unsigned byte (233 against
  // 97), "ab" is less than "abc" as its NUL meets the c, and a count of 10 stops at the common
  // NUL.
  const row rows[] = {
      {"efifb:list", "efifb:", 6, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},
      {"abc", "abc", 10, 0},          {"\xe9", "a", 1, 1},   {"ab", "abc", 3, -1},
      {"abc", "abd", 2, 0},           {"x", "y", 0, 0},      {"", "", 5, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(text_compare_bounded(r.a, r.b, r.count), r.expected) << r.a << " " << r.b;
  }
}

TEST(text_parse_u64, bases_prefixes_and_ends) {
  struct row {
    const char* text;
    uint32_t base;
    uint64_t value;
    size_t end;
  };
  // Base 0 picks the base from the prefix: "09" is octal and ends before the 9, and "0x" without a
  // hexadecimal digit is just the 0. Overflow wraps modulo 2^64, so 18446744073709551616 gives 0
  // with all 20 digits consumed.
  const row rows[] = {
      {"0x1F", 0, 31, 4},
      {"0X1f", 0, 31, 4},
      {"017", 0, 15, 3},
      {"09", 0, 0, 1},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"1920x1080", 10, 1920, 4},
      {"0x10", 16, 16, 4},
      {"ff", 16, 255, 2},
      {"0xz", 16, 0, 2},  // explicit base 16 skips the prefix unconditionally
      {"18446744073709551616", 10, 0, 20},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"12a", 10, 12, 2},
      {"", 10, 0, 0},
      {"777", 8, 511, 3},
      {"78", 8, 7, 1},
  };
  for (const row& r : rows) {
    const char* end = nullptr;
    EXPECT_EQ(text_parse_u64(r.text, &end, r.base), r.value) << r.text;
    EXPECT_EQ(static_cast<size_t>(end - r.text), r.end) << r.text;
  }
  // The end pointer may be null.
  EXPECT_EQ(text_parse_u64("42", nullptr, 0), 42u);
}
