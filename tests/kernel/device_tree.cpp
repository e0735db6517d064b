/*
 * Validates a flattened device tree and looks up one property, both through a single walker over
 * the structure block. The walker decodes tokens, checks bounds and nesting, and hands nodes and
 * properties to a visitor: one accepts everything, so the walk itself is the validation, and the
 * other follows a path and stops at the wanted property. The header's offsets and sizes are
 * checked only in device_tree_is_valid, so that has to succeed before a lookup. Values found point
 * into the tree and are not copied.
 */
#include "tests/kernel/device_tree.h"

namespace {

constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;
constexpr uint32_t header_size = 40;
constexpr uint32_t largest_tree = 64u << 20;

struct tree_header {
  uint32_t total_size;
  uint32_t structure_offset;
  uint32_t strings_offset;
  uint32_t version;
  uint32_t strings_size;
  uint32_t structure_size;
};

tree_header read_header(const uint8_t* tree) {
  return {read_big_endian(tree + 4),  read_big_endian(tree + 8),  read_big_endian(tree + 12),
          read_big_endian(tree + 20), read_big_endian(tree + 32), read_big_endian(tree + 36)};
}

// Tokens start on 4-byte boundaries: 13 becomes 16, and 16 stays 16.
uint32_t align_up(uint32_t value) { return (value + 3) & ~3u; }

// Length of the NUL-terminated text at offset, or limit when none ends before limit.
uint32_t text_length(const uint8_t* tree, uint32_t offset, uint32_t limit) {
  uint32_t length = 0;
  while (offset + length < limit && tree[offset + length] != 0) {
    ++length;
  }
  return offset + length < limit ? length : limit;
}

// Walks the structure block, telling visit about every node and property; a
// visitor returning false stops the walk early. Returns false on any malformed
// token.
template <typename visitor>
bool walk_structure(const uint8_t* tree, visitor&& visit) {
  tree_header header = read_header(tree);
  uint32_t offset = header.structure_offset;
  uint32_t limit = header.structure_offset + header.structure_size;
  int depth = 0;
  bool seen_root = false;
  while (offset + 4 <= limit) {
    uint32_t token = read_big_endian(tree + offset);
    offset += 4;
    if (token == FDT_BEGIN_NODE) {
      if (depth == 0 && seen_root) {
        return false;
      }
      uint32_t length = text_length(tree, offset, limit);
      // A real length is smaller than limit, because offset is already past the header, so limit
      // can stand for a missing terminator.
      if (length == limit) {
        return false;
      }
      if (!visit.begin_node(depth, reinterpret_cast<const char*>(tree + offset), length)) {
        // A stop asked for by the visitor is no error, so true does not prove that the rest of the
        // tree is well formed.
        return true;
      }
      offset = align_up(offset + length + 1);
      ++depth;
      seen_root = true;
    } else if (token == FDT_END_NODE) {
      if (depth == 0) {
        return false;
      }
      --depth;
      visit.end_node(depth);
    } else if (token == FDT_PROP) {
      // depth counts the open nodes, so 0 means a property outside the root; the eight bytes are
      // its length and name offset.
      if (depth == 0 || offset + 8 > limit) {
        return false;
      }
      uint32_t length = read_big_endian(tree + offset);
      uint32_t name_offset = read_big_endian(tree + offset + 4);
      offset += 8;
      // Comparing with the space left, instead of adding length to offset, keeps a huge length
      // from wrapping past the check.
      if (length > limit - offset || name_offset >= header.strings_size) {
        return false;
      }
      uint32_t name_start = header.strings_offset + name_offset;
      uint32_t strings_end = header.strings_offset + header.strings_size;
      if (text_length(tree, name_start, strings_end) == strings_end) {
        return false;
      }
      if (!visit.property(depth, reinterpret_cast<const char*>(tree + name_start),
                          reinterpret_cast<const char*>(tree + offset), length)) {
        return true;
      }
      offset = align_up(offset + length);
    } else if (token == FDT_NOP) {
    } else if (token == FDT_END) {
      return depth == 0 && seen_root;
    } else {
      return false;
    }
  }
  return false;
}

struct structure_checker {
  bool begin_node(int, const char*, uint32_t) { return true; }
  void end_node(int) {}
  bool property(int, const char*, const char*, uint32_t) { return true; }
};

bool texts_equal(const char* left, const char* right) {
  while (*left != 0 && *left == *right) {
    ++left;
    ++right;
  }
  return *left == *right;
}

// Matches nodes along a path, one component per depth; a component without a
// unit address also matches a node name that has one.
struct property_finder {
  const char* path;
  const char* name;
  const char** value;
  uint32_t* length;
  int matched_depth = -1;  // deepest node on the path matched so far
  const char* next_component = nullptr;
  bool found = false;

