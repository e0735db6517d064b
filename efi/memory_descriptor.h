// Descriptors of a firmware memory map, read and written by copy: the
// firmware's stride may be larger than the structure and need not keep every
// descriptor 8-byte aligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/memory_map.h"
#include "efi/string_routines.h"
#include "efi/uefi/memory.h"

inline EFI_MEMORY_DESCRIPTOR read_memory_descriptor(const uint8_t* place) {
  EFI_MEMORY_DESCRIPTOR descriptor;
  memcpy(&descriptor, place, sizeof(descriptor));
  return descriptor;
}

inline void write_virtual_start(uint8_t* place, uint64_t virtual_start) {
  memcpy(place + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &virtual_start,
         sizeof(virtual_start));
}

// The one walk over a map: visit(place) for each whole descriptor of map_size
// bytes, descriptor_size apart, in the firmware's order, until it returns
// true (then true). The stride must not be below the structure's size, as
// every filled record guarantees: each place then holds a whole structure
// and the walk ends.
template <typename Visit>
inline bool for_each_memory_descriptor(uint8_t* descriptors, uint32_t map_size,
                                       uint32_t descriptor_size, Visit visit) {
  for (uint32_t offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size) {
    if (visit(descriptors + offset)) {
      return true;
    }
  }
  return false;
}

template <typename Visit>
inline bool for_each_memory_descriptor(memory_map_record* record, Visit visit) {
  return for_each_memory_descriptor(memory_map_descriptors(record),
                                    static_cast<uint32_t>(record->map_size),
                                    static_cast<uint32_t>(record->desc_size), visit);
}
