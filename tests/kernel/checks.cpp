/*
 * Keeps the command line and a running failure count for the whole test program, prints verdicts
 * and looks options up in the stored line. read_expectations has to run before the option lookups,
 * which otherwise search an empty, zero-filled buffer.
 */
#include "tests/kernel/checks.h"

#include "tests/kernel/console.h"
#include "tests/kernel/semihosting.h"

namespace {
char command_line[1024];
uint32_t failures;
}  // namespace

void read_expectations() { semihosting::read_command_line(command_line, sizeof(command_line)); }

const char* expectations() { return command_line; }

void check(bool good, const char* what) {
  print(good ? "  ok   " : "  FAIL ");
  print(what);
  print("\n");
  if (!good) {
    ++failures;
  }
}

void check_value(const char* what, uint32_t seen, uint32_t expected) {
  print(seen == expected ? "  ok   " : "  FAIL ");
  print(what);
  print(" ");
  print_hex(seen);
  if (seen != expected) {
    print(", expected ");
    print_hex(expected);
    ++failures;
  }
  print("\n");
}

uint32_t failure_count() { return failures; }

void count_failure() { ++failures; }

// False means absent or unreadable, and only the second prints and counts a failure. Either way
// *number keeps its value, so a caller may preset a default.
bool number_option(const char* key, uint32_t* number) {
  option_value value;
  if (!find_option(command_line, key, &value)) {
    return false;
  }
  if (!parse_number(value, number)) {
    print("  FAIL unreadable option ");
    print(key);
    print("\n");
    ++failures;
    return false;
  }
  return true;
}

bool text_option(const char* key, const char* text) {
  option_value value;
  return find_option(command_line, key, &value) && option_equals(value, text);
}
