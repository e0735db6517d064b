/*
 * Tests format_bounded, a printf-style formatter that writes at most a given number of bytes and
 * returns the length the full text would have. Most tests go through fmt, which formats into a
 * roomy buffer, and compare the texts in a table; format_into serves those that choose the buffer
 * size and look at the returned length. Both check on the way that nothing is stored outside the
 * buffer and that the text is terminated. The last tests cover the digit and count helpers
 * directly and compare random directives with the host's snprintf.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "efi/format_bounded.h"
#include "fake_firmware/low_memory.h"

namespace {

struct formatted {
  std::string text;  // the stored bytes, NULs included
  uint32_t length;   // the result
};

// Formats into a buffer of the given size and checks the bounds, whatever the caller goes on to
// compare. The returned text ends where a full buffer would end, so for a cut text it may include
// NULs.
formatted format_into(uint32_t size, const char* format, ...) {
  // Eight bytes beyond the given size hold a fill value. One that changes reveals a store past the
  // end, and with size 0 this covers the terminator too.
  std::vector<char> buffer(size + 8, '\x7e');
  va_list args;
  va_start(args, format);
  uint32_t length = format_bounded(buffer.data(), size, format, args);
  va_end(args);
  for (size_t i = size; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], '\x7e') << "stored past the buffer at " << i << " for " << format;
  }
  // The result counts the whole text, not the stored part. "hello" with size 3 returns 5, of which
  // min(5, 2) = 2 bytes are stored and the NUL stands at index 2.
  uint32_t stored = size == 0 ? 0 : std::min(length, size - 1);
  if (size != 0) {
    EXPECT_EQ(buffer[stored], '\0') << format;
  }
  return {std::string(buffer.data(), stored), length};
}

// For texts shorter than 512 bytes. The length check fails if the text was cut, so table entries
// can compare the text alone.
template <typename... Arguments>
std::string fmt(const char* format, Arguments... arguments) {
  formatted result = format_into(512, format, arguments...);
  EXPECT_EQ(result.length, result.text.size()) << format;
  return result.text;
}

struct format_case {
  std::string actual;
  std::string expected;
};

// Entries have no names, so the index identifies a failing one.
void expect_cases(const std::vector<format_case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
  }
}

// A surrogate pair for U+1F600, four bytes in UTF-8: f0 9f 98 80.
const char16_t smiley[] = {0xd83d, 0xde00, 0};
// One byte and then two in UTF-8, so a limit of 2 bytes falls inside the second character.
const char16_t a_acute[] = {0x0041, 0x00e9, 0};

}  // namespace

// Precision sets the least number of digits and width pads the result: -7 with %5.3d becomes 007,
// then -007, then one space in front. Zero padding goes between sign and digits, and a precision
// or '-' turns it off. hh and h cut the argument before the sign is read, so 0x1ff becomes 0xff,
// which is -1.
TEST(format_bounded, signed_decimal) {
  expect_cases({
      {fmt("%d", 0), "0"},
      {fmt("%.0d", 0), ""},
      {fmt("%5.3d", -7), " -007"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%-5d|", 42), "42   |"},
      {fmt("%+d", 5), "+5"},
      {fmt("% d", 5), " 5"},
      {fmt("%+ d", 5), "+5"},
      {fmt("%i", -2147483647 - 1), "-2147483648"},
      {fmt("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {fmt("%lld", 1234567890123456789ll), "1234567890123456789"},
      {fmt("%hhd", 0x1ff), "-1"},
      {fmt("%hd", 0x18000), "-32768"},
      {fmt("%#d", 5), "5"},
      {fmt("%-05d|", 3), "3    |"},
      {fmt("%05.1d", 3), "    3"},
  });
}

// The large decimals pass the limits of 32 and 48 bits and of a signed 64-bit value. With '#',
// octal adds a zero only if the digits do not already start with one, so 8 with precision 3 stays
// 010. A zero in hexadecimal keeps its prefix, but with precision 0 it prints nothing.
TEST(format_bounded, unsigned_octal_hexadecimal) {
  expect_cases({
      {fmt("%u", 0xffffffffu), "4294967295"},
      {fmt("%llu", UINT64_MAX), "18446744073709551615"},
      {fmt("%llu", 10000000000000000000ull), "10000000000000000000"},
      {fmt("%llu", 4294967296ull), "4294967296"},
      {fmt("%llu", 281474976710656ull), "281474976710656"},
      {fmt("%hu", 65536 + 5), "5"},
      {fmt("%hhx", 0x1ff), "ff"},
      {fmt("%x", 255), "ff"},
      {fmt("%X", 255), "FF"},
      {fmt("%#x", 255), "0xff"},
      {fmt("%#X", 255), "0XFF"},
      {fmt("%#010x", 255), "0x000000ff"},
      {fmt("%#x", 0), "0x0"},
      {fmt("%#.0x", 0), ""},
      {fmt("%llx", 0x123456789abcdef0ull), "123456789abcdef0"},
      {fmt("%#o", 8), "010"},
      {fmt("%#o", 0), "0"},
      {fmt("%#.3o", 8), "010"},
      {fmt("%#.0o", 0), "0"},
      {fmt("%llo", UINT64_MAX), "1777777777777777777777"},
      {fmt("%+u", 5), "5"},
      {fmt("%lx", 0x8000000eu), "8000000e"},
  });
}

// A pointer prints as eight digits with leading zeros unless a precision sets another minimum, and
// it has a prefix only with '#'. Width pads with spaces.
TEST(format_bounded, pointers) {
  expect_cases({
      {fmt("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234"},
      {fmt("%p", static_cast<void*>(nullptr)), "00000000"},
      {fmt("%.2p", reinterpret_cast<void*>(0x5)), "05"},
      {fmt("%12p|", reinterpret_cast<void*>(0xabcdef12)), "    abcdef12|"},
  });
}

// A negative width from an argument means left alignment with its absolute value. A negative
// precision counts as none given, so zero padding still works in %05.*d; a lone dot means
// precision 0.
TEST(format_bounded, widths_and_precisions_from_arguments) {
  expect_cases({
      {fmt("%*d|", -4, 7), "7   |"},
      {fmt("%*d|", 4, 7), "   7|"},
      {fmt("%-*d|", -4, 7), "7   |"},
      {fmt("%.*s", 2, "abc"), "ab"},
      {fmt("%.*d", -1, 7), "7"},
      {fmt("%0.*d", -1, 7), "7"},
      {fmt("%05.*d", -3, 7), "00007"},
      {fmt("%.d", 7), "7"},
      {fmt("%.s|", "abc"), "|"},
  });
}

// A null string prints as "(null)" when the precision allows all six characters and as nothing
// otherwise; it is never cut. %c takes the low byte, so 0x141 is A, and stores a NUL as a counted
// character, while %lc takes 16 bits and prints nothing for 0. A lone surrogate becomes U+FFFD.
TEST(format_bounded, characters_and_strings) {
  expect_cases({
      {fmt("%5s", "ab"), "   ab"},
      {fmt("%-5s|", "ab"), "ab   |"},
      {fmt("%05s", "ab"), "   ab"},
      {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
      {fmt("%.5s", static_cast<const char*>(nullptr)), ""},
      {fmt("%.6s", static_cast<const char*>(nullptr)), "(null)"},
      {fmt("%ls", static_cast<const char16_t*>(nullptr)), "(null)"},
      {fmt("%.3ls", static_cast<const char16_t*>(nullptr)), ""},
      {fmt("%8s|", static_cast<const char*>(nullptr)), "  (null)|"},
      {fmt("%c", 0x141), "A"},
      {fmt("%3c|", 'x'), "  x|"},
      {fmt("%-3c|", 'x'), "x  |"},
      {fmt("%03c", 'x'), "  x"},
      {fmt("a%cb", 0), std::string("a\0b", 3)},
      {fmt("%lc", 0x00e9), "\xc3\xa9"},
      {fmt("%lc", 0xd800), "\xef\xbf\xbd"},
      {fmt("%lc", 0x10041), "A"},
      {fmt("%lc|", 0), "|"},
      {fmt("%hhc", 'q'), "q"},
      {fmt("%lls", "narrow"), "narrow"},
      {fmt("%hs", "narrow"), "narrow"},
  });
}

// A precision bounds the read of a string without a terminator: the bytes end
// at an inaccessible page, and the measuring (the C library's strnlen in the
// native build, the image's own under qemu-arm) stops at the precision.
TEST(format_bounded, precision_stops_at_the_end_of_an_unterminated_string) {
  struct unterminated_case {
    const char* format;
    const char* bytes;
    // The precision comes from an argument instead of standing in the format. In either form it
    // equals the length of the bytes.
    bool star;
  };
  const unterminated_case cases[] = {
      {"%.1s|", "x", false},
      {"%.7s|", "seven b", false},
      {"%.*s|", "sixteen bytes ab", true},
      {"%-20.*s|", "sixteen bytes ab", true},
  };
  for (const unterminated_case& c : cases) {
    size_t length = strlen(c.bytes);
    fake_firmware::low_buffer buffer(length);
    // Copies the characters without their NUL, so the precision is the one thing that ends the
    // string.
    memcpy(buffer.data(), c.bytes, length);
    const char* text = reinterpret_cast<const char*>(buffer.data());
    std::string formatted = c.star ? fmt(c.format, static_cast<int>(length), text) : fmt(c.format, text);
    // The one format with '-' has width 20, which leaves 4 spaces after its 16 characters.
    std::string padding = c.format[1] == '-' ? std::string(20 - length, ' ') : "";
    EXPECT_EQ(formatted, std::string(c.bytes) + padding + "|") << c.format;
  }
}

// Precision and width count UTF-8 bytes, and a character that does not fit whole is left out. A
// high surrogate needs room for 4 bytes before the next unit is considered. Followed by A it
// prints as the 3-byte U+FFFD, yet precision 3 gives nothing and precision 4 gives both
// characters. The A is kept, not taken as half of a pair.
TEST(format_bounded, wide_strings_to_utf8) {
  const char16_t lone_low[] = {0x0041, 0xdc00, 0x0042, 0};
  const char16_t high_then_ascii[] = {0xd800, 0x0041, 0};
  // Characters of one, two, three and four bytes in UTF-8, the last from a surrogate pair.
  const char16_t mixed[] = {0x0024, 0x00a2, 0x20ac, 0xd800, 0xdf48, 0};
  expect_cases({
      {fmt("%ls", smiley), "\xf0\x9f\x98\x80"},
      {fmt("%.3ls|", smiley), "|"},
      {fmt("%.4ls", smiley), "\xf0\x9f\x98\x80"},
      {fmt("%.5ls", smiley), "\xf0\x9f\x98\x80"},
      {fmt("%.2ls", a_acute), "A"},
      {fmt("%.3ls", a_acute), "A\xc3\xa9"},
      {fmt("%ls", lone_low), "A\xef\xbf\xbd" "B"},
      {fmt("%ls", high_then_ascii), "\xef\xbf\xbd" "A"},
      {fmt("%.3ls|", high_then_ascii), "|"},
      {fmt("%.4ls", high_then_ascii), "\xef\xbf\xbd" "A"},
      {fmt("%ls", mixed), "$\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88"},
      {fmt("%6ls|", a_acute), "   A\xc3\xa9|"},
      {fmt("%-6ls|", a_acute), "A\xc3\xa9   |"},
  });
  // The ends of the surrogate ranges.
  const char16_t highest_pair[] = {0xdbff, 0xdfff, 0};
  const char16_t high_end_alone[] = {0xdbff, 0x0041, 0};
  const char16_t low_end_alone[] = {0xdfff, 0};
  // The units just below and just above the surrogates are ordinary characters of three bytes
  // each.
  const char16_t around_surrogates[] = {0xd7ff, 0xe000, 0};
  expect_cases({
      {fmt("%ls", highest_pair), "\xf4\x8f\xbf\xbf"},
      {fmt("%.3ls|", highest_pair), "|"},
      {fmt("%ls", high_end_alone), "\xef\xbf\xbd" "A"},
      {fmt("%ls", low_end_alone), "\xef\xbf\xbd"},
      {fmt("%ls", around_surrogates), "\xed\x9f\xbf\xee\x80\x80"},
      {fmt("%lc", 0xdfff), "\xef\xbf\xbd"},
  });
}

TEST(format_bounded, wide_strings_at_odd_addresses) {
  // Load options may start at an odd byte: the same units one byte off give
  // the same text.
  const char16_t mixed[] = {0x0041, 0x00e9, 0xd83d, 0xde00, 0xdc00, 0x20ac, 0};
  // The alignment makes the address one byte further on certain to be odd. The units are copied
  // there bytewise, and the void pointer avoids forming a misaligned char16_t pointer.
  alignas(4) char shifted[1 + sizeof(mixed)];
  memcpy(shifted + 1, mixed, sizeof(mixed));
  const void* odd = shifted + 1;
  expect_cases({
      {fmt("%ls", odd), "A\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\xe2\x82\xac"},
      {fmt("%.6ls|", odd), "A\xc3\xa9|"},  // the pair needs 4 more bytes
      {fmt("%.7ls", odd), "A\xc3\xa9\xf0\x9f\x98\x80"},
      {fmt("%15ls|", odd), "  A\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\xe2\x82\xac|"},
  });
}

// Output stops before a directive the formatter does not know, and later text and arguments are
// left out: "%lld%z%d" prints the 5 and never the 6. A percent sign is printed for "%%" alone;
// with a width or flag in between it counts as unknown.
TEST(format_bounded, unknown_conversions_end_the_text) {
  formatted unknown = format_into(64, "a%kb", 1);
  EXPECT_EQ(unknown.text, "a");
  EXPECT_EQ(unknown.length, 1u);
  expect_cases({
      {fmt("abc%"), "abc"},
      {fmt("abc%-"), "abc"},
      {fmt("x%5%y"), "x"},
      {fmt("100%%"), "100%"},
      {fmt("%%%d", 3), "%3"},
      {fmt("%-%d", 3), ""},
      {fmt("%lld%z%d", 5ll, 6), "5"},
  });
}

TEST(format_bounded, truncation_stores_whole_characters_only) {
  formatted hello = format_into(3, "hello");
  EXPECT_EQ(hello.text, "he");
  EXPECT_EQ(hello.length, 5u);

  formatted nothing = format_into(0, "hello");
  EXPECT_EQ(nothing.text, "");
  EXPECT_EQ(nothing.length, 5u);
  // With size 0 not even a terminator may be stored, yet the length is still counted.
  char untouched = 'z';
  EXPECT_EQ(format_bounded_args(&untouched, 0, "%d", 12345), 5u);
  EXPECT_EQ(untouched, 'z');

  // The second character would need indexes 1 and 2, but index 2 is kept for the terminator. It is
  // dropped whole, leaving a NUL after the A, and the result still counts all 3 bytes.
  formatted cut_wide = format_into(3, "%ls", a_acute);
  EXPECT_EQ(cut_wide.text, std::string("A\0", 2));
  EXPECT_EQ(cut_wide.length, 3u);

  // The 4-byte character fits only with a byte to spare before the NUL.
  formatted four_of_five = format_into(5, "%ls", smiley);
  EXPECT_EQ(four_of_five.text, "\xf0\x9f\x98\x80");
  formatted four_of_four = format_into(4, "%ls", smiley);
  EXPECT_EQ(four_of_four.text[0], '\0');  // the rest of the character is not stored
  EXPECT_EQ(four_of_four.length, 4u);

  formatted padded = format_into(4, "%10d", 1);
  EXPECT_EQ(padded.text, "   ");
  EXPECT_EQ(padded.length, 10u);
}

// Padding beyond the buffer is added to the length without being written, for spaces and for zeros
// alike.
TEST(format_bounded, huge_widths_are_counted_not_stored) {
  formatted wide = format_into(8, "%2000000000d", 1);
  EXPECT_EQ(wide.text, "       ");
  EXPECT_EQ(wide.length, 2000000000u);
  formatted zeros = format_into(8, "%.2000000000d", 1);
  EXPECT_EQ(zeros.text, "0000000");
  EXPECT_EQ(zeros.length, 2000000000u);
  // The three widths add up to 6442450941, more than 32 bits hold. The length stays at the largest
  // value; wrapping would give 2147483645, which looks like a valid result.
  formatted saturated = format_into(8, "%2147483647d%2147483647d%2147483647d", 1, 2, 3);
  EXPECT_EQ(saturated.length, UINT32_MAX);
  EXPECT_EQ(saturated.text, "       ");
}

TEST(format_bounded, four_digit_writers) {
  char digits[5] = {};
  // The pointer marks the end: the digits go into the four bytes before it, zeros included, and
  // digits[4] remains the terminator.
  put_four_digits(digits + 4, 907);
  EXPECT_STREQ(digits, "0907");
  for (uint32_t value = 0; value < 10000; ++value) {
    put_four_digits(digits + 4, value);
    ASSERT_EQ(std::stoul(digits), value);
  }
  // Writes the lowest four digits and returns the value divided by 10000, so repeated calls can
  // print a long number from right to left.
  EXPECT_EQ(put_four_digits_carry(digits + 4, 123456789), 12345u);
  EXPECT_STREQ(digits, "6789");
}

TEST(format_bounded, read_count_takes_digits_or_star) {
  auto read = [](const char* text, int star_value, size_t* consumed) {
    // format_read_count takes a star's value from a va_list, and this variadic wrapper is there to
    // build one.
    struct holder {
      static int32_t call(const char** cursor, ...) {
        va_list args;
        va_start(args, cursor);
        int32_t count = format_read_count(cursor, &args);
        va_end(args);
        return count;
      }
    };
    const char* cursor = text;
    int32_t count = holder::call(&cursor, star_value);
    *consumed = static_cast<size_t>(cursor - text);
    return count;
  };
  size_t consumed;
  EXPECT_EQ(read("123x", 0, &consumed), 123);
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(read("*x", -9, &consumed), -9);
  EXPECT_EQ(consumed, 1u);
  // Without a digit or star the count is 0 and the cursor stays where it was, so a missing count
  // reads like a zero.
  EXPECT_EQ(read("x", 0, &consumed), 0);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(read("4294967297", 0, &consumed), 1);  // wraps at 32 bits
}

// The conversions on which this formatter and ISO C agree, checked against
// the host C library over random directives, values and buffer sizes.
TEST(format_bounded, agrees_with_host_snprintf) {
  // The fixed seed repeats the same directives on every run, so a failure can be reproduced.
  std::mt19937 random(20261227);
  const char conversions[] = "diouxXcs";
  const char* qualifiers[] = {"", "hh", "h", "l", "ll"};
  const bool long_is_32_bits = sizeof(long) == 4;
  const char* texts[] = {"", "a", "hello", "a longer piece of text"};
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    char conversion = conversions[random() % 8];
    bool integer = conversion != 'c' && conversion != 's';
    std::string directive = "%";
    // The other flags are undefined for c and s in ISO C, as is '#' for d, i and u below, so the
    // host's answer would prove nothing there.
    const char* flag_set = integer ? "-0+ #" : "-";
    for (const char* flag = flag_set; *flag; ++flag) {
      if (random() % 4 == 0 && !(*flag == '#' && (conversion == 'd' || conversion == 'i' ||
                                                  conversion == 'u'))) {
        directive += *flag;
      }
    }
    bool star_width = random() % 6 == 0;
    // Widths written in the format run from 0 to 40; those passed as arguments run from -20 to 20
    // to include left alignment.
    int width = static_cast<int>(random() % 41) - (star_width ? 20 : 0);
    if (star_width) {
      directive += '*';
    } else if (random() % 2) {
      directive += std::to_string(width);
    }
    bool star_precision = random() % 6 == 0;
    // From 0 to 29 in the format and from -8 to 21 as an argument, where a negative one means no
    // precision.
    int precision = static_cast<int>(random() % 30) - (star_precision ? 8 : 0);
    if (star_precision) {
      directive += ".*";
    } else if (random() % 3 == 0) {
      directive += "." + std::to_string(precision);
    }
    const char* qualifier = integer ? qualifiers[random() % 5] : "";
    // Such directives are given an unsigned int below, which a host with a 64-bit long would read
    // as a wider argument.
    if (!long_is_32_bits && qualifier[0] == 'l' && qualifier[1] == 0) {
      qualifier = "";
    }
    directive += qualifier;
    directive += conversion;
    std::string format = "<" + directive + ">";

    uint64_t value = (static_cast<uint64_t>(random()) << 32) | random();
    // Favours values that random 64-bit numbers would rarely hit: one byte, small negatives, and 0
    // to 2. The remaining quarter keeps all 64 bits.
    switch (random() % 4) {
      case 0: value &= 0xff; break;
      case 1: value = static_cast<uint64_t>(-static_cast<int64_t>(value & 0xffff)); break;
      case 2: value = random() % 3; break;
      default: break;
    }
    bool is_ll = std::string(qualifier) == "ll";
    if (!is_ll) {
      value = static_cast<uint32_t>(value);
    }
    // ISO C prints a zero with '#' and x as plain 0; this formatter as 0x0.
    if ((conversion == 'x' || conversion == 'X') && directive.find('#') != std::string::npos &&
        (is_ll ? value : static_cast<uint32_t>(value)) == 0) {
      continue;
    }
    // Sizes from 0 to 47 bring in cut texts and the case where nothing may be stored.
    uint32_t size = random() % 48;
    // One byte more than the formatter is told about, so that a store just past the end shows up
    // in the comparison.
    std::vector<char> ours(size + 1, '\x7e');
    std::vector<char> theirs(size + 1, '\x7e');
    const char* text = texts[random() % 4];
    uint32_t our_length;
    int their_length;

// A macro, because the number and types of the arguments differ between the calls; it hands both
// formatters exactly the same list.
#define BOTH(...)                                                                           \
  do {                                                                                      \
    our_length = format_bounded_args(ours.data(), size, format.c_str(), __VA_ARGS__);      \
    their_length = snprintf(theirs.data(), size, format.c_str(), __VA_ARGS__);             \
  } while (0)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (conversion == 's') {
      if (star_width && star_precision) BOTH(width, precision, text);
      else if (star_width) BOTH(width, text);
      else if (star_precision) BOTH(precision, text);
      else BOTH(text);
    } else if (!is_ll) {
      // Passed uncut even for hh and h, so the formatter itself has to reduce the value to the
      // narrower type.
      unsigned int narrow = static_cast<unsigned int>(value);
      if (conversion == 'c' && narrow == 0) narrow = 'c';
      if (star_width && star_precision) BOTH(width, precision, narrow);
      else if (star_width) BOTH(width, narrow);
      else if (star_precision) BOTH(precision, narrow);
      else BOTH(narrow);
    } else {
      unsigned long long wide = value;
      if (star_width && star_precision) BOTH(width, precision, wide);
      else if (star_width) BOTH(width, wide);
      else if (star_precision) BOTH(precision, wide);
      else BOTH(wide);
    }
#pragma GCC diagnostic pop
#undef BOTH
    ASSERT_EQ(static_cast<int>(our_length), their_length) << format << " value " << value;
    // Compares whole buffers, so bytes behind the terminator must also keep their fill value as
    // they do with snprintf.
    ASSERT_EQ(ours, theirs) << format << " value " << value << " size " << size;
    ++checked;
  }
  // Rounds that are skipped above do not count. This makes sure that enough of the 20000 were
  // really compared.
  EXPECT_GT(checked, 15000);
}
