// libFuzzer harness: bootxz's walk over whole .xz files (streams, stream
// padding, what follows them) on arbitrary input, checked against liblzma's
// decoder of concatenated streams. Whatever the walk accepts, liblzma must
// accept with the same output; the walk may refuse more (settings the image's
// decoder does not support, a file beyond the room). One difference is the
// image decoder's by design: the first of an LZMA chunk's five range-coder
// start bytes is shifted out unread, where liblzma wants it zero; so where
// liblzma refuses a byte that the walk took, that byte is set to zero and
// liblzma asked again. The room is an exact-size heap block, so
// AddressSanitizer catches any write past it.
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
// A chunk's start needs at least 6 input bytes, so no input has more chunks.
constexpr uint32_t MOST_REFUSED_START_BYTES = 4096 / 6;
int messages;
void count_message(const char*) { ++messages; }

// liblzma's decode of concatenated streams into output (one byte larger than
// the walk's result, so that more output shows); on a refusal, the offset of
// the input byte that liblzma refused, found by feeding it byte by byte.
bool liblzma_decodes(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                     size_t expected_size, size_t* refused_at) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) abort();
  stream.next_out = output.data();
  stream.avail_out = output.size();
  lzma_ret ret = LZMA_OK;
  size_t fed = 0, last = 0;
  while (ret == LZMA_OK && fed < input.size()) {
    last = fed;
    stream.next_in = input.data() + fed;
    stream.avail_in = 1;
    ret = lzma_code(&stream, LZMA_RUN);
    fed += 1 - stream.avail_in;
  }
  if (ret == LZMA_OK) {
    stream.avail_in = 0;
    ret = lzma_code(&stream, LZMA_FINISH);
  }
  size_t produced = output.size() - stream.avail_out;
  lzma_end(&stream);
  *refused_at = last;
  return ret == LZMA_STREAM_END && fed == input.size() && produced == expected_size;
}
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

  std::vector<uint8_t> input(data, data + size);
  std::vector<uint8_t> expected(output_size + 1);
  size_t refused_at = 0;
  uint32_t zeroed = 0;
  while (!liblzma_decodes(input, expected, output_size, &refused_at)) {
    if (refused_at >= input.size() || input[refused_at] == 0 || ++zeroed > MOST_REFUSED_START_BYTES) {
      abort();
    }
    input[refused_at] = 0;
  }
  if (output_size != 0 && memcmp(expected.data(), room, output_size) != 0) abort();
  return 0;
}
