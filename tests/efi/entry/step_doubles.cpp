#include "entry/step_doubles.h"

#include "efi/device_tree.h"
#include "efi/graphics/output.h"
#include "efi/initrd.h"
#include "efi/kernel_placement.h"
#include "efi/options.h"
#include "efi/page_allocation.h"
#include "efi/processor_state.h"
#include "efi/random_seed.h"
#include "efi/tpm/event_log.h"

entry_step_script entry_steps;

namespace {
// Stands for the record; only its address is ever used.
alignas(16) uint8_t screen_record_storage[64];
screen_record* const the_screen_record = reinterpret_cast<screen_record*>(screen_record_storage);
}  // namespace

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_address,
                                 uint32_t* reserve_size) {
  entry_steps.calls.push_back("reserve_kernel_region");
  // On failure the outputs stay untouched, so the caller has no region that it could free.
  if (entry_steps.reserve_status == EFI_SUCCESS) {
    *kernel_address = entry_steps.kernel_address;
    *reserve_address = entry_steps.reserve_address;
    *reserve_size = entry_steps.reserve_size;
  }
  return entry_steps.reserve_status;
}

EFI_STATUS free_pages_range(uint32_t size, uint32_t address) {
  entry_steps.calls.push_back("free_pages_range");
  entry_steps.freed_size = size;
  entry_steps.freed_address = address;
  return EFI_SUCCESS;
}

EFI_STATUS record_entry_processor_state() {
  entry_steps.calls.push_back("record_entry_processor_state");
  return entry_steps.processor_state_status;
}

screen_record* screen_record_create() {
  entry_steps.calls.push_back("screen_record_create");
  return entry_steps.screen_record_made ? the_screen_record : nullptr;
}

EFI_STATUS setup_graphics_output(screen_record* record, const EFI_GUID*, UINTN handle_buffer_size) {
  // A record other than the one handed out gets a different name, which makes the comparison of
  // the call list fail.
  entry_steps.calls.push_back(record == the_screen_record ? "setup_graphics_output"
                                                          : "setup_graphics_output(other)");
  entry_steps.graphics_handle_buffer_size = handle_buffer_size;
  return entry_steps.graphics_status;
}

void screen_record_release(screen_record* record) {
  // Releasing null leaves no trace, so the call list shows only releases of a real record.
  if (record != nullptr) {
    entry_steps.calls.push_back("screen_record_release");
  }
}

void publish_tpm_event_log() { entry_steps.calls.push_back("publish_tpm_event_log"); }

EFI_STATUS acquire_initrd(const EFI_LOADED_IMAGE_PROTOCOL*, uint32_t highest_address) {
  entry_steps.calls.push_back("acquire_initrd");
  entry_steps.initrd_highest_address = highest_address;
  // Always a failure, so the runs that reach the later steps also show that a missing initrd does
  // not stop the boot.
  return EFI_NOT_FOUND;
}

void gather_random_seed() { entry_steps.calls.push_back("gather_random_seed"); }

EFI_STATUS finalize_tree_and_exit_boot_services(EFI_HANDLE, const EFI_LOADED_IMAGE_PROTOCOL*,
                                                uint32_t kernel_address, const char* command_line) {
  entry_steps.calls.push_back("finalize_tree_and_exit_boot_services");
  // Read here because the flag may change earlier in the run, through the command line or the
  // runtime properties.
  entry_steps.novamap_at_tree_step = opt_novamap;
  entry_steps.tree_kernel_address = kernel_address;
  // Keeps the pointer and not a copy, so a test can look it up in the live pool. The text is
  // readable only while that block lives.
  entry_steps.tree_command_line = command_line;
  return entry_steps.tree_status;
}
