// libFuzzer harness: choose_ram_base on arbitrary bytes taken as a device tree.
// The tree is placed so that it ends at an inaccessible page and is mapped
// read-only, so that a read past its end or any write faults also inside the
// host libfdt, which the sanitizers do not instrument; the bytes before it are
// poisoned for the instrumented code and libc's interceptors.
#include <libfdt.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "boot/ram_base.h"

namespace {

constexpr size_t largest_tree = 1 << 20;

struct guarded_region {
  unsigned char* start = nullptr;
  size_t size = 0;  // accessible bytes; one inaccessible page follows
};

guarded_region& region() {
  static guarded_region mapped = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    guarded_region result;
    result.size = (largest_tree + page - 1) / page * page;
    void* memory = mmap(nullptr, result.size + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) abort();
    result.start = static_cast<unsigned char*>(memory);
    return result;
  }();
  return mapped;
}

// The bounds within which the boot loader's tree lies in RAM: the header's
// total size never exceeds the buffer. Without this, libfdt trusts the
// header and reads past the buffer.
void fit_total_size(unsigned char* tree, size_t size) {
  if (size < sizeof(fdt_header)) return;
  const uint32_t total = fdt_totalsize(tree);
  if (total > size) fdt_set_totalsize(tree, static_cast<uint32_t>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libfdt reads the header of anything that carries the magic, and needs an
  // 8-byte aligned tree: the tree is the input cut to a multiple of 8 bytes
  // and at least one header long.
  size &= ~size_t{7};
  if (size < sizeof(fdt_header) || size > largest_tree) return 0;

  guarded_region& memory = region();
  unsigned char* tree = memory.start + memory.size - size;
  if (mprotect(memory.start, memory.size, PROT_READ | PROT_WRITE) != 0) abort();
  ASAN_UNPOISON_MEMORY_REGION(memory.start, memory.size);
  std::memcpy(tree, data, size);
  if (std::getenv("RAM_BASE_FUZZ_KEEP_TOTAL_SIZE") == nullptr) fit_total_size(tree, size);
  ASAN_POISON_MEMORY_REGION(memory.start, memory.size - size);
  // Read-only: choose_ram_base changes nothing in the tree.
  if (mprotect(memory.start, memory.size, PROT_READ) != 0) abort();

  for (const uint32_t guess : {0x00000000U, 0x40000000U, 0x80000000U, 0xf8000000U}) {
    const uint32_t base = choose_ram_base(guess, tree);
    // Either the guess stands or the base is a multiple of 2 MiB.
    if (base != guess && (base & 0x1fffffU) != 0) abort();
  }
  return 0;
}
