// Options of the test programs: "key=value" words of the semihosting command
// line, separated by spaces. Words without '=' (the program name) are ignored.
#pragma once

#include <stdint.h>

struct option_value {
  const char* text;  // not NUL-terminated
  uint32_t length;
};

// Finds the last word "key=..." of line; false when there is none.
bool find_option(const char* line, const char* key, option_value* value);
// Reads a number: 0x-prefixed hexadecimal or decimal, the whole value.
bool parse_number(option_value value, uint32_t* number);
// Compares the value with a NUL-terminated text.
bool option_equals(option_value value, const char* text);
// Splits value at the first separator: head before it, tail after it.
bool split_option(option_value value, char separator, option_value* head, option_value* tail);
