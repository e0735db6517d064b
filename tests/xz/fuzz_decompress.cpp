// libFuzzer harness: xz_decompress_buffer on arbitrary input. The input and
// the output room are exact-size heap blocks, so AddressSanitizer catches any
// read past input_size and any write past output_limit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tests/xz/fuzz_inputs.h"
#include "xz/heap.h"
#include "xz/xz.h"

namespace {
int messages;
void count_message(const char*) { ++messages; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  uint32_t room = fuzz_output_room(data, size);
  uint8_t* output = static_cast<uint8_t*>(malloc(room ? room : 1));
  use_image_heap();
  messages = 0;
  int status = xz_decompress_buffer(data, static_cast<uint32_t>(size), output, room, count_message);
  if ((status == 0) != (messages == 0) || messages > 1) abort();
  if (heap_live_count != 0 || heap_next != heap_start) abort();
  free(output);
  return 0;
}
