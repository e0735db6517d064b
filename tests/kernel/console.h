// Report lines of the test programs, written through semihosting.
#pragma once

#include <stdint.h>

void print(const char* text);
void print_hex(uint32_t value);
// "name=0x........ " for one register-like value.
void print_field(const char* name, uint32_t value);
