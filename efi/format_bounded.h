// The EFI stub's bounded printf-style formatter.
//
// Conversions c d i o p s u x X with the flags - 0 + space #, width and
// precision (digits or *), and the qualifiers h hh l ll; 'l' is 32 bits, %ls
// and %lc take UTF-16 text (read byte-wise, so it may lie at any address) and
// write it as UTF-8, never storing part of a character. Any other conversion
// ends the text.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Writes at most size bytes (the NUL included, when size > 0) and returns the
// length of the complete text without its NUL. The count saturates at
// UINT32_MAX instead of wrapping.
uint32_t format_bounded(char* buffer, uint32_t size, const char* format, va_list args);
uint32_t format_bounded_args(char* buffer, uint32_t size, const char* format, ...);

// Reads a run of decimal digits (32-bit wrap-around) or '*' (the next int
// argument) at *cursor; anything else gives 0 and leaves the cursor.
int32_t format_read_count(const char** cursor, va_list* args);
// Writes value (below 10000) as exactly four digits into the four bytes before end.
void put_four_digits(char* end, uint32_t value);
// Writes value mod 10000 as four digits before end and returns value / 10000.
uint32_t put_four_digits_carry(char* end, uint32_t value);
