// Descriptors of a firmware memory map, read and written by copy: the
// firmware's stride may be larger than the structure and need not keep every
// descriptor 8-byte aligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi_memory.h"
#include "efi/string_routines.h"

inline EFI_MEMORY_DESCRIPTOR read_memory_descriptor(const uint8_t* place) {
  EFI_MEMORY_DESCRIPTOR descriptor;
  memcpy(&descriptor, place, sizeof(descriptor));
  return descriptor;
}

inline void write_virtual_start(uint8_t* place, uint64_t virtual_start) {
  memcpy(place + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &virtual_start,
         sizeof(virtual_start));
}
