// libFuzzer harness: bootxz's walk over whole .xz files (streams, stream
// padding, what follows them) on arbitrary input, checked against liblzma's
// decoder of concatenated streams. Whatever the walk accepts, liblzma must
// accept with the same output; the walk may refuse more (settings the image's
// decoder does not support, a file beyond the room). The room is an
// exact-size heap block, so AddressSanitizer catches any write past it.
#include <lzma.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tools/xz_file.h"
#include "tools/xz_streams.h"
#include "xz/heap.h"

namespace {
constexpr uint32_t ROOM_SIZE = 1 << 20;
int messages;
void count_message(const char*) { ++messages; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* room = static_cast<uint8_t*>(malloc(ROOM_SIZE));
  use_image_heap();
  messages = 0;
  size_t output_size = 0;
  bool decoded = xz_decode_streams(data, size, room, ROOM_SIZE, &output_size, count_message);
  if (decoded != (messages == 0) || messages > 1) abort();
  if (heap_live_count != 0 || heap_next != heap_start) abort();
  if (!decoded) return 0;

  std::vector<uint8_t> expected(output_size + 1);
  uint64_t memory_limit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  lzma_ret ret = lzma_stream_buffer_decode(&memory_limit, LZMA_CONCATENATED, nullptr, data,
                                           &in_pos, size, expected.data(), &out_pos,
                                           expected.size());
  if (ret != LZMA_OK || in_pos != size || out_pos != output_size) abort();
  if (output_size != 0 && memcmp(expected.data(), room, output_size) != 0) abort();
  return 0;
}
