// The string helpers as the image builds them, under their host test names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/string_helpers.h"

namespace {

using bytes = std::vector<unsigned char>;

int sign(int value) { return (value > 0) - (value < 0); }

// Comparisons: exact result values, since callers may use more than the sign.
struct comparison_case {
  const char* name;
  bool strings;  // strcmp on NUL-terminated a and b, else memcmp over count
  bytes a;
  bytes b;
  size_t count;
  int expected;
};

const comparison_case comparison_cases[] = {
    {"memcmp count 0", false, {1}, {2}, 0, 0},
    {"memcmp equal", false, {1, 2, 3}, {1, 2, 3}, 3, 0},
    {"memcmp ff against 00", false, {0xff}, {0x00}, 1, 255},
    {"memcmp 00 against ff", false, {0x00}, {0xff}, 1, -255},
    {"memcmp 80 against 01 is unsigned", false, {0x80}, {0x01}, 1, 127},
    {"memcmp first difference decides", false, {5, 1, 9}, {5, 2, 0}, 3, -1},
    {"memcmp goes on past NUL", false, {0, 0, 7}, {0, 0, 3}, 3, 4},
    {"memcmp stops at count", false, {1, 2, 3}, {1, 2, 4}, 2, 0},
    {"strcmp equal", true, {'m', 'e', 'm', 'o', 'r', 'y', 0}, {'m', 'e', 'm', 'o', 'r', 'y', 0}, 0, 0},
    {"strcmp ff against 00", true, {0xff, 0}, {0}, 0, 255},
    {"strcmp 00 against ff", true, {0}, {0xff, 0}, 0, -255},
    {"strcmp prefix against longer", true, {'a', 'b', 0}, {'a', 'b', 'c', 0}, 0, -'c'},
    {"strcmp longer against prefix", true, {'a', 'b', 'c', 0}, {'a', 'b', 0}, 0, 'c'},
    {"strcmp stops at common NUL", true, {'a', 0, 'x'}, {'a', 0, 'y'}, 0, 0},
    {"strcmp 80 against 01 is unsigned", true, {0x80, 0}, {0x01, 0}, 0, 127},
};

TEST(string_helpers, comparisons) {
  for (const comparison_case& row : comparison_cases) {
    SCOPED_TRACE(row.name);
    const int result =
        row.strings ? tarnu_strcmp(reinterpret_cast<const char*>(row.a.data()),
                                   reinterpret_cast<const char*>(row.b.data()))
                    : tarnu_memcmp(row.a.data(), row.b.data(), row.count);
    EXPECT_EQ(result, row.expected);
    // The host's own routines agree at least in the sign.
    const int reference = row.strings ? std::strcmp(reinterpret_cast<const char*>(row.a.data()),
                                                    reinterpret_cast<const char*>(row.b.data()))
                                      : std::memcmp(row.a.data(), row.b.data(), row.count);
    EXPECT_EQ(sign(result), sign(reference));
  }
}

// Searches and lengths: the expected result is an index into text, or -1 for
// NULL (memchr, strrchr).
enum class search { memchr, strrchr, strlen, strnlen };

struct search_case {
  const char* name;
  search routine;
  std::string text;  // its bytes; strlen, strnlen and strrchr get a NUL after them
  int c;             // memchr and strrchr
  size_t count;      // memchr count, strnlen maximum
  long expected;
};

const search_case search_cases[] = {
    {"memchr first match", search::memchr, "abcabc", 'b', 6, 1},
    {"memchr 0x141 finds 0x41", search::memchr, "xxAx", 0x141, 4, 2},
    {"memchr negative c uses the low byte", search::memchr, "ab\xff", -1, 3, 2},
    {"memchr no match", search::memchr, "abc", 'z', 3, -1},
    {"memchr stops at count", search::memchr, "abc", 'c', 2, -1},
    {"memchr finds NUL inside the block", search::memchr, std::string("a\0b", 3), 0, 3, 1},
    {"strrchr last match", search::strrchr, "a/b/c", '/', 0, 3},
    {"strrchr 0x141 finds 0x41", search::strrchr, "AxAx", 0x141, 0, 2},
    {"strrchr c 0 finds the NUL", search::strrchr, "abc", 0, 0, 3},
    {"strrchr c 0 on the empty string", search::strrchr, "", 0, 0, 0},
    {"strrchr no match", search::strrchr, "abc", 'z', 0, -1},
    {"strrchr byte 0xff", search::strrchr, "\xff" "a\xff" "b", 0xff, 0, 2},
    {"strlen empty", search::strlen, "", 0, 0, 0},
    {"strlen", search::strlen, "memory", 0, 0, 6},
    {"strnlen NUL before maximum", search::strnlen, "abc", 0, 10, 3},
    {"strnlen NUL at maximum", search::strnlen, "abc", 0, 3, 3},
    {"strnlen no NUL within maximum", search::strnlen, "abcdef", 0, 4, 4},
};

TEST(string_helpers, searches) {
  for (const search_case& row : search_cases) {
    SCOPED_TRACE(row.name);
    // Exactly the bytes the routine may read: text, and its NUL where used.
    const bool terminated = row.routine != search::memchr;
    bytes buffer(row.text.begin(), row.text.end());
    if (terminated) buffer.push_back(0);
    const char* text = reinterpret_cast<const char*>(buffer.data());
    long result = 0;
    switch (row.routine) {
      case search::memchr: {
        const void* found = tarnu_memchr(buffer.data(), row.c, row.count);
        result = found ? static_cast<const unsigned char*>(found) - buffer.data() : -1;
        break;
      }
      case search::strrchr: {
        const char* found = tarnu_strrchr(text, row.c);
        result = found ? found - text : -1;
        break;
      }
      case search::strlen: result = static_cast<long>(tarnu_strlen(text)); break;
      case search::strnlen: result = static_cast<long>(tarnu_strnlen(text, row.count)); break;
    }
    EXPECT_EQ(result, row.expected);
  }
}

// Copies and fills: the expected buffer after the call on a buffer holding
// 0, 1, 2, ... with the destination at destination_offset.
enum class fill { memcpy, memmove, memset };

struct fill_case {
  const char* name;
  fill routine;
  size_t destination_offset;
  size_t source_offset;  // memcpy, memmove
  int c;                 // memset
  size_t count;
  bytes expected;
};

const fill_case fill_cases[] = {
    {"memcpy count 0", fill::memcpy, 0, 8, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"memcpy 13 bytes", fill::memcpy, 0, 3, 0, 13, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 13, 14, 15}},
    {"memcpy one below an overlapping source", fill::memcpy, 0, 1, 0, 13,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 14, 15}},
    // Each byte is read and then written before the next is read: a copy one
    // byte upward smears the first byte along.
    {"memcpy one above is byte by byte ascending", fill::memcpy, 1, 0, 0, 13,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14, 15}},
    {"memmove count 0", fill::memmove, 1, 0, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"memmove onto itself", fill::memmove, 2, 2, 0, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"memmove one above an overlapping source", fill::memmove, 1, 0, 0, 13,
     {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15}},
    {"memmove one below an overlapping source", fill::memmove, 0, 1, 0, 13,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 14, 15}},
    {"memset count 0", fill::memset, 0, 0, 0x55, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"memset 0x1ab stores 0xab", fill::memset, 3, 0, 0x1ab, 3,
     {0, 1, 2, 0xab, 0xab, 0xab, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"memset negative c", fill::memset, 15, 0, -2, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xfe}},
};

