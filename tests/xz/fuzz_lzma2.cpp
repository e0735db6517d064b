// libFuzzer harness: the LZMA2 chunk layer alone. Byte 0 chooses the
// dictionary size, bytes 1-2 the output room, the rest is LZMA2 data in an
// exact-size heap block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xz/lzma2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint32_t dict_byte = data[0] % 40;
  uint32_t room = ((static_cast<uint32_t>(data[1]) << 8) | data[2]) * 16;
  uint32_t input_size = static_cast<uint32_t>(size - 3);
  uint8_t* input = static_cast<uint8_t*>(malloc(input_size ? input_size : 1));
  memcpy(input, data + 3, input_size);
  uint8_t* output = static_cast<uint8_t*>(malloc(room ? room : 1));
  auto* state = static_cast<lzma2_state*>(malloc(sizeof(lzma2_state)));
  lzma2_reset_for_block(state, (2 + (dict_byte & 1)) << (dict_byte / 2 + 11));
  stream_io io{input, 0, input_size, output, 0, room};
  uint32_t result = lzma2_decode_chunks(state, &io);
  if (result != RESULT_MORE && result != RESULT_DONE && result != RESULT_CORRUPT) abort();
  if (io.input_pos > io.input_size || io.output_pos > io.output_limit) abort();
  free(state);
  free(output);
  free(input);
  return 0;
}
