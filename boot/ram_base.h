// RAM base selection on the raw road: checks the start code's guess against
// the memory banks of the device tree that the boot loader passed. Runs before
// the address table is fixed up: stack only, no globals, no writes to the tree.
#pragma once

#include <stdint.h>

extern "C" {
// Returns the RAM base, a multiple of 2 MiB unless it is the guess itself.
// tree may be NULL or point to a boot tag list; then the guess stands.
uint32_t choose_ram_base(uint32_t guess, const void* tree);
}

// The root node's "#address-cells" or "#size-cells" (name): its first cell, or
// 1 when the root, the property or its first cell is missing.
uint32_t root_cell_count(const void* tree, const char* name);

// A number of count big-endian cells: with count 2 the first cell is the high
// half; with count 1 the cell is the low half.
uint64_t read_cell_number(const void* cells, uint32_t count);
