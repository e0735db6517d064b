// The device-tree step on an arbitrary tree, by both of its roads: as a
// "dtb=" file (Secure Boot off) and as the firmware's device-tree
// configuration table. Either it hands the boot core a valid, packed tree of
// at most 2 MiB, or it fails with every page it took released. The stub's size
// checks and libfdt's header check keep it from reading past the loaded file:
// the fake firmware leaves the rest of the file's last page and every free page
// poisoned, so such a read is reported (the seed tree-total-past-file is a
// tree whose total size runs past its file). The firmware's table is trusted
// up to the total size in its header (and a whole header), as a firmware
// guarantees it: the table lies in memory that ends at an inaccessible page
// right after that size.
#include <libfdt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "efi/console.h"
#include "efi/device_tree.h"
#include "efi/file_loader.h"
#include "efi/options.h"
#include "efi/processor_state.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "fake_firmware/fake_file_system.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_memory.h"
#include "fake_firmware/fake_resume.h"
#include "fake_firmware/low_memory.h"

namespace {

// The largest table that a firmware is taken to publish here.
constexpr uint32_t LARGEST_TABLE = 4 * 1024 * 1024;

// Runs the step; traps on an outcome that breaks its rules.
void run_step(fake_firmware::firmware& firmware, fake_firmware::volume& boot, const char16_t* options,
              uint32_t options_size) {
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.DeviceHandle = boot.handle();
  loaded_image.LoadOptions = const_cast<char16_t*>(options);
  loaded_image.LoadOptionsSize = options_size;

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
}

// The stub's globals as a fresh start leaves them.
void set_up() {
  text_to_path_protocol = nullptr;
  log_threshold = 7;
  opt_novamap = 0;
  if (record_entry_processor_state() != EFI_SUCCESS) __builtin_trap();
}

void file_road(const uint8_t* data, size_t size) {
  fake_firmware::firmware firmware;
  fake_firmware::volume boot(firmware, u"VenHw(boot)");
  fake_firmware::device_path_from_text converter(firmware);
  converter.add_volume(boot);
  set_up();
  boot.add_file(u"t", std::vector<uint8_t>(data, data + size));
  static const char16_t options[] = u"dtb=t";
  run_step(firmware, boot, options, sizeof(options) - 2);
  text_to_path_protocol = nullptr;
}

void table_road(const uint8_t* data, size_t size) {
  uint32_t total = size >= 8 ? uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 |
                                   uint32_t(data[6]) << 8 | data[7]
                             : 0;
  if (total > LARGEST_TABLE) return;  // a firmware that claims more memory than it has
  // At least a header: a firmware that publishes a tree publishes one.
  size_t table_size = size > total ? size : total;
  if (table_size < sizeof(fdt_header)) table_size = sizeof(fdt_header);
  // 8-byte aligned, as libfdt wants a tree; the stub's own alignment check is
  // run by the file road.
  fake_firmware::low_buffer table(table_size, 8);
  if (size != 0) memcpy(table.data(), data, size);
  fake_firmware::firmware firmware;
  fake_firmware::volume boot(firmware, u"VenHw(boot)");
  set_up();
  firmware.add_configuration_table(EFI_DTB_TABLE_GUID, table.data());
  run_step(firmware, boot, u"", 0);
  text_to_path_protocol = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  file_road(data, size);
  table_road(data, size);
  return 0;
}
