#include "efi/runtime_map.h"

#include <libfdt.h>

#include "efi/memory_descriptor.h"
#include "efi/options.h"
#include "efi/string_routines.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/system_table.h"

namespace {
constexpr uint64_t LARGE_ALIGNMENT = 0x200000;
constexpr uint64_t SMALL_ALIGNMENT = 0x10000;
}  // namespace

EFI_STATUS allocate_runtime_map_buffer(void** runtime_map, uint32_t* runtime_map_size) {
  UINTN size = 0, descriptor_size = 0;
  UINT32 descriptor_version = 0;
  if (probe_memory_map(&size, &descriptor_size, &descriptor_version) != EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  EFI_STATUS status =
      firmware_system_table->BootServices->AllocatePool(EfiLoaderData, size, runtime_map);
  if (status == EFI_SUCCESS) {
    *runtime_map_size = static_cast<uint32_t>(size);
  }
  return status;
}

EFI_STATUS assign_runtime_virtual_addresses(void* descriptors, uint32_t map_size,
                                            uint32_t descriptor_size, void* runtime_map,
                                            uint32_t runtime_map_size, uint32_t* count) {
  *count = 0;
  // A larger stride is accepted, since firmware may append fields to a descriptor; a smaller one
  // would make reads overlap the next entry.
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t* copies = static_cast<uint8_t*>(runtime_map);
  uint32_t copied = 0;
  uint64_t base = RUNTIME_VIRTUAL_BASE;
  bool full = for_each_memory_descriptor(
      static_cast<uint8_t*>(descriptors), map_size, descriptor_size, [&](uint8_t* place) {
        EFI_MEMORY_DESCRIPTOR descriptor = read_memory_descriptor(place);
        if ((descriptor.Attribute & EFI_MEMORY_RUNTIME) == 0) {
          return false;
        }
        // The kernel maps runtime regions 1:1 when it gets no virtual map.
        write_virtual_start(place, descriptor.PhysicalStart);
        if (opt_novamap) {
          return false;
        }
        // Virtual addresses keep the region's offset in its 64 KiB page;
        // regions of 2 MiB or more that start on a 2 MiB boundary keep that
        // alignment.
        uint64_t size = descriptor.NumberOfPages * EFI_PAGE_SIZE;
        // Example: a region at 0x7f001000 of 3 pages has lead 0x1000. With base 0x20000000 it gets
        // VirtualStart 0x20001000 and base moves to 0x20004000, which the next region rounds up to
        // 0x20010000.
        uint64_t lead = descriptor.PhysicalStart & (SMALL_ALIGNMENT - 1);
        uint64_t alignment = (descriptor.PhysicalStart & (LARGE_ALIGNMENT - 1)) == 0 &&
                                     size + lead >= LARGE_ALIGNMENT
                                 ? LARGE_ALIGNMENT
                                 : SMALL_ALIGNMENT;
        // Rounds base up to the alignment and leaves an aligned base unchanged, so regions never
        // share a 64 KiB page.
        base = ((base - 1) | (alignment - 1)) + 1;
        write_virtual_start(place, base + lead);
        base += size + lead;

        // copied never exceeds runtime_map_size, so the subtraction cannot wrap. Returning true
        // ends the walk and marks the buffer as full.
        if (runtime_map_size - copied < descriptor_size) {
          return true;
        }
        // The copy is taken after VirtualStart is written, so both maps agree. With opt_novamap
        // this point is not reached and count stays 0.
        memcpy(copies + copied, place, descriptor_size);
        copied += descriptor_size;
        ++*count;
        return false;
      });
  return full ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS publish_final_memory_map(memory_map_record* record, exit_context* context) {
  context->memory_map = record;
  if (assign_runtime_virtual_addresses(memory_map_descriptors(record),
                                       static_cast<uint32_t>(record->map_size),
                                       static_cast<uint32_t>(record->desc_size),
                                       context->runtime_map, context->runtime_map_size,
                                       &context->runtime_count) != EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  void* tree = context->tree;
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) {
    return EFI_LOAD_ERROR;
  }
  uint64_t start = reinterpret_cast<uintptr_t>(memory_map_descriptors(record));
  // The in-place setters fail unless the property already has the same length, so the tree never
  // grows or moves here. They also store the values big-endian, as device trees require.
  if (fdt_setprop_inplace_u64(tree, chosen, MEMORY_MAP_START_PROPERTY, start) != 0 ||
      fdt_setprop_inplace_u32(tree, chosen, MEMORY_MAP_SIZE_PROPERTY,
                              static_cast<uint32_t>(record->map_size)) != 0 ||
      fdt_setprop_inplace_u32(tree, chosen, MEMORY_MAP_DESCRIPTOR_SIZE_PROPERTY,
                              static_cast<uint32_t>(record->desc_size)) != 0 ||
      fdt_setprop_inplace_u32(tree, chosen, MEMORY_MAP_DESCRIPTOR_VERSION_PROPERTY,
                              record->desc_ver) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
