// The XZ decoder's one entry for the rest of the image, and the two pieces of
// it that the host tools reuse to walk files of several streams.
#pragma once

#include <stdint.h>

#include "xz/result.h"

// Decodes the .xz stream at input (input_size may run past its footer; the
// bytes after it are never read) to output, writing at most output_limit
// bytes. Returns 0, or -1 after calling error_function once with one of five
// messages. heap_start and heap_end (xz/heap.h) must be set.
int xz_decompress_buffer(const uint8_t* input, uint32_t input_size, uint8_t* output,
                         uint32_t output_limit, void (*error_function)(const char* message));

// The body of xz_decompress_buffer: decodes the one stream at io's input
// position and frees everything it allocated. Returns RESULT_DONE, with
// input_pos just past the stream's footer and output_pos past its data, or
// the failure (RESULT_NO_MEMORY, RESULT_BAD_MAGIC, RESULT_UNSUPPORTED,
// RESULT_CORRUPT or RESULT_STALLED). Reports nothing.
uint32_t xz_decode_stream(stream_io* io);

// The message that xz_decompress_buffer reports for a failed result.
const char* xz_result_message(uint32_t result);
