// Replays fuzz inputs through the decoder and prints one line per run with
// everything the run left behind, so that two builds of the decoder (the
// host's C++ and the image's ARM objects) can be compared line by line:
//   xz_corpus_replay decompress|lzma2 [--damage] PATH...
// Each PATH is an input file or a directory of them (read in name order);
// inputs mean what they mean to fuzz_decompress and fuzz_lzma2. With
// --damage, every input is also replayed cut short at eight places and with
// sixteen damaged bytes.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/xz/fuzz_inputs.h"
#include "xz/heap.h"
#include "xz/lzma2.h"
#include "xz/xz.h"

namespace {

using bytes = std::vector<uint8_t>;

uint64_t fnv1a(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t hash = 0xCBF29CE484222325u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x100000001B3u;
  return hash;
}

std::string last_message;
int message_count;
void record_message(const char* message) {
  last_message = message;
  ++message_count;
}

void replay_decompress(const std::string& name, const bytes& data) {
  uint32_t room = fuzz_output_room(data.data(), data.size());
  bytes output(room);
  use_image_heap();
  last_message.clear();
  message_count = 0;
  int status = xz_decompress_buffer(data.data(), static_cast<uint32_t>(data.size()), output.data(),
                                    room, record_message);
  bool heap_rewound = heap_live_count == 0 && heap_next == heap_start;
  printf("%s status=%d messages=%d message=\"%s\" heap_rewound=%d output=%016llx\n", name.c_str(),
         status, message_count, last_message.c_str(), heap_rewound,
         static_cast<unsigned long long>(fnv1a(output.data(), output.size())));
}

void replay_chunks(const std::string& name, const bytes& data) {
  chunk_fuzz_input chunks;
  if (!read_chunk_fuzz_input(data.data(), data.size(), &chunks)) {
    printf("%s too short\n", name.c_str());
    return;
  }
  bytes input(chunks.data, chunks.data + chunks.size);
  bytes output(chunks.room);
  // Zeroed, so that fields the decoder never writes hash alike.
  auto* state = static_cast<lzma2_state*>(calloc(1, sizeof(lzma2_state)));
  lzma2_reset_for_block(state, chunks.dict_size);
  stream_io io{input.data(), 0, chunks.size, output.data(), 0, chunks.room};
  uint32_t result = lzma2_decode_chunks(state, &io);
  const lzma_model& model = state->model;
  printf("%s result=%u input=%u output=%u bytes=%016llx range=%08x code=%08x window=%u step=%u "
         "model=%u,%u,%u,%u,%u,%u probabilities=%016llx\n",
         name.c_str(), result, io.input_pos, io.output_pos,
         static_cast<unsigned long long>(fnv1a(output.data(), io.output_pos)), state->decoder.range,
         state->decoder.code, state->window.pos, state->step, model.state, model.rep0, model.rep1,
         model.rep2, model.rep3, model.pending_len,
         static_cast<unsigned long long>(fnv1a(&model.probabilities, sizeof(model.probabilities))));
  free(state);
}

// The input whole, cut short, and with single bytes damaged, at places spread
// over the input by a fixed rule.
void replay_with_damage(const std::string& name, const bytes& data, bool damage,
                        void (*replay)(const std::string&, const bytes&)) {
  replay(name, data);
  if (!damage || data.empty()) return;
  for (size_t i = 1; i <= 8; ++i) {
    size_t cut = data.size() * i / 9;
    replay(name + "[cut " + std::to_string(cut) + "]", bytes(data.begin(), data.begin() + cut));
  }
  for (uint32_t i = 0; i < 16; ++i) {
    size_t at = (i * 2654435761u + data.size() / 3) % data.size();
    uint8_t flip = i % 3 == 0 ? 0xFF : static_cast<uint8_t>(1u << (i % 8));
    bytes damaged = data;
    damaged[at] ^= flip;
    replay(name + "[" + std::to_string(at) + " ^ " + std::to_string(flip) + "]", damaged);
  }
}

// False when the path or its directory listing cannot be read.
bool input_files(const std::string& path, std::vector<std::string>* files) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    files->push_back(path);
    return true;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string file = path + "/" + entry->d_name;
    if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files->push_back(file);
  }
  bool listed = errno == 0;
  closedir(dir);
  std::sort(files->begin(), files->end());
  return listed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "decompress") != 0 && strcmp(argv[1], "lzma2") != 0)) {
    fprintf(stderr, "usage: xz_corpus_replay decompress|lzma2 [--damage] PATH...\n");
    return 2;
  }
  auto replay = strcmp(argv[1], "decompress") == 0 ? replay_decompress : replay_chunks;
  bool damage = strcmp(argv[2], "--damage") == 0;
  for (int i = damage ? 3 : 2; i < argc; ++i) {
    std::vector<std::string> files;
    if (!input_files(argv[i], &files)) {
      fprintf(stderr, "xz_corpus_replay: cannot list %s\n", argv[i]);
      return 1;
    }
    for (const std::string& file : files) {
      bytes data;
      if (!read_file(file, &data)) {
        fprintf(stderr, "xz_corpus_replay: cannot read %s\n", file.c_str());
        return 1;
      }
      replay_with_damage(file.substr(file.find_last_of('/') + 1), data, damage, replay);
    }
  }
  return 0;
}
