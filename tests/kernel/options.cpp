/*
 * Looks up key=value words in a whitespace-separated line and takes the values apart without
 * copying. An option_value is a pointer into the caller's line and a length, with no NUL of its
 * own, so the helpers go by the length and the line has to outlive it.
 */
#include "tests/kernel/options.h"

namespace {

bool is_separator(char character) { return character == ' ' || character == '\t' || character == '\n'; }

}  // namespace

bool find_option(const char* line, const char* key, option_value* value) {
  bool found = false;
  const char* word = line;
  while (*word != 0) {
    while (is_separator(*word)) {
      ++word;
    }
    const char* end = word;
    while (*end != 0 && !is_separator(*end)) {
      ++end;
    }
    const char* cursor = word;
    const char* name = key;
    while (*name != 0 && cursor < end && *cursor == *name) {
      ++cursor;
      ++name;
    }
    // The whole key must be followed by =, so mode does not match mode_x=1. The search goes on
    // after a hit, and the last of several equal keys wins.
    if (*name == 0 && cursor < end && *cursor == '=') {
      value->text = cursor + 1;
      value->length = static_cast<uint32_t>(end - cursor - 1);
      found = true;
    }
    word = end;
  }
  return found;
}

bool parse_number(option_value value, uint32_t* number) {
  uint32_t result = 0;
  uint32_t index = 0;
  // A bare 0x is too short to count as hexadecimal and then fails at the x as a decimal.
  bool hexadecimal = value.length > 2 && value.text[0] == '0' && (value.text[1] == 'x' || value.text[1] == 'X');
  if (hexadecimal) {
    index = 2;
  }
  if (index >= value.length) {
    return false;
  }
  for (; index < value.length; ++index) {
    char character = value.text[index];
    uint32_t digit;
    if (character >= '0' && character <= '9') {
      digit = static_cast<uint32_t>(character - '0');
    } else if (hexadecimal && character >= 'a' && character <= 'f') {
      digit = static_cast<uint32_t>(character - 'a' + 10);
    } else if (hexadecimal && character >= 'A' && character <= 'F') {
      digit = static_cast<uint32_t>(character - 'A' + 10);
    } else {
      return false;
    }
    result = hexadecimal ? (result << 4) | digit : result * 10 + digit;
  }
  *number = result;
  return true;
}

bool option_equals(option_value value, const char* text) {
  uint32_t index = 0;
  for (; index < value.length; ++index) {
    if (text[index] != value.text[index]) {
      return false;
    }
  }
  return text[index] == 0;
}

// Cuts at the first separator: a:b:c gives a and b:c. value is a copy, so tail may point to the
// variable passed in. Without a separator neither output is written, and check_cleaned relies on
// that to take the leftover as its last range.
bool split_option(option_value value, char separator, option_value* head, option_value* tail) {
  for (uint32_t index = 0; index < value.length; ++index) {
    if (value.text[index] == separator) {
      *head = {value.text, index};
      *tail = {value.text + index + 1, value.length - index - 1};
      return true;
    }
  }
  return false;
}
