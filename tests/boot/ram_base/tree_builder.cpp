/*
 * Turns a tree described by nested vectors into a flattened device tree blob. The property helpers
 * encode values as bytes, and build_tree then drives libfdt's sequential writer, whose calls must
 * come in a fixed order: create, finish the reserve map, write the nodes, finish. Any libfdt error
 * becomes an exception.
 */
#include "tests/boot/ram_base/tree_builder.h"

#include <libfdt.h>

#include <stdexcept>

tree_property cells_property(const std::string& name, const std::vector<uint32_t>& cells) {
  tree_property property{name, {}};
  for (uint32_t cell : cells) {
    for (int shift = 24; shift >= 0; shift -= 8) property.value.push_back(static_cast<unsigned char>(cell >> shift));
  }
  return property;
}

tree_property string_property(const std::string& name, const std::string& text) {
  tree_property property{name, std::vector<unsigned char>(text.begin(), text.end())};
  property.value.push_back(0);
  return property;
}

tree_node memory_node(const std::vector<uint32_t>& reg) {
  return {"memory", {string_property("device_type", "memory"), cells_property("reg", reg)}, {}};
}

namespace {

void check(int result) {
  if (result != 0) throw std::runtime_error(fdt_strerror(result));
}

// Writes properties before children, as the flattened format requires, then recurses depth first.
void write_node(void* tree, const tree_node& node, bool is_root) {
  check(fdt_begin_node(tree, is_root ? "" : node.name.c_str()));
  for (const tree_property& property : node.properties)
    check(fdt_property(tree, property.name.c_str(), property.value.data(),
                       static_cast<int>(property.value.size())));
  for (const tree_node& child : node.children) write_node(tree, child, false);
  check(fdt_end_node(tree));
}

}  // namespace

tree_blob build_tree(const tree_node& root) {
  tree_blob blob;
  blob.storage.resize(4096);
  void* tree = blob.storage.data();
  const int size = static_cast<int>(blob.storage.size() * sizeof(uint64_t));
  check(fdt_create(tree, size));
  check(fdt_finish_reservemap(tree));
  write_node(tree, root, true);
  check(fdt_finish(tree));
  // Only after fdt_finish is the total size that of the tree and not of the buffer. It is rounded
  // up to whole 8-byte words: 100 bytes keep 13 words.
  blob.storage.resize((fdt_totalsize(tree) + 7) / 8);
  return blob;
}
