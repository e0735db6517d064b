// Small device trees for the RAM base tests, written with libfdt's
// sequential-write functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tree_property {
  std::string name;
  std::vector<unsigned char> value;
};

struct tree_node {
  std::string name;
  std::vector<tree_property> properties;
  std::vector<tree_node> children;
};

// A property of big-endian 32-bit cells.
tree_property cells_property(const std::string& name, const std::vector<uint32_t>& cells);
// A string property with its terminating NUL.
tree_property string_property(const std::string& name, const std::string& text);
// A node with "device_type" = "memory" and "reg" = cells.
tree_node memory_node(const std::vector<uint32_t>& reg);

// A flattened tree whose root is root (its name is ignored). The storage is
// 8-byte aligned, as libfdt requires.
struct tree_blob {
  std::vector<uint64_t> storage;
  const void* data() const { return storage.data(); }
};
tree_blob build_tree(const tree_node& root);
