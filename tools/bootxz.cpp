// bootxz IN OUT       decodes the .xz file IN (every stream in it, with stream
//                     padding between and after them, as xz -d does) with the
//                     image's decoder into OUT
// bootxz --bench IN   decodes IN repeatedly with the image's decoder and with
//                     liblzma's single-call decoder and compares throughputs
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/xz_file.h"
#include "tools/xz_streams.h"
#include "xz/xz.h"

namespace {

void print_message(const char* message) { fprintf(stderr, "%s\n", message); }

// Room for the whole file's output, which is also the LZMA window of each
// stream: 64 GiB of address space, mapped lazily so that only what the
// streams write costs memory. Those writes would each fault in a fresh 4 KiB
// page, thousands of faults for a kernel-sized file: the room asks for huge
// pages instead (an advice; without them it works the same, only slower).
constexpr size_t FILE_ROOM_SIZE = size_t{1} << 36;
static_assert(sizeof(size_t) == 8, "the room needs a 64-bit address space");

uint8_t* map_room() {
  void* memory = mmap(nullptr, FILE_ROOM_SIZE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, FILE_ROOM_SIZE, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(memory);
}

// The input is read where the page cache holds it and the streams unpack
// straight into the room, which is then written out as it is.
int decode_file(const char* in_path, const char* out_path) {
  file_view input;
  if (!view_file(in_path, &input)) {
    fprintf(stderr, "bootxz: cannot read %s\n", in_path);
    return 1;
  }
  uint8_t* room = map_room();
  if (room == nullptr) {
    fprintf(stderr, "bootxz: no address space for the output of %s\n", in_path);
    return 1;
  }
  use_image_heap();
  size_t output_size = 0;
  if (!xz_decode_streams(input.data, input.size, room, FILE_ROOM_SIZE, &output_size, print_message))
    return 1;
  if (!write_file(out_path, room, output_size)) {
    fprintf(stderr, "bootxz: cannot write %s\n", out_path);
    return 1;
  }
  return 0;
}

double seconds_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

struct spread {
  double min, median, max;
};

// Sorts its own copy, leaving the caller's round order alone. values must not be empty. With an
// even count the median is the upper middle value: the third of four.
spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

int bench(const char* in_path, int rounds) {
  std::vector<uint8_t> input;
  uint64_t size = 0;
  // The size comes from the index, before any decoding, and must fit the decoder's 32-bit output
  // size.
  if (!read_file(in_path, &input) || !xz_find_unpacked_size(input.data(), input.size(), &size) ||
      size > 0xFFFFFFFFu) {
    fprintf(stderr, "bootxz: %s is not a readable .xz stream\n", in_path);
    return 1;
  }
  std::vector<uint8_t> ours(size), theirs(size);
  std::vector<double> ours_mib_s, theirs_mib_s, ratios;
  double mib = size / 1048576.0;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    // The heap is reset before the clock starts, so each round begins alike and the reset is not
    // timed.
    use_image_heap();
    double start = seconds_now();
    int status = xz_decompress_buffer(input.data(), static_cast<uint32_t>(input.size()),
                                      ours.data(), static_cast<uint32_t>(size), print_message);
    double ours_seconds = seconds_now() - start;

    uint64_t memory_limit = UINT64_MAX;
    // liblzma advances both positions as it decodes, so they have to start from 0 again in every
    // round.
    size_t in_pos = 0, out_pos = 0;
    start = seconds_now();
    lzma_ret ret = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, input.data(), &in_pos,
                                             input.size(), theirs.data(), &out_pos, size);
    double theirs_seconds = seconds_now() - start;

    // A failure of either decoder ends up here as well as differing output. The comparison runs
    // after both timings, and the warm-up round is checked too.
    if (status != 0 || ret != LZMA_OK || out_pos != size || ours != theirs) {
      fprintf(stderr, "bootxz: the decoders disagree on %s\n", in_path);
      return 1;
    }
    if (round < 0) continue;
    ours_mib_s.push_back(mib / ours_seconds);
    theirs_mib_s.push_back(mib / theirs_seconds);
    // Both times come from the same round. Above 1 means the image's decoder was faster: 2 s for
    // liblzma against 1 s gives 2.0.
    ratios.push_back(theirs_seconds / ours_seconds);
  }
  // The ratio's median is taken over the per-round ratios, so it can differ from the quotient of
  // the two printed medians.
  spread o = spread_of(ours_mib_s), t = spread_of(theirs_mib_s), r = spread_of(ratios);
  printf("%s: %zu -> %llu bytes, %d rounds\n", in_path, input.size(),
         static_cast<unsigned long long>(size), rounds);
  printf("bootxz  MiB/s min %.1f median %.1f max %.1f\n", o.min, o.median, o.max);
  printf("liblzma MiB/s min %.1f median %.1f max %.1f\n", t.min, t.median, t.max);
  printf("speed ratio bootxz/liblzma min %.3f median %.3f max %.3f\n", r.min, r.median, r.max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--bench") == 0)
    return bench(argv[2], argc >= 4 ? atoi(argv[3]) : 9);
  // A first argument starting with '-' is refused, so a mistyped option is not opened as a file.
  // Usage errors exit with 2, failed work with 1.
  if (argc == 3 && argv[1][0] != '-') return decode_file(argv[1], argv[2]);
  fprintf(stderr, "usage: bootxz IN OUT\n       bootxz --bench IN [ROUNDS]\n");
  return 2;
}
