// The reflected CRC-32 (polynomial 0xEDB88320) used by every check of the .xz
// container, one byte at a time through a 256-entry table.
#pragma once

#include <stdint.h>

// In BSS; rebuilt at the start of every xz_decompress_buffer call.
extern uint32_t crc32_table[256];

void crc32_build_table();
// The CRC-32 of the bytes continued from crc; 0 starts a new CRC.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length);