  // For the path /a the rest is "a" at the root and empty once that node matches; for / it is
  // empty at the root already.
  bool path_complete() const { return *next_component == 0; }

  bool begin_node(int depth, const char* node_name, uint32_t node_length) {
    if (depth == 0) {
      matched_depth = 0;
      next_component = path + 1;
      return true;
    }
    // Only children of the deepest matched node can extend the match: with matched_depth 1, a node
    // at depth 3 has an unmatched parent.
    if (matched_depth != depth - 1 || path_complete()) {
      return true;
    }
    const char* component = next_component;
    uint32_t index = 0;
    while (component[index] != 0 && component[index] != '/' && index < node_length &&
           component[index] == node_name[index]) {
      ++index;
    }
    // Both sides must end together: component cpu accepts node cpu@0, whose name part stops at the
    // @, but cp does not accept cpu.
    bool component_done = component[index] == 0 || component[index] == '/';
    bool name_done = index == node_length || node_name[index] == '@';
    if (component_done && name_done) {
      matched_depth = depth;
      next_component = component[index] == '/' ? component + index + 1 : component + index;
    }
    return true;
  }
  void end_node(int depth) {
    if (depth <= matched_depth) {
      matched_depth = -2;  // left a node of the path: the path cannot match later
    }
  }
  bool property(int depth, const char* property_name, const char* property_value,
                uint32_t property_length) {
    // A property comes with its node's depth plus one, so the root's own arrive with depth 1 while
    // matched_depth is 0. Those of nodes below the matched one have a larger depth and fail here.
    if (path_complete() && matched_depth == depth - 1 && texts_equal(property_name, name)) {
      *value = property_value;
      *length = property_length;
      found = true;
      return false;
    }
    return true;
  }
};

}  // namespace

uint32_t read_big_endian(const void* address) {
  const uint8_t* bytes = static_cast<const uint8_t*>(address);
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

bool device_tree_is_valid(const void* tree) {
  const uint8_t* bytes = static_cast<const uint8_t*>(tree);
  if (read_big_endian(bytes) != FDT_MAGIC) {
    return false;
  }
  tree_header header = read_header(bytes);
  // Each size is compared with total_size before it is subtracted from it, so the differences
  // cannot drop below zero and no sum of offset and size can wrap.
  if (header.total_size < header_size || header.total_size > largest_tree || header.version < 16 ||
      header.structure_offset < header_size || header.strings_offset < header_size ||
      header.structure_size > header.total_size ||
      header.structure_offset > header.total_size - header.structure_size ||
      header.strings_size > header.total_size ||
      header.strings_offset > header.total_size - header.strings_size ||
      (header.structure_offset & 3) != 0) {
    return false;
  }
  return walk_structure(bytes, structure_checker{});
}

bool find_device_tree_property(const void* tree, const char* path, const char* name,
                               const char** value, uint32_t* length) {
  if (path[0] != '/') {
    return false;
  }
  property_finder finder{path, name, value, length};
  finder.next_component = path + 1;
  walk_structure(static_cast<const uint8_t*>(tree), finder);
  // The walk's own result does not tell: it is also true when the end is reached without a match.
  return finder.found;
}
