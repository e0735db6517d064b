// Stand-ins for the steps of the UEFI road that are still being built
// elsewhere, so that the entry links. They are weak, so a real step replaces
// its stand-in as soon as it lands; required steps refuse the boot, optional
// ones do nothing. This file goes when the last step has landed.
#include "efi/device_tree.h"
#include "efi/graphics_output.h"
#include "efi/initrd.h"
#include "efi/processor_state.h"
#include "efi/random_seed.h"
#include "efi/tpm_event_log.h"

#define STAND_IN __attribute__((weak))

STAND_IN EFI_STATUS record_entry_processor_state() { return EFI_UNSUPPORTED; }

STAND_IN screen_record* screen_record_create() { return nullptr; }
STAND_IN EFI_STATUS setup_graphics_output(screen_record*, const EFI_GUID*, UINTN) {
  return EFI_UNSUPPORTED;
}
STAND_IN void screen_record_release(screen_record*) {}

STAND_IN void publish_tpm_event_log() {}

STAND_IN EFI_STATUS acquire_initrd(const EFI_LOADED_IMAGE_PROTOCOL*, uint32_t) {
  return EFI_NOT_FOUND;
}

STAND_IN void gather_random_seed() {}

STAND_IN EFI_STATUS finalize_tree_and_exit_boot_services(EFI_HANDLE,
                                                         const EFI_LOADED_IMAGE_PROTOCOL*, uint32_t,
                                                         const char*) {
  return EFI_UNSUPPORTED;
}
