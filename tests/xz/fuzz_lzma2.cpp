// libFuzzer harness: the LZMA2 chunk layer alone (input read as
// read_chunk_fuzz_input says). The LZMA2 data is in an exact-size heap block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tests/xz/fuzz_inputs.h"
#include "xz/lzma2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chunk_fuzz_input chunks;
  if (!read_chunk_fuzz_input(data, size, &chunks)) return 0;
  uint8_t* input = static_cast<uint8_t*>(malloc(chunks.size ? chunks.size : 1));
  memcpy(input, chunks.data, chunks.size);
  uint8_t* output = static_cast<uint8_t*>(malloc(chunks.room ? chunks.room : 1));
  auto* state = static_cast<lzma2_state*>(malloc(sizeof(lzma2_state)));
  lzma2_reset_for_block(state, chunks.dict_size);
  stream_io io{input, 0, chunks.size, output, 0, chunks.room};
  uint32_t result = lzma2_decode_chunks(state, &io);
  if (result != RESULT_MORE && result != RESULT_DONE && result != RESULT_CORRUPT) abort();
  if (io.input_pos > io.input_size || io.output_pos > io.output_limit) abort();
  free(state);
  free(output);
  free(input);
  return 0;
}
