// choose_ram_base on small trees: which bank start or range wins, and every
// case in which the guess has to stand.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "boot/ram_base.h"
#include "tests/boot/ram_base/tree_builder.h"

namespace {

using cells = std::vector<uint32_t>;

// The root's name can stay empty because build_tree writes an empty name for the root whatever the
// node holds.
tree_node tree(std::vector<tree_property> root_properties, std::vector<tree_node> children) {
  return {"", std::move(root_properties), std::move(children)};
}

// Root properties that say how many 32-bit cells an address and a size take in the entries below.
// With (2, 2), the reg {0, 0xc0000000, 0, 0x80000000} is one bank from 0xc0000000 to 0x140000000;
// with one cell each, the same four cells would be two banks at address 0.
std::vector<tree_property> cell_counts(uint32_t address_cells, uint32_t size_cells) {
  return {cells_property("#address-cells", {address_cells}), cells_property("#size-cells", {size_cells})};
}

// The range is laid out with the root's cell counts, like reg: under cell_counts(2, 1), {1,
// 0x90000000, 0x1000} is address 0x190000000 and size 0x1000.
tree_node chosen_range(const cells& range) {
  return {"chosen", {cells_property("tarnu,usable-memory-range", range)}, {}};
}

// Gives sibling banks distinct names, since memory_node calls each one "memory". The device_type
// property is kept, and that is what the expected results depend on: a node named "memory" with
// another device_type counts as no bank.
tree_node named_memory(const std::string& name, const cells& reg) {
  tree_node node = memory_node(reg);
  node.name = name;
  return node;
}

struct ram_base_case {
  const char* name;
  std::optional<tree_node> device_tree;  // absent: a NULL tree pointer
  uint32_t guess;
  uint32_t expected;
};

// The bank runs from 0x80000000 up to, but not including, 0xc0000000, so a guess of 0xb8000000
// stands and one of 0xc0000000 does not. Keep this definition above ram_base_cases: that array
// copies it during dynamic initialization, which follows the order of definition within a file.
const tree_node one_gib_at_2g = tree({}, {memory_node({0x80000000, 0x40000000})});

// Without a usable range, a guess inside a bank stands; otherwise the lowest bank start, rounded
// up to 2 MiB, is expected. For 0x60100000, adding 0x1fffff gives 0x602fffff, and clearing the low
// 21 bits gives 0x60200000. In 32 bits the sum can wrap: 0xffe00001 + 0x1fffff is 0x100000000,
// hence the expected 0. A usable range overrides even a guess that lies in a bank. Where a row
// expects the guess back, its guess differs from the base that the ignored data would give, so
// that a wrong reading shows.
const ram_base_case ram_base_cases[] = {
    {"no tree", std::nullopt, 0x48000000, 0x48000000},
    // Without "#address-cells" and "#size-cells" the entries have one of each.
    {"guess at the bank start", one_gib_at_2g, 0x80000000, 0x80000000},
    {"guess inside the bank", one_gib_at_2g, 0xb8000000, 0xb8000000},
    {"guess at the bank end", one_gib_at_2g, 0xc0000000, 0x80000000},
    {"bank start rounded up to 2 MiB", tree({}, {memory_node({0x60100000, 0x10000000})}), 0x80000000, 0x60200000},
    {"lowest start wins whatever the order",
     tree({}, {named_memory("memory@90000000", {0x90000000, 0x1000000}),
               named_memory("memory@40100000", {0x40100000, 0x1000000})}),
     0x08000000, 0x40200000},
    {"several banks in one reg", tree({}, {memory_node({0x90000000, 0x1000000, 0x40100000, 0x1000000})}),
     0x08000000, 0x40200000},
    {"bytes after the last whole entry are ignored",
     tree({}, {memory_node({0x90000000, 0x1000000, 0x40000000})}), 0x08000000, 0x90000000},
    {"duplicate banks", tree({}, {memory_node({0x40000000, 0x1000}), memory_node({0x40000000, 0x1000})}),
     0x08000000, 0x40000000},
    {"size 0 bank is skipped", tree({}, {memory_node({0x10000000, 0, 0x50000000, 0x1000})}), 0x08000000,
     0x50000000},
    {"address cells 3", tree(cell_counts(3, 1), {memory_node({0, 0, 0x40000000, 0x1000})}), 0x08000000,
     0x08000000},
    {"size cells 3", tree(cell_counts(1, 3), {memory_node({0x40000000, 0, 0, 0x1000})}), 0x08000000,
     0x08000000},
    {"address cells 0", tree(cell_counts(0, 1), {memory_node({0x40000000, 0x1000})}), 0x08000000, 0x08000000},
    {"size cells 0", tree(cell_counts(1, 0), {memory_node({0x40000000, 0x1000})}), 0x08000000, 0x08000000},
    {"cell counts shorter than a cell read as 1",
     tree({{"#address-cells", {0, 0, 2}}, {"#size-cells", {2}}}, {memory_node({0x40000000, 0x1000})}),
     0x08000000, 0x40000000},
    // Two cells each: a 64-bit bank end.
    {"64-bit end contains the guess", tree(cell_counts(2, 2), {memory_node({0, 0xc0000000, 0, 0x80000000})}),
     0xf8000000, 0xf8000000},
    {"address at or above 4 GiB is skipped",
     tree(cell_counts(2, 2), {memory_node({1, 0x00000000, 0, 0x1000}), memory_node({0, 0x50000000, 0, 0x1000})}),
     0x08000000, 0x50000000},
    {"one address cell, two size cells", tree(cell_counts(1, 2), {memory_node({0x80000000, 1, 0})}), 0xf8000000,
     0xf8000000},
    {"usable memory replaces reg",
     tree({}, {{"memory",
                {string_property("device_type", "memory"), cells_property("tarnu,usable-memory", {0x50000000, 0x1000}),
                 cells_property("reg", {0x40000000, 0x40000000})},
                {}}}),
     0x48000000, 0x50000000},
    {"short usable memory skips the node despite reg",
     tree({}, {{"memory",
                {string_property("device_type", "memory"), cells_property("tarnu,usable-memory", {0x50000000}),
                 cells_property("reg", {0x40000000, 0x40000000})},
                {}}}),
     0x08000000, 0x08000000},
    {"memory node at the root", tree({string_property("device_type", "memory"), cells_property("reg", {0x70000000, 0x1000})}, {}),
     0x08000000, 0x70000000},
    {"memory node deep in the tree",
     tree({}, {{"soc", {}, {{"bus", {}, {memory_node({0x70000000, 0x1000})}}}}}), 0x08000000, 0x70000000},
    {"device_type in other letter case is no memory node",
     tree({}, {{"memory", {string_property("device_type", "Memory"), cells_property("reg", {0x70000000, 0x1000})}, {}}}),
     0x08000000, 0x08000000},
    {"device_type without its NUL is no memory node",
     tree({}, {{"memory", {{"device_type", {'m', 'e', 'm', 'o', 'r', 'y'}}, cells_property("reg", {0x70000000, 0x1000})}, {}}}),
     0x08000000, 0x08000000},
    {"memory node without reg", tree({}, {{"memory", {string_property("device_type", "memory")}, {}}}), 0x08000000,
     0x08000000},
    {"lowest start 0", tree({}, {memory_node({0, 0x1000})}), 0x80000000, 0},
    {"start above 0xffe00000 rounds to 0", tree({}, {memory_node({0xffe00001, 0x100})}), 0x08000000, 0},
    {"start 0xffffffff cannot be told from none", tree({}, {memory_node({0xffffffff, 0x1})}), 0x08000000,
     0x08000000},
    // A usable range: the lowest address inside it that a bank covers.
    {"range wins over a bank holding the guess",
     tree({}, {chosen_range({0x90000000, 0x10000000}), memory_node({0x80000000, 0x40000000})}), 0x80000000,
     0x90000000},
    {"range start inside a later bank",
     tree({}, {chosen_range({0xa0100000, 0x100000}), memory_node({0x80000000, 0x40000000})}), 0x08000000,
     0xa0200000},
    {"bank start inside the range",
     tree({}, {chosen_range({0x40000000, 0x80000000}), memory_node({0x90000000, 0x1000, 0x60100000, 0x1000})}),
     0x08000000, 0x60200000},
    {"only the first range entry counts",
     tree({}, {chosen_range({0x90000000, 0x10000000, 0x80000000, 0x10000000}), memory_node({0x80000000, 0x40000000})}),
     0x80000000, 0x90000000},
    {"range of size 0", tree({}, {chosen_range({0x90000000, 0}), memory_node({0x40000000, 0x1000})}), 0x08000000,
     0x08000000},
    {"range at or above 4 GiB",
     tree(cell_counts(2, 1), {chosen_range({1, 0x90000000, 0x1000}), memory_node({0, 0x40000000, 0x1000})}),
     0x08000000, 0x08000000},
    {"range that no bank overlaps",
     tree({}, {chosen_range({0x20000000, 0x1000}), memory_node({0x40000000, 0x1000})}), 0x08000000, 0x08000000},
    {"bank that only touches the range",
     tree({}, {chosen_range({0x40001000, 0x1000}), memory_node({0x40000000, 0x1000})}), 0x08000000, 0x08000000},
    {"short range property is no range",
     tree({}, {chosen_range({0x90000000}), memory_node({0x80000000, 0x40000000})}), 0x80000000, 0x80000000},
};

// Every row builds its own tree and is checked with EXPECT, so one failing row does not hide the
// later ones; the trace adds the row's name to the failure message.
TEST(choose_ram_base, cases) {
  for (const ram_base_case& row : ram_base_cases) {
    SCOPED_TRACE(row.name);
    if (!row.device_tree) {
      EXPECT_EQ(choose_ram_base(row.guess, nullptr), row.expected);
      continue;
    }
    const tree_blob blob = build_tree(*row.device_tree);
    // The copy has to be taken before the call, which gets a pointer into blob's own storage.
    // Comparing the whole vector afterwards shows a change to any byte of the tree, including the
    // padding of its last word.
    const std::vector<uint64_t> before = blob.storage;
    EXPECT_EQ(choose_ram_base(row.guess, blob.data()), row.expected);
    EXPECT_EQ(blob.storage, before) << "the tree was changed";
  }
}

// Data without the magic: a boot tag list (ATAG_CORE, then ATAG_MEM for a bank
// that would otherwise move the base), and a tree with a broken header.
TEST(choose_ram_base, data_that_is_no_usable_tree_keeps_the_guess) {
  // Each tag starts with its length in words: 5 for the first, then 4 for the bank of size 0x1000
  // at 0x40000000, then an ending tag of length 0. The guess 0x48000000 lies outside that bank, so
  // reading the bank would change the result.
  const uint32_t tag_list[] = {5, 0x54410001, 0, 4096, 0, 4, 0x54410002, 0x1000, 0x40000000, 0, 0};
  EXPECT_EQ(choose_ram_base(0x48000000, tag_list), 0x48000000u);

  tree_blob blob = build_tree(tree({}, {memory_node({0x40000000, 0x1000})}));
  // Shows that the intact tree does move the base to 0x40000000. Without this, the last check
  // could pass for a reason other than the changed header.
  ASSERT_EQ(choose_ram_base(0x08000000, blob.data()), 0x40000000u);
  // Version 1: libfdt refuses to read the tree.
  unsigned char* header = reinterpret_cast<unsigned char*>(blob.storage.data());
  // The version is the big-endian word at byte 20 of the header, after the magic, the total size
  // and three offsets, so byte 23 is its lowest byte. The magic stays intact, which makes this a
  // different refusal from the tag list's.
  header[20] = header[21] = header[22] = 0;
  header[23] = 1;
  EXPECT_EQ(choose_ram_base(0x08000000, blob.data()), 0x08000000u);
}

TEST(read_cell_number, one_and_two_cells) {
  // All eight bytes differ, so a swapped byte or cell order shows. Reading one cell must leave the
  // last four bytes out; reading two puts the first cell in the upper 32 bits.
  const unsigned char cells[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  EXPECT_EQ(read_cell_number(cells, 1), 0x12345678u);
  EXPECT_EQ(read_cell_number(cells, 2), 0x123456789abcdef0u);
}

}  // namespace
