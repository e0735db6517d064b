// The test kernel's verdict lines and the expectations it was given on its
// semihosting command line, shared by every file of checks.
#pragma once

#include <stdint.h>

#include "tests/kernel/options.h"

// Reads the semihosting command line once, before any check.
void read_expectations();
// The whole line ("key=value" words).
const char* expectations();

// "  ok   what" or "  FAIL what"; a failure counts.
void check(bool good, const char* what);
// The same with the value seen, and the one expected when they differ.
void check_value(const char* what, uint32_t seen, uint32_t expected);
uint32_t failure_count();
// A failure that a check reported in lines of its own.
void count_failure();

// key=N: false when absent; an unreadable number is a failure.
bool number_option(const char* key, uint32_t* number);
// key=TEXT exactly.
bool text_option(const char* key, const char* text);
