// RAM base selection: keeps the guess when it lies in a memory bank of the
// device tree, else takes the lowest usable bank start rounded up to 2 MiB.
// Everything is read through libfdt or byte by byte from property values, and
// no byte outside a property's value is read.
#include "boot/ram_base.h"

#include <libfdt.h>
#include <string.h>

namespace {

constexpr uint32_t device_tree_magic = 0xd00dfeedU;
constexpr uint32_t cell_bytes = 4;
// Counts above 2 describe addresses this 32-bit check cannot use; a count of
// 0 would make an entry read cells outside its own bytes.
constexpr uint32_t largest_cell_count = 2;
// "none found": a bank starting at 0xffffffff cannot be told from no bank.
constexpr uint32_t no_candidate = 0xffffffffU;
constexpr uint32_t ram_base_alignment_mask = 0x1fffffU;  // 2 MiB - 1
constexpr char memory_device_type[] = "memory";

uint32_t read_cell(const unsigned char* cell) {
  return uint32_t{cell[0]} << 24 | uint32_t{cell[1]} << 16 | uint32_t{cell[2]} << 8 |
         uint32_t{cell[3]};
}

struct cell_layout {
  uint32_t address_cells;
  uint32_t size_cells;

  uint32_t entry_bytes() const { return (address_cells + size_cells) * cell_bytes; }
};

// One address/size entry whose address lies below 4 GiB and whose size is not 0.
struct memory_entry {
  uint32_t start;
  uint64_t size;
};

// Reads the entry at entry (entry_bytes() bytes long). False when the entry is
// of no use: size 0, or an address at or above 4 GiB.
bool read_entry(const unsigned char* entry, const cell_layout& layout, memory_entry* result) {
  if (layout.address_cells == 2 && read_cell(entry) != 0) return false;
  result->start = read_cell(entry + (layout.address_cells - 1) * cell_bytes);
  result->size = read_cell_number(entry + layout.address_cells * cell_bytes, layout.size_cells);
  return result->size != 0;
}

// The whole entries of a property; bytes after the last whole entry are
// ignored. Walked by stepping, which needs no division in this early code.
struct entry_list {
  const unsigned char* bytes;
  uint32_t length;

  bool has_entry(uint32_t offset, const cell_layout& layout) const {
    return length - offset >= layout.entry_bytes();
  }
};

// The entries of property name of node; false when the property is missing or
// shorter than one entry.
bool find_entries(const void* tree, int node, const char* name, const cell_layout& layout,
                  entry_list* entries) {
  int length = 0;
  const void* value = fdt_getprop(tree, node, name, &length);
  if (value == nullptr || length < 0) return false;
  entries->bytes = static_cast<const unsigned char*>(value);
  entries->length = static_cast<uint32_t>(length);
  return entries->has_entry(0, layout);
}

enum class range_lookup { absent, present, unusable };

struct usable_range {
  uint32_t base;
  uint64_t end;
};

// The first entry of "/chosen" "tarnu,usable-memory-range".
range_lookup find_usable_range(const void* tree, const cell_layout& layout, usable_range* range) {
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return range_lookup::absent;
  entry_list entries;
  if (!find_entries(tree, chosen, "tarnu,usable-memory-range", layout, &entries))
    return range_lookup::absent;
  memory_entry first;
  if (!read_entry(entries.bytes, layout, &first)) return range_lookup::unusable;
  range->base = first.start;
  range->end = uint64_t{first.start} + first.size;
  return range_lookup::present;
}

bool is_memory_node(const void* tree, int node) {
  int length = 0;
  const void* value = fdt_getprop(tree, node, "device_type", &length);
  // A value shorter than "memory" with its NUL cannot match, and the length
  // check keeps strcmp inside the value even when it is not terminated.
  return value != nullptr && length >= static_cast<int>(sizeof memory_device_type) &&
         strcmp(static_cast<const char*>(value), memory_device_type) == 0;
}

// The banks of a memory node: "tarnu,usable-memory" when it exists, else
// "reg". A short "tarnu,usable-memory" gives no banks; "reg" does not stand in.
bool find_banks(const void* tree, int node, const cell_layout& layout, entry_list* banks) {
  int length = 0;
  const char* name = "tarnu,usable-memory";
  if (fdt_getprop(tree, node, name, &length) == nullptr) name = "reg";
  return find_entries(tree, node, name, layout, banks);
}

}  // namespace

uint64_t read_cell_number(const void* cells, uint32_t count) {
  const unsigned char* bytes = static_cast<const unsigned char*>(cells);
  if (count >= 2) return uint64_t{read_cell(bytes)} << 32 | read_cell(bytes + cell_bytes);
  return read_cell(bytes);
}

uint32_t root_cell_count(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < static_cast<int>(cell_bytes)) return 1;
  return read_cell(static_cast<const unsigned char*>(value));
}

extern "C" uint32_t choose_ram_base(uint32_t guess, const void* tree) {
  if (tree == nullptr || read_cell(static_cast<const unsigned char*>(tree)) != device_tree_magic)
    return guess;

  const cell_layout layout{root_cell_count(tree, "#address-cells"),
                           root_cell_count(tree, "#size-cells")};
  if (layout.address_cells == 0 || layout.address_cells > largest_cell_count ||
      layout.size_cells == 0 || layout.size_cells > largest_cell_count)
    return guess;

  usable_range range{};
  const range_lookup lookup = find_usable_range(tree, layout, &range);
  if (lookup == range_lookup::unusable) return guess;
  const bool has_range = lookup == range_lookup::present;

  int node = fdt_next_node(tree, -1, nullptr);
  if (node < 0) return guess;

  uint32_t best = no_candidate;
  for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;
    entry_list banks;
    if (!find_banks(tree, node, layout, &banks)) continue;
    for (uint32_t offset = 0; banks.has_entry(offset, layout); offset += layout.entry_bytes()) {
      memory_entry bank;
      if (!read_entry(banks.bytes + offset, layout, &bank)) continue;
      const uint64_t end = uint64_t{bank.start} + bank.size;
      if (has_range) {
        // The lowest address of the bank that lies inside the usable range.
        const uint32_t start = bank.start > range.base ? bank.start : range.base;
        const uint64_t limit = end < range.end ? end : range.end;
        if (start < limit && start < best) best = start;
      } else {
        if (bank.start <= guess && guess < end) return guess;
        if (bank.start < best) best = bank.start;
      }
    }
  }

  if (best == no_candidate) return guess;
  return ((best - 1) | ram_base_alignment_mask) + 1;
}
