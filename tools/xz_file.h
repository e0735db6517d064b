// Host-side helpers around the image's decoder: the unpacked size from a
// stream's index, and input/output buffers for whole files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The sum of the Uncompressed Sizes in the index of the .xz stream that ends
// at input + size; false when no well-formed footer and index are there.
bool xz_index_unpacked_size(const uint8_t* input, size_t size, uint64_t* unpacked_size);

// Like xz_index_unpacked_size, also for a stream followed by the image's
// 4-byte unpacked-size word.
bool xz_find_unpacked_size(const uint8_t* input, size_t size, uint64_t* unpacked_size);

// Points the decompression heap at a static 64 KiB array: the image's heap.
void use_image_heap();

bool read_file(const std::string& path, std::vector<uint8_t>* bytes);

// A file's bytes for reading: its pages in the page cache mapped as they are
// (no copy into fresh memory), or, for a file that cannot be mapped (empty,
// a pipe), read into copy. The mapping lasts as long as the process.
struct file_view {
  const uint8_t* data;
  size_t size;
  std::vector<uint8_t> copy;
};
bool view_file(const std::string& path, file_view* view);
bool write_file(const std::string& path, const uint8_t* bytes, size_t size);
