// The ARM decoder benchmark's program, run under qemu-arm with the
// instruction-counting plugin:
//   xz_arm_bench tarnu|liblzma ROUNDS IN.xz EXPECTED
// decodes IN.xz ROUNDS times into one buffer with the image's decoder (its
// objects exactly as the image links them) or with liblzma, then compares the
// buffer with EXPECTED. The instructions of one decode are the difference of
// the counts of two round numbers divided by the difference of the rounds,
// which removes start-up, file reading and the comparison.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tools/xz_file.h"
#include "xz/xz.h"

namespace {

void report(const char* message) { fprintf(stderr, "xz_arm_bench: %s\n", message); }

bool decode_with_image_decoder(const std::vector<uint8_t>& input, std::vector<uint8_t>* output) {
  use_image_heap();
  return xz_decompress_buffer(input.data(), static_cast<uint32_t>(input.size()), output->data(),
                              static_cast<uint32_t>(output->size()), report) == 0;
}

bool decode_with_liblzma(const std::vector<uint8_t>& input, std::vector<uint8_t>* output) {
  uint64_t memory_limit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  lzma_ret ret = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, input.data(), &in_pos,
                                           input.size(), output->data(), &out_pos, output->size());
  return ret == LZMA_OK && out_pos == output->size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "tarnu") != 0 && strcmp(argv[1], "liblzma") != 0)) {
    fprintf(stderr, "usage: xz_arm_bench tarnu|liblzma ROUNDS IN.xz EXPECTED\n");
    return 2;
  }
  bool image_decoder = strcmp(argv[1], "tarnu") == 0;
  int rounds = atoi(argv[2]);
  std::vector<uint8_t> input, expected;
  if (!read_file(argv[3], &input) || !read_file(argv[4], &expected)) {
    fprintf(stderr, "xz_arm_bench: cannot read %s or %s\n", argv[3], argv[4]);
    return 1;
  }
  std::vector<uint8_t> output(expected.size());
  for (int round = 0; round < rounds; ++round) {
    bool ok = image_decoder ? decode_with_image_decoder(input, &output)
                            : decode_with_liblzma(input, &output);
    if (!ok) {
      fprintf(stderr, "xz_arm_bench: %s failed on %s\n", argv[1], argv[3]);
      return 1;
    }
  }
  if (output != expected) {
    fprintf(stderr, "xz_arm_bench: %s decoded %s to wrong bytes\n", argv[1], argv[3]);
    return 1;
  }
  return 0;
}
