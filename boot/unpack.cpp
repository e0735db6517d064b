// The unpacking driver: runs on the image's stack after the address-table
// fix-up, and decodes the compressed kernel image straight to the kernel
// address.

#include "boot/unpack.h"

#include "boot/console.h"
#include "xz/heap.h"
#include "xz/xz.h"

namespace {

// The word directly behind the stream, read one byte at a time, lowest first.
uint32_t read_unpacked_size() {
  auto word = reinterpret_cast<const uint8_t*>(
      reinterpret_cast<uintptr_t>(compressed_image_end) - 4);
  return uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 |
         uint32_t(word[3]) << 24;
}

}  // namespace

int run_kernel_unpacker(uint8_t* output, uintptr_t heap_start_address,
                        uintptr_t heap_end_address) {
  heap_start = heap_start_address;
  heap_end = heap_end_address;
  boot_console_write("Uncompressing Tarnu...");
  // The input includes the size word; the decoder stops at the stream's end.
  // The output room is the unpacked size that the image records, so a
  // damaged stream can never write past the kernel's place.
  uint32_t input_size = uint32_t(compressed_image_end - compressed_image_start);
  xz_decompress_buffer(compressed_image_start, input_size, output,
                       read_unpacked_size(), halt_with_message);
  boot_console_write(" done, booting the kernel.\n");
  return 0;
}
