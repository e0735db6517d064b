// The XZ decoder's one entry for the rest of the image.
#pragma once

#include <stdint.h>

// Decodes the .xz stream at input (input_size may run past its footer; the
// bytes after it are never read) to output, writing at most output_limit
// bytes. Returns 0, or -1 after calling error_function once with one of five
// messages. heap_start and heap_end (xz/heap.h) must be set.
int xz_decompress_buffer(const uint8_t* input, uint32_t input_size, uint8_t* output,
                         uint32_t output_limit, void (*error_function)(const char* message));
