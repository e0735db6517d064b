// The byte routines that the compiler may call for copies and clears.
#include <stddef.h>

extern "C" {

// Only the low byte of value is stored: 0x1ff fills with 0xff.
void* memset(void* destination, int value, size_t length) {
  unsigned char* bytes = static_cast<unsigned char*>(destination);
  for (size_t index = 0; index < length; ++index) {
    bytes[index] = static_cast<unsigned char>(value);
  }
  return destination;
}

// Copies from the lowest byte up, so the regions must not overlap: a destination one byte above
// source would repeat the first byte throughout.
void* memcpy(void* destination, const void* source, size_t length) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  for (size_t index = 0; index < length; ++index) {
    to[index] = from[index];
  }
  return destination;
}

}
