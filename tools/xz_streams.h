// Whole .xz files for the host tools: every stream in the file, one after the
// other, with stream padding (zero bytes in multiples of 4) between and after
// them, as the xz tool reads them. The image itself carries one stream only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Decodes every stream of the file with the image's decoder into room, one
// stream right after the other, so that room[0 .. *output_size) is exactly
// what they unpack to: nothing is copied. room is also each stream's LZMA
// window. room_size bounds the output of the whole file, and one stream
// produces at most 4 GiB - 1 bytes (the decoder's positions are 32-bit). A
// file that is not such a sequence (no stream at the start, bytes after a
// stream that are neither padding nor a stream, padding that is no multiple
// of 4) or that unpacks to more fails like any damaged stream: error_function
// gets one of the decoder's messages and the result is false. The
// decompression heap must be set (use_image_heap).
bool xz_decode_streams(const uint8_t* input, size_t size, uint8_t* room, size_t room_size,
                       size_t* output_size, void (*error_function)(const char* message));
