// The virtual layout for the firmware's runtime services and the exit
// callback that publishes the final memory map in "/chosen".
#pragma once

#include <stdint.h>

#include "efi/memory_map.h"
#include "efi/uefi/types.h"

constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;

// The "/chosen" properties of the final memory map: the device-tree step
// creates them with all bits set (start 64 bits, the others 32), and the exit
// callback fills them in place, so their names and lengths must agree.
constexpr const char* MEMORY_MAP_START_PROPERTY = "tarnu,uefi-mmap-start";
constexpr const char* MEMORY_MAP_SIZE_PROPERTY = "tarnu,uefi-mmap-size";
constexpr const char* MEMORY_MAP_DESCRIPTOR_SIZE_PROPERTY = "tarnu,uefi-mmap-desc-size";
constexpr const char* MEMORY_MAP_DESCRIPTOR_VERSION_PROPERTY = "tarnu,uefi-mmap-desc-ver";

// A pool block of the size that a GetMemoryMap probe reports, for the
// runtime descriptors, and its size in bytes (for
// exit_context.runtime_map_size). The descriptors are copied at the final
// map's stride, which SetVirtualAddressMap is then given with its version.
EFI_STATUS allocate_runtime_map_buffer(void** runtime_map, uint32_t* runtime_map_size);
// Gives every runtime descriptor of the map a VirtualStart (or its
// PhysicalStart with "efi=novamap") and copies it to runtime_map, which holds
// runtime_map_size bytes. EFI_BUFFER_TOO_SMALL when a descriptor does not fit
// any more: nothing is copied past the block.
EFI_STATUS assign_runtime_virtual_addresses(void* descriptors, uint32_t map_size,
                                            uint32_t descriptor_size, void* runtime_map,
                                            uint32_t runtime_map_size, uint32_t* count);
// The exit callback: assigns the virtual layout and fills the four
// "/chosen" memory-map placeholders in place. Makes no boot-service call.
// EFI_LOAD_ERROR when the runtime map is too small, "/chosen" is missing or
// a placeholder does not have its exact length.
EFI_STATUS publish_final_memory_map(memory_map_record* record, exit_context* context);
