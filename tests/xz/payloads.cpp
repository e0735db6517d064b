/*
 * Generates reproducible test data and has the xz command compress it. make_payload chooses a
 * generator by name, and the pseudo-random ones start from fixed seeds, so a kind yields the same
 * bytes on every run. xz_compress passes data through files in the work directory: it writes the
 * input, runs the tool through the shell and reads the result back.
 */
#include "tests/xz/payloads.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "tools/xz_file.h"

namespace {

// The state must not be 0, because the shifts and XORs would then return 0 forever.
struct xorshift {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

void put_le32(bytes* out, uint32_t word) { append_le32(out, word); }

// Functions of ARM-state instructions: BLs to a few popular and many other
// targets, loads, stores, data processing and returns, with literal pools.
bytes arm_code(size_t size, uint32_t seed) {
  xorshift rng{seed};
  bytes out;
  const uint32_t common[] = {0xE92D4010, 0xE8BD8010, 0xE1A00004, 0xE3A00000, 0xE5930000,
                             0xE5832004, 0xE2800001, 0xE3500000, 0x0A000003, 0x1AFFFFF8,
                             0xE12FFF1E, 0xE59F3010, 0xE0800001, 0xE1530002};
  uint32_t popular[8];
  // These are word indices, multiplied by 4 when used. The size must be at least 4, or the
  // remainder would divide by zero.
  for (uint32_t& p : popular) p = rng.next() % (static_cast<uint32_t>(size) / 4);
  while (out.size() < size) {
    uint32_t r = rng.next() % 100;
    uint32_t here = static_cast<uint32_t>(out.size());
    // Out of 100 draws about 10 give a call to a popular target, 8 a call to a random one, 77 a
    // common word and 5 a random word.
    if (r < 18) {
      uint32_t target = r < 10 ? popular[r % 8] * 4 : (rng.next() % static_cast<uint32_t>(size)) & ~3u;
      // The offset counts words from the instruction's address plus 8. From 0x100 to 0x200 it is
      // 0xF8 >> 2 = 0x3E. A backward target wraps around, and the mask keeps the low 24 bits as a
      // negative offset.
      put_le32(&out, 0xEB000000 | (((target - here - 8) >> 2) & 0x00FFFFFF));
    } else if (r < 95) {
      // The 14 must equal the number of entries in common.
      put_le32(&out, common[rng.next() % 14] ^ ((rng.next() % 4) << 12));
    } else {
      put_le32(&out, rng.next());
    }
  }
  out.resize(size);
  return out;
}

bytes text(size_t size, uint32_t seed) {
  static const char* const words[] = {"the", "kernel", "memory", "device", "tree", "boot",
                                      "image", "page", "table", "cache", "error", "of",
                                      "and", "driver", "register", "interrupt"};
  xorshift rng{seed};
  bytes out;
  while (out.size() < size) {
    const char* w = words[rng.next() % 16];
    while (*w) out.push_back(static_cast<uint8_t>(*w++));
    out.push_back(rng.next() % 9 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

bytes random_bytes(size_t size, uint32_t seed) {
  xorshift rng{seed};
  bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng.next() >> 11);
  return out;
}

}  // namespace

// A name that matches none of the tests below gets the mixed payload.
bytes make_payload(const std::string& kind) {
  if (kind == "arm_code") return arm_code(1 << 20, 1);
  if (kind == "text") return text(384 << 10, 2);
  if (kind == "random") return random_bytes(200 << 10, 3);
  if (kind == "zeros") return bytes(5 << 20, 0);
  if (kind == "small") return {0x42};
  if (kind == "empty") return {};
  // Mixed: switches between stored and LZMA chunks inside one block.
  bytes out = text(200 << 10, 4);
  append(&out, random_bytes(100 << 10, 5));
  append(&out, arm_code(300 << 10, 6));
  append(&out, random_bytes(70 << 10, 7));
  append(&out, bytes(40 << 10, 0xFF));
  append(&out, text(100 << 10, 8));
  return out;
}

std::string work_directory() {
  std::string dir = XZ_TEST_WORK_DIR;
  // mkdir fails when the directory exists already, as it does after the first call, so the result
  // is not checked. The parent directory must exist.
  mkdir(dir.c_str(), 0755);
  return dir;
}

bool xz_compress(const bytes& data, const std::string& options, const std::string& name, bytes* stream) {
  std::string base = work_directory() + "/" + name;
  if (!write_file(base + ".bin", data.data(), data.size())) return false;
  std::string command = "xz --stdout --keep " + options + " " + base + ".bin > " + base + ".xz";
  // The status is that of xz, so a failed run returns before any output is read.
  if (system(command.c_str()) != 0) return false;
  return read_file(base + ".xz", stream);
}
