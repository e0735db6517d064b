// Stand-ins for the steps of the UEFI road that are still being built
// elsewhere, so that the entry links. Each goes as soon as its real step
// lands; required steps refuse the boot, optional ones do nothing.
#include "efi/console.h"
#include "efi/device_tree.h"
#include "efi/graphics_output.h"
#include "efi/initrd.h"
#include "efi/kernel_placement.h"
#include "efi/page_allocation.h"
#include "efi/processor_state.h"
#include "efi/random_seed.h"
#include "efi/tpm_event_log.h"

EFI_STATUS reserve_kernel_region(uint32_t*, uint32_t*, uint32_t*) {
  log_message(EFI_LOG_ERROR "ERROR: kernel placement is not built into this image\n");
  return EFI_UNSUPPORTED;
}

EFI_STATUS free_pages_range(uint32_t, uint32_t) { return EFI_UNSUPPORTED; }

EFI_STATUS record_entry_processor_state() { return EFI_UNSUPPORTED; }

screen_record* screen_record_create() { return nullptr; }
EFI_STATUS setup_graphics_output(screen_record*, const EFI_GUID*, UINTN) { return EFI_UNSUPPORTED; }
void screen_record_release(screen_record*) {}

void publish_tpm_event_log() {}

EFI_STATUS acquire_initrd(const EFI_LOADED_IMAGE_PROTOCOL*, uint32_t) { return EFI_NOT_FOUND; }

void gather_random_seed() {}

EFI_STATUS finalize_tree_and_exit_boot_services(EFI_HANDLE, const EFI_LOADED_IMAGE_PROTOCOL*,
                                                uint32_t, const char*) {
  return EFI_UNSUPPORTED;
}
