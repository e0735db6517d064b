// Whole .xz files for the host tools: every stream in the file, one after the
// other, with stream padding (zero bytes in multiples of 4) between and after
// them, as the xz tool reads them. The image itself carries one stream only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Decodes every stream of the file with the image's decoder and appends
// exactly what they unpack to to output. Each stream is unpacked into room
// (room_size bytes, the most that one stream may produce) before it is
// appended. A file that is not such a sequence (no stream at the start, bytes
// after a stream that are neither padding nor a stream, padding that is no
// multiple of 4) fails like any damaged stream: error_function gets one of
// the decoder's messages and the result is false. The decompression heap
// must be set (use_image_heap).
bool xz_decode_streams(const uint8_t* input, size_t size, uint8_t* room, uint32_t room_size,
                       std::vector<uint8_t>* output, void (*error_function)(const char* message));