TEST(string_helpers, copies_and_fills) {
  for (const fill_case& row : fill_cases) {
    SCOPED_TRACE(row.name);
    bytes buffer(16);
    for (size_t index = 0; index < buffer.size(); ++index) buffer[index] = static_cast<unsigned char>(index);
    unsigned char* destination = buffer.data() + row.destination_offset;
    const unsigned char* source = buffer.data() + row.source_offset;
    void* result = nullptr;
    switch (row.routine) {
      case fill::memcpy: result = tarnu_memcpy(destination, source, row.count); break;
      case fill::memmove: result = tarnu_memmove(destination, source, row.count); break;
      case fill::memset: result = tarnu_memset(destination, row.c, row.count); break;
    }
    EXPECT_EQ(result, destination);
    EXPECT_EQ(buffer, row.expected);
  }
}

// A count or maximum of 0 reads and writes nothing: a null pointer shows it.
TEST(string_helpers, zero_count_touches_no_memory) {
  EXPECT_EQ(tarnu_memcpy(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(tarnu_memmove(nullptr, reinterpret_cast<void*>(16), 0), nullptr);
  EXPECT_EQ(tarnu_memmove(reinterpret_cast<void*>(16), nullptr, 0), reinterpret_cast<void*>(16));
  EXPECT_EQ(tarnu_memset(nullptr, 1, 0), nullptr);
  EXPECT_EQ(tarnu_memcmp(nullptr, nullptr, 0), 0);
  EXPECT_EQ(tarnu_memchr(nullptr, 0, 0), nullptr);
  EXPECT_EQ(tarnu_strnlen(nullptr, 0), 0u);
}

// Every overlap of two ranges in a small window, every count up to a few
// unrolled groups: memmove always copies as if through a temporary, and memcpy
// does so whenever the destination is not above the source.
TEST(string_helpers, overlapping_copies) {
  constexpr size_t window = 48;
  for (size_t count = 0; count <= 27; ++count) {
    for (size_t to = 0; to + count <= window; ++to) {
      for (size_t from = 0; from + count <= window; ++from) {
        bytes start(window);
        for (size_t index = 0; index < window; ++index) start[index] = static_cast<unsigned char>(index * 7 + 1);
        bytes expected = start;
        std::memmove(expected.data() + to, start.data() + from, count);

        bytes moved = start;
        tarnu_memmove(moved.data() + to, moved.data() + from, count);
        ASSERT_EQ(moved, expected) << "memmove count " << count << " to " << to << " from " << from;
        if (to <= from) {
          bytes copied = start;
          tarnu_memcpy(copied.data() + to, copied.data() + from, count);
          ASSERT_EQ(copied, expected) << "memcpy count " << count << " to " << to << " from " << from;
        }
      }
    }
  }
}

}  // namespace
