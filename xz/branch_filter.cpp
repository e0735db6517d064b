/*
 * Decodes chunks and converts their output only on RESULT_DONE; any other result is returned
 * first.
 */
#include "xz/branch_filter.h"

#include "xz/arm_branch.h"
#include "xz/lzma2.h"
#include "xz/stream_decoder.h"

uint32_t branch_filter_run(stream_decoder* decoder, stream_io* io) {
  // Saved before decoding advances output_pos, so earlier output is left out.
  uint32_t block_start = io->output_pos;
  uint32_t result = lzma2_decode_chunks(decoder->chunk_layer, io);
  if (result != RESULT_DONE) return result;
  arm_branch_convert(decoder->converter, io->output + block_start, io->output_pos - block_start);
  return RESULT_DONE;
}
