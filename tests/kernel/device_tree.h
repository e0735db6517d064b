// A small reader of flattened device trees (big-endian blobs): enough to tell
// a valid tree from anything else and to read one property.
#pragma once

#include <stdint.h>

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;

uint32_t read_big_endian(const void* address);
// Header plausible and the structure block walks from the root to FDT_END
// with balanced nodes, inside the blob's total size.
bool device_tree_is_valid(const void* tree);
// Finds property name of the node at path ("/" or "/a/b"); value and length
// point into the tree. The tree must be valid.
bool find_device_tree_property(const void* tree, const char* path, const char* name,
                               const char** value, uint32_t* length);
