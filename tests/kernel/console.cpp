/*
 * Writes text, and 32-bit values as fixed-width hexadecimal, through semihosting.
 */
#include "tests/kernel/console.h"

#include "tests/kernel/semihosting.h"

void print(const char* text) { semihosting::write_text(text); }

void print_hex(uint32_t value) {
  // Two characters for 0x, eight digits and the terminating NUL.
  char text[11];
  text[0] = '0';
  text[1] = 'x';
  for (int index = 0; index < 8; ++index) {
    uint32_t digit = (value >> (28 - 4 * index)) & 0xf;
    text[2 + index] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  text[10] = 0;
  print(text);
}

void print_field(const char* name, uint32_t value) {
  print(name);
  print("=");
  print_hex(value);
  print(" ");
}
