// The unpacking driver, called by the start code's common tail.
#pragma once
#include <stdint.h>

extern "C" {
// Unpacks the compressed kernel image to output with the decompression heap
// [heap_start_address, heap_end_address). Returns 0; on a decoding failure it
// ends in halt_with_message and never returns.
int run_kernel_unpacker(uint8_t* output, uintptr_t heap_start_address,
                        uintptr_t heap_end_address);

// The compressed kernel image: the .xz stream and the unpacked-size word
// behind it, from compressed_image_start to compressed_image_end.
extern const uint8_t compressed_image_start[];
extern const uint8_t compressed_image_end[];
}
