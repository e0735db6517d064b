// The EFI stub's entry: the firmware's system table kept and checked, the
// loaded image, the command line, the kernel region, and the preparation
// steps in their fixed order up to the device-tree step, which leaves boot
// services and never comes back on success.
#include "efi/entry.h"

#include "efi/command_line.h"
#include "efi/configuration_table.h"
#include "efi/console.h"
#include "efi/device_tree.h"
#include "efi/graphics/output.h"
#include "efi/image_payload.h"
#include "efi/initrd.h"
#include "efi/kernel_placement.h"
#include "efi/options.h"
#include "efi/page_allocation.h"
#include "efi/processor_state.h"
#include "efi/random_seed.h"
#include "efi/tpm/event_log.h"
#include "efi/uefi/protocols/graphics_output.h"
#include "efi/uefi/protocols/loaded_image.h"

namespace {

constexpr uint32_t INITRD_ALIGNMENT_MASK = 0xffc00000;
constexpr uint32_t INITRD_ABOVE_KERNEL = 0x20000000;

// The initial ramdisk goes no higher than the kernel address rounded down to
// 4 MiB, plus 512 MiB; for a kernel in the top 512 MiB that bound would pass
// 4 GiB, and it stays at the top of the address space instead of wrapping.
uint32_t initrd_highest_address(uint32_t kernel_address) {
  uint32_t base = kernel_address & INITRD_ALIGNMENT_MASK;
  uint32_t highest = base + INITRD_ABOVE_KERNEL;
  return highest < base ? 0xffffffff : highest;
}

// The kernel is unpacked at the kernel address, which lies this far into the
// kept region; the rest of the region above it is all the room it has.
EFI_STATUS check_kernel_fits_region() {
  constexpr uint32_t room = KERNEL_REGION_SIZE - (KERNEL_OFFSET - KERNEL_REGION_OFFSET);
  uint32_t unpacked_size = image_unpacked_size();
  if (unpacked_size <= room) {
    return EFI_SUCCESS;
  }
  log_message(EFI_LOG_ERROR "ERROR: Kernel of 0x%lx bytes does not fit in its 0x%lx-byte region\n",
              static_cast<unsigned long>(unpacked_size), static_cast<unsigned long>(room));
  return EFI_LOAD_ERROR;
}

// Graphics output, when the firmware has one: the screen record, or NULL.
screen_record* prepare_graphics() {
  EFI_GUID protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  UINTN size = 0;
  EFI_STATUS status = firmware_system_table->BootServices->LocateHandle(ByProtocol, &protocol,
                                                                        nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  screen_record* record = screen_record_create();
  if (record != nullptr && setup_graphics_output(record, &protocol, size) != EFI_SUCCESS) {
    screen_record_release(record);
    record = nullptr;
  }
  return record;
}

// Firmware that cannot move its runtime services gets no virtual map.
void check_runtime_properties() {
  auto* properties = static_cast<const EFI_RT_PROPERTIES_TABLE*>(
      lookup_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
  if (properties != nullptr &&
      (properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
    opt_novamap = 1;
  }
}

// An empty list of memory reservations for the kernel; failures only report.
void install_reservation_list() {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  void* block = nullptr;
  if (boot_services->AllocatePool(EfiLoaderData, sizeof(reservation_list_head), &block) !=
      EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  auto* head = static_cast<reservation_list_head*>(block);
  head->capacity = 0;
  head->used = 0;
  head->next = 0;
  EFI_GUID guid = reservation_list_head_guid;
  if (boot_services->InstallConfigurationTable(&guid, head) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
  }
}

}  // namespace

EFI_STATUS load_command_line(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line) {
  char* line = command_line_from_load_options(loaded_image);
  if (line == nullptr) {
    log_message(EFI_LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = apply_command_line_options(line);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to parse options\n");
    firmware_system_table->BootServices->FreePool(line);
    return status;
  }
  *command_line = line;
  return EFI_SUCCESS;
}

EFI_STATUS prepare_and_boot(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                            uint32_t kernel_address, const char* command_line) {
  EFI_STATUS status = record_entry_processor_state();
  if (status != EFI_SUCCESS) {
    return status;
  }
  screen_record* screen = prepare_graphics();
  publish_tpm_event_log();
  acquire_initrd(loaded_image, initrd_highest_address(kernel_address));
  gather_random_seed();
  check_runtime_properties();
  install_reservation_list();
  status = finalize_tree_and_exit_boot_services(image, loaded_image, kernel_address, command_line);
  screen_record_release(screen);
  return status;
}

EFI_ARM_STATE_ENTRY EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  firmware_system_table = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = check_kernel_fits_region();
  if (status != EFI_SUCCESS) {
    return status;
  }
  EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  void* interface = nullptr;
  status = system_table->BootServices->HandleProtocol(image, &loaded_image_guid, &interface);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }
  auto* loaded_image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  char* command_line = nullptr;
  status = load_command_line(loaded_image, &command_line);
  if (status != EFI_SUCCESS) {
    return status;
  }
  log_message(EFI_LOG_INFO "Booting Tarnu Kernel...\n");
  uint32_t kernel_address = 0;
  uint32_t reserve_address = 0;
  uint32_t reserve_size = 0;
  status = reserve_kernel_region(&kernel_address, &reserve_address, &reserve_size);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to relocate kernel\n");
    return status;
  }
  status = prepare_and_boot(image, loaded_image, kernel_address, command_line);
  free_pages_range(reserve_size, reserve_address);
  return status;
}
