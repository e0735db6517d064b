#include "tools/xz_streams.h"

#include "xz/xz.h"

namespace {

constexpr uint32_t STREAM_PADDING_UNIT = 4;

// Bytes of stream padding at input: whole 4-byte groups of zeros. A shorter
// run of zeros is left for the next stream's decoding to refuse.
size_t stream_padding_size(const uint8_t* input, size_t size) {
  size_t padding = 0;
  while (size - padding >= STREAM_PADDING_UNIT && input[padding] == 0 &&
         input[padding + 1] == 0 && input[padding + 2] == 0 && input[padding + 3] == 0) {
    padding += STREAM_PADDING_UNIT;
  }
  return padding;
}

uint32_t clamp_to_u32(size_t size) {
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

}  // namespace

bool xz_decode_streams(const uint8_t* input, size_t size, uint8_t* room, size_t room_size,
                       size_t* output_size, void (*error_function)(const char* message)) {
  // The first stream starts at the first byte; an empty file holds none.
  size_t pos = 0;
  size_t produced = 0;
  do {
    // The decoder's positions are 32-bit: one stream is read from at most
    // 4 GiB - 1 bytes and unpacks to at most as many, and a longer one ends
    // as input cut short or as a stream without room.
    uint32_t stream_input = clamp_to_u32(size - pos);
    uint32_t stream_room = clamp_to_u32(room_size - produced);
    stream_io io{input + pos, 0, stream_input, room + produced, 0, stream_room};
    uint32_t result = xz_decode_stream(&io);
    if (result != RESULT_DONE) {
      error_function(xz_result_message(result));
      return false;
    }
    produced += io.output_pos;
    pos += io.input_pos;
    pos += stream_padding_size(input + pos, size - pos);
  } while (pos < size);
  *output_size = produced;
  return true;
}
