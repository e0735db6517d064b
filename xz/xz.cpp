/*
 * Runs a whole decode: xz_decompress_buffer wraps the caller's buffers in a stream_io,
 * xz_decode_stream creates, runs and frees the decoder, and a failure becomes one message. The CRC
 * table is built first, because the decoder checks its headers with crc32_update.
 */
#include "xz/xz.h"

#include "xz/crc32.h"
#include "xz/heap.h"
#include "xz/stream.h"

// An if chain rather than a switch: a switch could become a table of string
// addresses, which would need load-time relocation in the image.
const char* xz_result_message(uint32_t result) {
  if (result == RESULT_NO_MEMORY) return "XZ decompressor ran out of memory";
  if (result == RESULT_BAD_MAGIC) return "Input is not in the XZ format (wrong magic bytes)";
  if (result == RESULT_UNSUPPORTED)
    return "Input was encoded with settings that are not supported by this XZ decoder";
  // Full output and damaged input share one text; only the result code tells them apart.
  if (result == RESULT_CORRUPT || result == RESULT_STALLED) return "XZ-compressed data is corrupt";
  return "Bug in the XZ decompressor";
}

uint32_t xz_decode_stream(stream_io* io) {
  crc32_build_table();
  stream_decoder* decoder = stream_decoder_create();
  if (decoder == nullptr) return RESULT_NO_MEMORY;
  uint32_t result = stream_decoder_run(decoder, io);

  // Both pointers live in the decoder record, so they are read before it is freed.
  lzma2_state* chunk_layer = decoder->chunk_layer;
  arm_converter* converter = decoder->converter;
  heap_free(chunk_layer);
  heap_free(converter);
  heap_free(decoder);
  return result;
}

int xz_decompress_buffer(const uint8_t* input, uint32_t input_size, uint8_t* output,
                         uint32_t output_limit, void (*error_function)(const char* message)) {
  stream_io io{input, 0, input_size, output, 0, output_limit};
  uint32_t result = xz_decode_stream(&io);
  if (result == RESULT_DONE) return 0;
  error_function(xz_result_message(result));
  return -1;
}
