// Freestanding memory and string routines. Every access is a single byte, so
// no argument needs any alignment. This file must be compiled so that the
// compiler does not turn a loop back into a call to one of these routines
// (see lib/sources.mk and tests/lib/CMakeLists.txt).
#include "lib/string_helpers.h"

#include <stdint.h>

namespace {

using byte = unsigned char;

// Ascending byte copy, eight bytes per step, then four, two and one as bits 2,
// 1 and 0 of the count say. Each byte is read before it is written and the
// bytes go strictly upward, so a destination below an overlapping source is
// copied correctly; memmove relies on that. memmove reaches this through a
// direct call within the file, never through the address table.
inline void copy_ascending(byte* destination, const byte* source, size_t count) {
  for (size_t groups = count / 8; groups != 0; --groups) {
    destination[0] = source[0];
    destination[1] = source[1];
    destination[2] = source[2];
    destination[3] = source[3];
    destination[4] = source[4];
    destination[5] = source[5];
    destination[6] = source[6];
    destination[7] = source[7];
    destination += 8;
    source += 8;
  }
  if (count & 4) {
    destination[0] = source[0];
    destination[1] = source[1];
    destination[2] = source[2];
    destination[3] = source[3];
    destination += 4;
    source += 4;
  }
  if (count & 2) {
    destination[0] = source[0];
    destination[1] = source[1];
    destination += 2;
    source += 2;
  }
  if (count & 1) destination[0] = source[0];
}

}  // namespace

extern "C" {

void* STRING_HELPER_NAME(memcpy)(void* destination, const void* source, size_t count) {
  copy_ascending(static_cast<byte*>(destination), static_cast<const byte*>(source), count);
  return destination;
}

void* STRING_HELPER_NAME(memmove)(void* destination, const void* source, size_t count) {
  const uintptr_t to = reinterpret_cast<uintptr_t>(destination);
  const uintptr_t from = reinterpret_cast<uintptr_t>(source);
  if (to == from) return destination;
  if (to < from) {
    copy_ascending(static_cast<byte*>(destination), static_cast<const byte*>(source), count);
    return destination;
  }
  // Destination above the source: from the last byte down, so that an
  // overlapping source is read before it is overwritten.
  byte* to_byte = static_cast<byte*>(destination);
  const byte* from_byte = static_cast<const byte*>(source);
  while (count != 0) {
    --count;
    to_byte[count] = from_byte[count];
  }
  return destination;
}

size_t STRING_HELPER_NAME(strlen)(const char* string) {
  size_t length = 0;
  while (string[length] != '\0') ++length;
  return length;
}

size_t STRING_HELPER_NAME(strnlen)(const char* string, size_t maximum) {
  size_t length = 0;
  while (length < maximum && string[length] != '\0') ++length;
  return length;
}

int STRING_HELPER_NAME(memcmp)(const void* a, const void* b, size_t count) {
  const byte* a_byte = static_cast<const byte*>(a);
  const byte* b_byte = static_cast<const byte*>(b);
  for (size_t index = 0; index < count; ++index) {
    if (a_byte[index] != b_byte[index]) return int{a_byte[index]} - int{b_byte[index]};
  }
  return 0;
}

int STRING_HELPER_NAME(strcmp)(const char* a, const char* b) {
  const byte* a_byte = reinterpret_cast<const byte*>(a);
  const byte* b_byte = reinterpret_cast<const byte*>(b);
  for (size_t index = 0;; ++index) {
    const int difference = int{a_byte[index]} - int{b_byte[index]};
    if (difference != 0 || a_byte[index] == 0) return difference;
  }
}

void* STRING_HELPER_NAME(memchr)(const void* block, int c, size_t count) {
  const byte wanted = static_cast<byte>(c);
  const byte* bytes = static_cast<const byte*>(block);
  for (size_t index = 0; index < count; ++index) {
    if (bytes[index] == wanted) return const_cast<byte*>(bytes + index);
  }
  return nullptr;
}

char* STRING_HELPER_NAME(strrchr)(const char* string, int c) {
  const char wanted = static_cast<char>(c);
  const char* latest = nullptr;
  // The match is tested before the end, so c = 0 finds the terminating NUL.
  for (;; ++string) {
    if (*string == wanted) latest = string;
    if (*string == '\0') return const_cast<char*>(latest);
  }
}

void* STRING_HELPER_NAME(memset)(void* block, int c, size_t count) {
  const byte value = static_cast<byte>(c);
  byte* bytes = static_cast<byte*>(block);
  for (size_t index = 0; index < count; ++index) bytes[index] = value;
  return block;
}

}  // extern "C"
