#include "efi/file_loader.h"

#include "efi/string_routines.h"

#include "efi/console.h"
#include "efi/page_allocation.h"
#include "efi/uefi/protocols/device_path.h"
#include "efi/uefi/protocols/loaded_image.h"
#include "efi/uefi/protocols/simple_file_system.h"
#include "efi/uefi/system_table.h"
#include "efi/wide_text.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol EFI_STUB_DATA = nullptr;

namespace {

// The file-information buffer: the EFI_FILE_INFO head, then a name area of
// 256 UTF-16 units where each value is built as the file's path.
constexpr uint32_t NAME_AREA_UNITS = 256;
constexpr uint32_t FILE_INFO_BUFFER_SIZE = SIZE_OF_EFI_FILE_INFO + NAME_AREA_UNITS * 2;
static_assert(FILE_INFO_BUFFER_SIZE == 592, "file-information buffer size");
// A path keeps its terminator inside the name area.
constexpr uint32_t PATH_UNITS_MAX = NAME_AREA_UNITS - 1;
// The largest total whose whole pages still have a 32-bit size.
constexpr uint32_t LOAD_TOTAL_MAX = 0xfffff000;
constexpr uint32_t PAGE_MASK = EFI_PAGE_SIZE - 1;

constexpr CHAR16 UNIT_NUL = 0x0000;
constexpr CHAR16 UNIT_LINE_FEED = 0x000a;
constexpr CHAR16 UNIT_SPACE = 0x0020;
constexpr CHAR16 UNIT_SLASH = 0x002f;
constexpr CHAR16 UNIT_BACKSLASH = 0x005c;

union file_info_buffer {
  EFI_FILE_INFO info;
  uint8_t bytes[FILE_INFO_BUFFER_SIZE];
};

CHAR16* name_area(file_info_buffer* buffer) {
  return reinterpret_cast<CHAR16*>(buffer->bytes + SIZE_OF_EFI_FILE_INFO);
}

// The load options as UTF-16 units at any byte alignment; the cursor only
// moves forward.
struct options_cursor {
  const uint8_t* units;
  uint32_t remaining;
};

CHAR16 unit_at(const options_cursor& cursor, uint32_t index) {
  return static_cast<CHAR16>(wide_unit_at(cursor.units, index));
}

void advance(options_cursor* cursor, uint32_t units) {
  cursor->units += 2 * units;
  cursor->remaining -= units;
}

// The first position at which the name occurs with at least one unit after it.
bool find_option(const options_cursor& cursor, const CHAR16* name, uint32_t name_units,
                 uint32_t* position) {
  for (uint32_t k = 0; k + name_units < cursor.remaining; ++k) {
    if (memcmp(cursor.units + 2 * k, name, 2 * name_units) == 0) {
      *position = k;
      return true;
    }
  }
  return false;
}

// Copies the value that starts at `start` into the name area, without its
// leading slashes and ending at a NUL, space or line feed (passed over), the
// options' end or 255 units; the cursor moves past what was read.
void take_option_value(options_cursor* cursor, uint32_t start, CHAR16* path) {
  uint32_t i = start;
  while (i < cursor->remaining &&
         (unit_at(*cursor, i) == UNIT_BACKSLASH || unit_at(*cursor, i) == UNIT_SLASH)) {
    ++i;
  }
  uint32_t count = 0;
  while (i < cursor->remaining && count < PATH_UNITS_MAX) {
    CHAR16 unit = unit_at(*cursor, i++);
    if (unit == UNIT_NUL || unit == UNIT_SPACE || unit == UNIT_LINE_FEED) {
      break;
    }
    path[count++] = unit;
  }
  path[count] = UNIT_NUL;
  advance(cursor, i);
}

uint32_t node_length(const EFI_DEVICE_PATH_PROTOCOL* node) { return read_le16(node->Length); }

bool is_file_path_node(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP &&
         node_length(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// Replaces the path with the PathNames of the file-path nodes in a row from
// `node` on, joined as the firmware opens such nodes: each relative to the one
// before, one that starts with a backslash from the root. A text device path
// becomes one node per component ("sub/a.img": "sub", then "a.img"). The
// path is cut so that it keeps a terminator inside the name area.
void take_file_path_nodes(const EFI_DEVICE_PATH_PROTOCOL* node, CHAR16* path) {
  uint32_t count = 0;
  for (; is_file_path_node(node);
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
           reinterpret_cast<const uint8_t*>(node) + node_length(node))) {
    const uint8_t* name = reinterpret_cast<const uint8_t*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    uint32_t units = (node_length(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
    if (units == 0 || wide_unit_at(name, 0) == UNIT_NUL) {
      continue;
    }
    if (wide_unit_at(name, 0) == UNIT_BACKSLASH) {
      count = 0;
    } else if (count != 0 && path[count - 1] != UNIT_BACKSLASH && count < PATH_UNITS_MAX) {
      path[count++] = UNIT_BACKSLASH;
    }
    for (uint32_t i = 0; i < units && count < PATH_UNITS_MAX; ++i) {
      CHAR16 unit = static_cast<CHAR16>(wide_unit_at(name, i));
      if (unit == UNIT_NUL) {
        break;
      }
      path[count++] = unit;
    }
  }
  path[count] = UNIT_NUL;
}

// The root of the volume that the value names as a text device path, with the
// path replaced by the file part. EFI_NOT_FOUND and EFI_UNSUPPORTED send the
// caller to the image's own volume; any other failure ends the load.
EFI_STATUS open_volume_named_by_path(CHAR16* path, EFI_FILE_PROTOCOL** root) {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  if (text_to_path_protocol == nullptr) {
    EFI_GUID guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* protocol = nullptr;
    if (boot_services->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&protocol)) !=
            EFI_SUCCESS ||
        protocol == nullptr) {
      return EFI_UNSUPPORTED;
    }
    text_to_path_protocol = protocol;
  }

  EFI_DEVICE_PATH_PROTOCOL* converted = text_to_path_protocol->ConvertTextToDevicePath(path);
  if (converted == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_DEVICE_PATH_PROTOCOL* file_part = converted;
  EFI_HANDLE device = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = nullptr;
  EFI_STATUS status;
  if (boot_services->LocateDevicePath(&file_system_guid, &file_part, &device) != EFI_SUCCESS ||
      boot_services->HandleProtocol(device, &file_system_guid,
                                    reinterpret_cast<void**>(&file_system)) != EFI_SUCCESS) {
    status = EFI_NOT_FOUND;
  } else if (!is_file_path_node(file_part)) {
    log_message(EFI_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                static_cast<unsigned int>(file_part->Type),
                static_cast<unsigned int>(file_part->SubType));
    status = EFI_LOAD_ERROR;
  } else {
    status = file_system->OpenVolume(file_system, root);
    if (status != EFI_SUCCESS) {
      log_message(EFI_LOG_ERROR "ERROR: Failed to open volume\n");
    } else {
      // Only now: a fall-back to the image's volume keeps the value as given.
      take_file_path_nodes(file_part, path);
    }
  }
  boot_services->FreePool(converted);
  return status;
}

EFI_STATUS open_image_volume(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             EFI_FILE_PROTOCOL** root) {
  EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = nullptr;
  EFI_STATUS status = firmware_system_table->BootServices->HandleProtocol(
      loaded_image->DeviceHandle, &file_system_guid, reinterpret_cast<void**>(&file_system));
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = file_system->OpenVolume(file_system, root);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to open volume\n");
  }
  return status;
}

uint32_t paged_size(uint32_t count) { return (count + PAGE_MASK) & ~PAGE_MASK; }

// The load buffer: one run of pages holding the first `total` bytes read.
struct load_buffer {
  uint32_t address;
  uint32_t total;
};

// Makes room for new_total bytes, replacing the run only when it needs more
// pages.
EFI_STATUS grow_load_buffer(load_buffer* buffer, uint32_t new_total, uint32_t highest_address) {
  if (paged_size(new_total) <= paged_size(buffer->total)) {
    return EFI_SUCCESS;
  }
  uint32_t address = 0;
  EFI_STATUS status = allocate_pages_below(new_total, &address, highest_address);
  if (status != EFI_SUCCESS) {
    return status;
  }
  if (buffer->address != 0) {
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
           reinterpret_cast<const void*>(static_cast<uintptr_t>(buffer->address)), buffer->total);
    free_pages_range(buffer->total, buffer->address);
  }
  buffer->address = address;
  return EFI_SUCCESS;
}

// Reads count bytes to destination, continuing short reads. A read that
// makes no progress, or claims more than was asked, fails the load.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL* file, uint8_t* destination, uint32_t count) {
  while (count != 0) {
    UINTN read = count;
    EFI_STATUS status = file->Read(file, &read, destination);
    if (status != EFI_SUCCESS) {
      return status;
    }
    if (read == 0 || read > count) {
      return EFI_LOAD_ERROR;
    }
    destination += read;
    count -= static_cast<uint32_t>(read);
  }
  return EFI_SUCCESS;
}

