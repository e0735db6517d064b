// The device-tree step on an arbitrary "dtb=" file (Secure Boot off): it
// either hands the boot core a valid, packed tree of at most 2 MiB, or fails
// with every page it took released. The stub's size checks and libfdt's header
// check keep it from reading past the loaded file: the fake
// firmware leaves the rest of the file's last page and every free page
// poisoned, so such a read is reported (the seed tree-total-past-file is a
// tree whose total size runs past its file).
#include <libfdt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi/console.h"
#include "efi/device_tree.h"
#include "efi/file_loader.h"
#include "efi/options.h"
#include "efi/processor_state.h"
#include "efi/protocols/loaded_image.h"
#include "fake_firmware/fake_file_system.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_memory.h"
#include "fake_firmware/fake_resume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware::firmware firmware;
  fake_firmware::volume boot(firmware, u"VenHw(boot)");
  fake_firmware::device_path_from_text converter(firmware);
  converter.add_volume(boot);
  text_to_path_protocol = nullptr;
  log_threshold = 7;
  opt_novamap = 0;
  if (record_entry_processor_state() != EFI_SUCCESS) __builtin_trap();

  boot.add_file(u"t", std::vector<uint8_t>(data, data + size));
  static const char16_t options[] = u"dtb=t";
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.DeviceHandle = boot.handle();
  loaded_image.LoadOptions = const_cast<char16_t*>(options);
  loaded_image.LoadOptionsSize = 10;

  fake_firmware::resume_record resumed;
  EFI_STATUS status = EFI_SUCCESS;
  bool handed_over = fake_firmware::run_until_resume(
      [&] {
        status = finalize_tree_and_exit_boot_services(nullptr, &loaded_image, 0x40208000,
                                                      "console=ttyAMA0");
      },
      &resumed);
  if (handed_over) {
    const void* tree = resumed.tree_bytes.data();
    if (resumed.tree_size > DEVICE_TREE_BUFFER_SIZE || fdt_check_header(tree) != 0 ||
        fdt_totalsize(tree) != resumed.tree_size || fdt_num_mem_rsv(tree) != 0 ||
        fdt_path_offset(tree, "/chosen") < 0) {
      __builtin_trap();
    }
  } else if (status != EFI_LOAD_ERROR ||
             firmware.memory().pages_of_type(EfiLoaderData) != 0 || boot.open_handles() != 0) {
    __builtin_trap();
  }
  text_to_path_protocol = nullptr;
  return 0;
}
