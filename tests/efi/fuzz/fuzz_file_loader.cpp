// load_files_named_by_option over arbitrary UTF-16 load options of any size
// (odd ones too), in a buffer of exactly that size, against two volumes whose
// files and directory the options may name as plain paths or text device
// paths. The first byte picks the option name and the files' behaviour
// (short reads, a file that claims more than it holds). Whatever the options say, the loader reads
// nothing past them, closes everything it opened, leaks no pool block, and
// leaves pages only on success, exactly those of its buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi/file_loader.h"
#include "efi/page_allocation.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "fake_firmware/fake_file_system.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_memory.h"

namespace {
std::vector<uint8_t> bytes_of(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i);
  return data;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t settings = data[0];
  data += 1;
  size -= 1;

  fake_firmware::firmware firmware;
  fake_firmware::volume boot(firmware, u"VenHw(boot)");
  fake_firmware::volume other(firmware, u"VenHw(x)");
  fake_firmware::device_path_from_text converter(firmware);
  converter.add_volume(boot);
  converter.add_volume(other);
  text_to_path_protocol = nullptr;

  boot.add_file(u"a", bytes_of(100, 1));
  boot.add_file(u"b", bytes_of(4096, 2)).read_limit = (settings & 2) ? 333 : 0;
  boot.add_file(u"e", {});
  boot.add_file(u"d\\c", bytes_of(5000, 3));
  boot.add_directory(u"d", {u"c"}, 4096);
  other.add_file(u"a", bytes_of(7, 4));
  if (settings & 4) other.add_file(u"s", bytes_of(10, 5)).reported_size = 20;
  if (settings & 8) boot.find_file(u"a")->info_name = std::u16string(300, u'n');

  uint8_t* options = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
  memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.DeviceHandle = boot.handle();
  loaded_image.LoadOptions = size != 0 ? options : nullptr;
  loaded_image.LoadOptionsSize = static_cast<uint32_t>(size);

  const char16_t* name = (settings & 1) ? u"dtb=" : u"initrd=";
  int32_t name_size = (settings & 1) ? 8 : 14;
  uint32_t address = 0xdeadbeef, loaded = 0xdeadbeef;
  EFI_STATUS status =
      load_files_named_by_option(&loaded_image, name, name_size, 0xffffffff, &address, &loaded);

  uint64_t pages = firmware.memory().pages_of_type(EfiLoaderData);
  if (status == EFI_SUCCESS) {
    if (address == 0 || loaded == 0 || pages != (loaded + 4095ull) / 4096) __builtin_trap();
    if (free_pages_range(loaded, address) != EFI_SUCCESS) __builtin_trap();
  } else if (status == EFI_NOT_READY) {
    if (address != 0 || loaded != 0 || pages != 0) __builtin_trap();
  } else if (address != 0xdeadbeef || loaded != 0xdeadbeef || pages != 0) {
    __builtin_trap();
  }
  if (boot.open_handles() != 0 || other.open_handles() != 0 || boot.bad_closes() != 0 ||
      other.bad_closes() != 0 || !firmware.live_pool().empty() || firmware.bad_frees() != 0) {
    __builtin_trap();
  }
  text_to_path_protocol = nullptr;
  free(options);
  return 0;
}