// Appends the file at path on root to the buffer. The file is closed here;
// the root is the caller's.
EFI_STATUS append_file(EFI_FILE_PROTOCOL* root, file_info_buffer* info, load_buffer* buffer,
                       uint32_t highest_address) {
  CHAR16* path = name_area(info);
  for (CHAR16* unit = path; *unit != UNIT_NUL; ++unit) {
    if (*unit == UNIT_SLASH) {
      *unit = UNIT_BACKSLASH;
    }
  }
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to open file: %ls\n", path);
    return status;
  }

  EFI_GUID info_guid = EFI_FILE_INFO_ID;
  UINTN info_size = FILE_INFO_BUFFER_SIZE;
  status = file->GetInfo(file, &info_guid, &info_size, info->bytes);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to get file info\n");
    file->Close(file);
    return status;
  }
  if ((info->info.Attribute & EFI_FILE_DIRECTORY) != 0) {
    // Read would return the directory's entries, one record per call.
    CHAR16* name = name_area(info);
    name[PATH_UNITS_MAX] = UNIT_NUL;
    log_message(EFI_LOG_ERROR "ERROR: Not a file: %ls is a directory\n", name);
    file->Close(file);
    return EFI_LOAD_ERROR;
  }
  uint64_t file_size = info->info.FileSize;
  if (file_size > LOAD_TOTAL_MAX - buffer->total) {
    // The files together would not fit a 32-bit buffer.
    log_message(EFI_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    file->Close(file);
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t size = static_cast<uint32_t>(file_size);
  uint32_t new_total = buffer->total + size;

  status = grow_load_buffer(buffer, new_total, highest_address);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    file->Close(file);
    return status;
  }
  uint8_t* destination =
      reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer->address)) + buffer->total;
  status = read_whole_file(file, destination, size);
  file->Close(file);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to read file\n");
    // The run is already sized for the new total.
    buffer->total = new_total;
    return status;
  }
  buffer->total = new_total;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                      const CHAR16* option_name, int32_t name_size,
                                      uint32_t highest_address, uint32_t* address,
                                      uint32_t* size) {
  if (address == nullptr || size == nullptr || name_size < 2) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t name_units = static_cast<uint32_t>(name_size) / 2;
  options_cursor cursor = {static_cast<const uint8_t*>(loaded_image->LoadOptions),
                           loaded_image->LoadOptions != nullptr
                               ? loaded_image->LoadOptionsSize / 2
                               : 0};
  load_buffer buffer = {0, 0};
  file_info_buffer info;
  CHAR16* path = name_area(&info);

  uint32_t position;
  while (find_option(cursor, option_name, name_units, &position)) {
    take_option_value(&cursor, position + name_units, path);

    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_STATUS status = open_volume_named_by_path(path, &root);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) {
      status = open_image_volume(loaded_image, &root);
    }
    if (status == EFI_SUCCESS) {
      status = append_file(root, &info, &buffer, highest_address);
      root->Close(root);
    }
    if (status != EFI_SUCCESS) {
      free_pages_range(buffer.total, buffer.address);
      return status;
    }
  }

  *address = buffer.address;
  *size = buffer.total;
  return buffer.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
