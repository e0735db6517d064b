// libFuzzer harness: choose_ram_base on device trees whose contents come from
// the input. The input is a small program for libfdt's sequential writer
// (nodes, and properties with arbitrary names among the ones the check reads,
// arbitrary lengths and bytes), so every tree is well formed as a blob and
// the fuzzing reaches the check's own reading of cells, entries and ranges.
// (libfdt itself trusts the lengths inside a tree: a blob whose structure
// lies about them makes libfdt, not the check, read past its end.)
//
// The finished tree is copied so that it ends at an inaccessible page and is
// mapped read-only: a read past its end or any write faults, also inside the
// host libfdt, which the sanitizers do not instrument.
#include <libfdt.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "boot/ram_base.h"

namespace {

constexpr size_t largest_tree = 64 * 1024;

unsigned char* guarded_end() {
  static unsigned char* end = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, largest_tree + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) abort();
    return static_cast<unsigned char*>(memory) + largest_tree;
  }();
  return end;
}

const char* const property_names[] = {
    "#address-cells", "#size-cells", "device_type", "reg",
    "tarnu,usable-memory", "tarnu,usable-memory-range", "compatible", "Device_type",
};
const char* const node_names[] = {"memory", "chosen", "cpus", "memory@80000000"};

struct reader {
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  bool empty() const { return position >= size; }
  uint8_t next() { return empty() ? 0 : data[position++]; }
};

// Writes the tree that the input describes into buffer; false if it does not fit.
bool write_tree(reader& input, void* buffer, int size) {
  if (fdt_create(buffer, size) != 0 || fdt_finish_reservemap(buffer) != 0) return false;
  if (fdt_begin_node(buffer, "") != 0) return false;
  int depth = 1;
  while (!input.empty()) {
    const uint8_t operation = input.next();
    switch (operation % 4) {
      case 0:
        if (depth < 8 && fdt_begin_node(buffer, node_names[input.next() % 4]) == 0) ++depth;
        break;
      case 1:
        if (depth > 1 && fdt_end_node(buffer) == 0) --depth;
        break;
      default: {
        const char* name = property_names[(operation >> 2) % 8];
        uint8_t value[64];
        size_t length = input.next() % sizeof value;
        if (operation & 0x80) {  // a well-formed "memory" string, as often as not
          std::memcpy(value, "memory", 7);
          length = 7;
        } else {
          for (size_t i = 0; i < length; ++i) value[i] = input.next();
        }
        if (fdt_property(buffer, name, value, static_cast<int>(length)) != 0) return false;
      }
    }
  }
  while (depth-- > 0)
    if (fdt_end_node(buffer) != 0) return false;
  return fdt_finish(buffer) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  alignas(8) static unsigned char scratch[largest_tree];
  reader input{data, size};
  if (!write_tree(input, scratch, sizeof scratch)) return 0;

  const size_t tree_size = (fdt_totalsize(scratch) + 7) & ~size_t{7};
  unsigned char* end = guarded_end();
  unsigned char* tree = end - tree_size;
  unsigned char* base = end - largest_tree;
  if (mprotect(base, largest_tree, PROT_READ | PROT_WRITE) != 0) abort();
  std::memcpy(tree, scratch, tree_size);
  if (mprotect(base, largest_tree, PROT_READ) != 0) abort();

  for (const uint32_t guess : {0x00000000U, 0x40000000U, 0x80000000U, 0xf8000000U}) {
    const uint32_t ram_base = choose_ram_base(guess, tree);
    // Either the guess stands or the base is a multiple of 2 MiB.
    if (ram_base != guess && (ram_base & 0x1fffffU) != 0) abort();
  }
  return 0;
}
