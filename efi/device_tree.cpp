#include "efi/device_tree.h"

#include <libfdt.h>

#include "efi/string_routines.h"

#include "boot/resume_from_efi_stub.h"
#include "efi/configuration_table.h"
#include "efi/console.h"
#include "efi/file_loader.h"
#include "efi/memory_descriptor.h"
#include "efi/memory_map.h"
#include "efi/options.h"
#include "efi/page_allocation.h"
#include "efi/processor_state.h"
#include "efi/runtime_map.h"
#include "efi/secure_boot.h"
#include "efi/text.h"

namespace {

constexpr uint32_t FDT_TOTALSIZE_OFFSET = 4;
// Addresses are held in uint32_t here, so both the tree file and the new buffer must lie below 4
// GiB.
constexpr uint32_t HIGHEST_TREE_ADDRESS = 0xffffffff;
constexpr uint32_t ROOT_NODE_OFFSET = 0;
// "#address-cells" and "#size-cells" of a generated tree: 64-bit addresses
// and sizes.
constexpr uint32_t TWO_CELLS = 2;
// The memory-map properties until the exit fills them in place.
constexpr uint32_t PLACEHOLDER = 0xffffffff;

const CHAR16 DTB_OPTION[] = u"dtb=";
// Bytes, not characters: four UTF-16 units of two bytes each, without the terminating 0.
constexpr int32_t DTB_OPTION_SIZE = 8;

// Where the source tree came from: a file's pages are ours to release, the
// firmware's table is not.
struct tree_source {
  const void* tree;
  uint32_t size;
  bool loaded_from_file;
};

// The source tree copied into the 2 MiB buffer, or an empty tree with 64-bit
// cells; false after a message when it cannot be made.
bool open_tree_in_buffer(const tree_source& source, void* tree) {
  if (source.tree == nullptr) {
    if (fdt_create_empty_tree(tree, DEVICE_TREE_BUFFER_SIZE) != 0) {
      return false;
    }
    int root = fdt_path_offset(tree, "/");
    fdt_setprop_u32(tree, root, "#address-cells", TWO_CELLS);
    fdt_setprop_u32(tree, root, "#size-cells", TWO_CELLS);
    return true;
  }
  // libfdt's header check reads a whole header: a file shorter than one
  // (which no tree is) is refused before it.
  if ((source.size != 0 && source.size < sizeof(fdt_header)) || fdt_check_header(source.tree) != 0) {
    log_message(EFI_LOG_ERROR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  const uint8_t* header = static_cast<const uint8_t*>(source.tree);
  if (source.size != 0 && source.size < read_be32(header + FDT_TOTALSIZE_OFFSET)) {
    log_message(EFI_LOG_ERROR "ERROR: Truncated device tree! foo!\n");
    return false;
  }
  // libfdt sizes the reservation map by its terminator: without one inside
  // the tree, fdt_open_into would copy a negative length.
  if (fdt_num_mem_rsv(source.tree) < 0) {
    return false;
  }
  return fdt_open_into(source.tree, tree, DEVICE_TREE_BUFFER_SIZE) == 0;
}

// No reservations, the command line and the firmware's addresses in
// "/chosen", the memory-map placeholders; false when libfdt refuses.
bool finish_tree(void* tree, const char* command_line) {
  // A terminating entry in place of the first empties the map in one step;
  // fdt_pack below drops the entries behind it. fdt_del_mem_rsv counts the
  // whole map and moves what follows for each entry: quadratic in their
  // number. The tree's map has a terminator (open_tree_in_buffer).
  memset(static_cast<uint8_t*>(tree) + fdt_off_mem_rsvmap(tree), 0, sizeof(fdt_reserve_entry));
  int chosen = fdt_subnode_offset(tree, ROOT_NODE_OFFSET, "chosen");
  if (chosen < 0) {
    chosen = fdt_add_subnode(tree, ROOT_NODE_OFFSET, "chosen");
  }
  if (chosen < 0) {
    return false;
  }
  if (command_line != nullptr) {
    uint32_t length = static_cast<uint32_t>(strlen(command_line));
    if (length != 0 && fdt_setprop(tree, chosen, "bootargs", command_line, length + 1) != 0) {
      return false;
    }
  }

  // Adding "bootargs" may have moved the node.
  chosen = fdt_subnode_offset(tree, ROOT_NODE_OFFSET, "chosen");
  uint64_t system_table = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(firmware_system_table));
  if (fdt_setprop_u64(tree, chosen, "tarnu,uefi-system-table", system_table) != 0 ||
      fdt_setprop_u64(tree, chosen, MEMORY_MAP_START_PROPERTY, ~uint64_t{0}) != 0 ||
      fdt_setprop_u32(tree, chosen, MEMORY_MAP_SIZE_PROPERTY, PLACEHOLDER) != 0 ||
      fdt_setprop_u32(tree, chosen, MEMORY_MAP_DESCRIPTOR_SIZE_PROPERTY, PLACEHOLDER) != 0 ||
      fdt_setprop_u32(tree, chosen, MEMORY_MAP_DESCRIPTOR_VERSION_PROPERTY, PLACEHOLDER) != 0) {
    return false;
  }
  fdt_pack(tree);
  return true;
}

// After a refused SetVirtualAddressMap the kernel must not trust any
// runtime descriptor's virtual address.
void invalidate_runtime_virtual_addresses(memory_map_record* record) {
  for_each_memory_descriptor(record, [](uint8_t* place) {
    if ((read_memory_descriptor(place).Attribute & EFI_MEMORY_RUNTIME) != 0) {
      write_virtual_start(place, ~uint64_t{0});
    }
    return false;
  });
}

// The common failure exit: releases what this step took and reports.
EFI_STATUS fail_tree_step(const tree_source& source, void* runtime_map) {
  // The new tree's buffer is not released here; a caller that holds one frees it first.
  if (source.loaded_from_file) {
    free_pages_range(source.size, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source.tree)));
  }
  // With opt_novamap no runtime map was allocated, so there is none to free.
  if (!opt_novamap) {
    firmware_system_table->BootServices->FreePool(runtime_map);
  }
  log_message(EFI_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

}  // namespace

// Device tree headers are big-endian: the bytes 00 01 00 00 give 0x10000.
uint32_t read_be32(const void* pointer) {
  const uint8_t* bytes = static_cast<const uint8_t*>(pointer);
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

// Writes *size only on success, so the caller's initial value survives a missing or invalid tree.
void* find_firmware_device_tree(uint32_t* size) {
  void* tree = lookup_configuration_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) {
    return nullptr;
  }
  if (fdt_check_header(tree) != 0) {
    log_message(EFI_LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = read_be32(static_cast<const uint8_t*>(tree) + FDT_TOTALSIZE_OFFSET);
  return tree;
}

EFI_STATUS finalize_tree_and_exit_boot_services(EFI_HANDLE image,
                                                const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                uint32_t kernel_address,
                                                const char* command_line) {
  void* runtime_map = nullptr;
  uint32_t runtime_map_size = 0;
  if (!opt_novamap) {
    EFI_STATUS status = allocate_runtime_map_buffer(&runtime_map, &runtime_map_size);
    if (status != EFI_SUCCESS) {
      log_message(EFI_LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
      log_message(EFI_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  tree_source source = {nullptr, 0, false};
  if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
    uint32_t file_address = 0;
    uint32_t file_size = 0;
    EFI_STATUS status = load_files_named_by_option(loaded_image, DTB_OPTION, DTB_OPTION_SIZE,
                                                   HIGHEST_TREE_ADDRESS, &file_address,
                                                   &file_size);
    if (status == EFI_SUCCESS) {
      source = {reinterpret_cast<const void*>(static_cast<uintptr_t>(file_address)), file_size,
                true};
    } else if (status != EFI_NOT_READY) {
      log_message(EFI_LOG_ERROR "ERROR: Failed to load device tree!\n");
      return fail_tree_step(source, runtime_map);
    }
  } else if (command_line != nullptr && text_find_substring(command_line, "dtb=") != nullptr) {
    log_message(EFI_LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  if (source.tree != nullptr) {
    log_message(EFI_LOG_INFO "Using DTB from command line\n");
  } else {
    source.tree = find_firmware_device_tree(&source.size);
    log_message(source.tree != nullptr ? EFI_LOG_INFO "Using DTB from configuration table\n"
                                       : EFI_LOG_INFO "Generating empty DTB\n");
  }
  log_message(EFI_LOG_INFO "Exiting boot services...\n");

  uint32_t tree = 0;
  if (allocate_pages_below(DEVICE_TREE_BUFFER_SIZE, &tree, HIGHEST_TREE_ADDRESS) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    return fail_tree_step(source, runtime_map);
  }
  void* tree_buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(tree));
  if (!open_tree_in_buffer(source, tree_buffer) || !finish_tree(tree_buffer, command_line)) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    free_pages_range(DEVICE_TREE_BUFFER_SIZE, tree);
    return fail_tree_step(source, runtime_map);
  }

  exit_context context = {nullptr, runtime_map, runtime_map_size, 0, tree_buffer};
  if (finish_boot_services(image, &context, publish_final_memory_map) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Exit boot services failed.\n");
    free_pages_range(DEVICE_TREE_BUFFER_SIZE, tree);
    return fail_tree_step(source, runtime_map);
  }

  // Boot services are gone: runtime services and the processor only, and no
  // messages. The runtime map holds copies at the final map's stride.
  memory_map_record* final_map = context.memory_map;
  if (!opt_novamap &&
      firmware_system_table->RuntimeServices->SetVirtualAddressMap(
          context.runtime_count * final_map->desc_size, final_map->desc_size,
          final_map->desc_ver, static_cast<EFI_MEMORY_DESCRIPTOR*>(runtime_map)) != EFI_SUCCESS) {
    invalidate_runtime_virtual_addresses(final_map);
  }
  record_exit_processor_state();
  resume_from_efi_stub(kernel_address, tree_buffer,
                       read_be32(static_cast<const uint8_t*>(tree_buffer) + FDT_TOTALSIZE_OFFSET));
}
