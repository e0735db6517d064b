// libFuzzer harness: xz_decompress_buffer on arbitrary input. The input and
// the output room are exact-size heap blocks, so AddressSanitizer catches any
// read past input_size and any write past output_limit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tools/xz_file.h"
#include "xz/heap.h"
#include "xz/xz.h"

namespace {
int messages;
void count_message(const char*) { ++messages; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  // The room the stream's index records, as the image passes the recorded
  // size; capped so that every run stays short.
  uint64_t room = 0;
  if (!xz_find_unpacked_size(data, size, &room) || room > (4u << 20)) room = 64 << 10;
  uint8_t* output = static_cast<uint8_t*>(malloc(room ? room : 1));
  use_image_heap();
  messages = 0;
  int status = xz_decompress_buffer(data, static_cast<uint32_t>(size), output,
                                    static_cast<uint32_t>(room), count_message);
  if ((status == 0) != (messages == 0) || messages > 1) abort();
  if (heap_live_count != 0 || heap_next != heap_start) abort();
  free(output);
  return 0;
}
