#include "fake_file_system.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace fake_firmware {

namespace {

// The conversion functions get no This pointer, so they find their object here; its constructor
// sets the pointer and its destructor clears it.
device_path_from_text* active_converter = nullptr;
// Counts on across firmwares and wraps after 256 volumes.
uint8_t next_vendor_index = 0;

constexpr uint8_t HARDWARE_VENDOR_DP = 0x04;

// Bytes 2 and 3 hold the length, low byte first and header included: 0x14 0x00 is 20, a vendor
// node with its 16-byte GUID.
uint32_t node_length(const uint8_t* node) { return node[2] | (node[3] << 8); }

// Looks at the type alone, so an end node of any subtype stops a walk.
bool is_end_node(const uint8_t* node) { return node[0] == END_DEVICE_PATH_TYPE; }

// Bytes of a path's nodes before its end node, or before a node too short
// to be one (a malformed path that a test hands the stub).
size_t nodes_size(const uint8_t* path) {
  size_t size = 0;
  // A node shorter than its own 4-byte header ends the walk; a length of 0 would otherwise loop
  // forever on the same node.
  while (!is_end_node(path + size) && node_length(path + size) >= 4) {
    size += node_length(path + size);
  }
  return size;
}

// Valid because the protocol is the first member of open_file.
open_file* file_of(EFI_FILE_PROTOCOL* protocol) { return reinterpret_cast<open_file*>(protocol); }

// An EFI_FILE_INFO: the 80-byte head (Size, FileSize, PhysicalSize, times,
// Attribute) and the name with its terminator.
std::vector<uint8_t> file_info_record(const std::u16string& name, uint64_t file_size,
                                      uint64_t attribute) {
  std::vector<uint8_t> info(80 + 2 * (name.size() + 1), 0);
  uint64_t info_size = info.size();
  memcpy(info.data(), &info_size, 8);
  memcpy(info.data() + 8, &file_size, 8);
  memcpy(info.data() + 16, &file_size, 8);
  memcpy(info.data() + 72, &attribute, 8);
  memcpy(info.data() + 80, name.c_str(), 2 * (name.size() + 1));
  return info;
}

struct file_services {
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self,
                                      EFI_FILE_PROTOCOL** root) {
    EFI_STATUS status;
    if (firmware::current().record_scripted("OpenVolume", {value_of(self), value_of(root)},
                                            &status)) {
      return status;
    }
    *root = &volume::of(self).new_open_file(nullptr)->protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** file,
                                CHAR16* name, UINT64 mode, UINT64 attributes) {
    firmware::current().record("Open",
                               {value_of(self), value_of(file), value_of(name), mode, attributes});
    open_file* directory = file_of(self);
    std::u16string path = wide_string(name);
    // Noted before the scripted status and the checks, and with its leading backslashes, so
    // opened_paths also lists the attempts that failed.
    directory->owner->note_open(path);
    EFI_STATUS status;
    if (firmware::current().take_scripted("Open", &status)) {
      return status;
    }
    // Only an open root can open files: a null entry marks the root, so Open on a file's handle is
    // refused.
    if (!directory->open || directory->entry != nullptr || file == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (mode != EFI_FILE_MODE_READ) {
      return EFI_WRITE_PROTECTED;
    }
    // Files are stored without a leading backslash, so all of them are cut off here; a path of
    // nothing but backslashes becomes empty.
    path.erase(0, path.find_first_not_of(u'\\'));
    file_entry* entry = directory->owner->find_file(path);
    if (entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    *file = &directory->owner->new_open_file(entry)->protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* self) {
    firmware::current().record("Close", {value_of(self)});
    open_file* file = file_of(self);
    if (!file->open) {
      // The closed object still exists in its volume, so a second Close can be recognized and
      // counted.
      file->owner->note_bad_close();
      return EFI_INVALID_PARAMETER;
    }
    file->open = false;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
    EFI_STATUS status;
    if (firmware::current().record_scripted("Read", {value_of(self), *size, value_of(buffer)},
                                            &status)) {
      return status;
    }
    open_file* file = file_of(self);
    if (!file->open || file->entry == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (file->entry->directory) {
      return read_directory_record(file, size, buffer);
    }
    const file_entry& entry = *file->entry;
    if (entry.read_status != EFI_SUCCESS && file->position >= entry.fail_after) {
      *size = 0;
      return entry.read_status;
    }
    uint64_t left = entry.data.size() > file->position ? entry.data.size() - file->position : 0;
    uint64_t count = std::min<uint64_t>(*size, left);
    if (entry.read_limit != 0) {
      count = std::min<uint64_t>(count, entry.read_limit);
    }
    if (entry.read_status != EFI_SUCCESS) {
      count = std::min<uint64_t>(count, entry.fail_after - file->position);
    }
    firmware::current().memory().write_to_pages(buffer, entry.data.data() + file->position, count);
    file->position += count;
    *size = count + (count != 0 ? entry.overstated_bytes : 0);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size,
                                   VOID* buffer) {
    EFI_STATUS status;
    if (firmware::current().record_scripted(
            "GetInfo", {value_of(self), value_of(type), *size, value_of(buffer)}, &status)) {
      return status;
    }
    open_file* file = file_of(self);
    if (!file->open || file->entry == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!same_guid(*type, EFI_FILE_INFO_ID)) {
      return EFI_UNSUPPORTED;
    }
    const file_entry& entry = *file->entry;
    size_t needed = 80 + 2 * (entry.info_name.size() + 1);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> info = file_info_record(entry.info_name,
                                                 entry.reported_size.value_or(entry.data.size()),
                                                 entry.directory ? EFI_FILE_DIRECTORY : 0);
    memcpy(buffer, info.data(), info.size());
    *size = info.size();
    return EFI_SUCCESS;
  }

  // The directory's next record; the position counts the records read.
  static EFI_STATUS read_directory_record(open_file* directory, UINTN* size, VOID* buffer) {
    std::vector<std::u16string> names = {u".", u".."};
    names.insert(names.end(), directory->entry->entries.begin(), directory->entry->entries.end());
    if (directory->position == names.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    std::vector<uint8_t> record = file_info_record(names[directory->position], 0, 0);
    if (*size < record.size()) {
      *size = record.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    firmware::current().memory().write_to_pages(buffer, record.data(), record.size());
    ++directory->position;
    *size = record.size();
    return EFI_SUCCESS;
  }

  static EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertTextToDevicePath(const CHAR16* text) {
    firmware::current().record("ConvertTextToDevicePath", {value_of(text)});
    return device_path_from_text::current().convert(wide_string(text));
  }

  static EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertTextToDeviceNode(const CHAR16* text) {
    firmware::current().record("ConvertTextToDeviceNode", {value_of(text)});
    return nullptr;
  }
};

}  // namespace

std::vector<uint8_t> device_path_node(uint8_t type, uint8_t sub_type,
                                      const std::vector<uint8_t>& payload) {
  // The length counts the header too and has only 16 bits in the node, so a payload may have at
  // most 65531 bytes.
  size_t length = 4 + payload.size();
  std::vector<uint8_t> node(length);
  node[0] = type;
  node[1] = sub_type;
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  std::copy(payload.begin(), payload.end(), node.begin() + 4);
  return node;
}

std::vector<uint8_t> file_path_node(const std::u16string& text) {
  std::vector<uint8_t> payload;
  // UTF-16 with the low byte first: the text "a" gives the payload 61 00 00 00 and a node of 8
  // bytes.
  for (char16_t unit : text) {
    payload.push_back(static_cast<uint8_t>(unit));
    payload.push_back(static_cast<uint8_t>(unit >> 8));
  }
  payload.push_back(0);
  payload.push_back(0);
  return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

std::vector<uint8_t> end_node() {
  return device_path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

std::vector<uint8_t> device_path_of(std::vector<uint8_t> nodes) {
  std::vector<uint8_t> end = end_node();
  nodes.insert(nodes.end(), end.begin(), end.end());
  return nodes;
}

// Both installed interfaces point into this object, so the volume has to live as long as anything
// looks them up on its handle.
volume::volume(firmware& fw, const std::u16string& device_text)
    : handle_(fw.new_handle()), device_text_(device_text) {
  file_system_.protocol.Revision = 0x10000;
  file_system_.protocol.OpenVolume = file_services::OpenVolume;
  file_system_.owner = this;
  std::vector<uint8_t> vendor_guid(16, 0x5a);
  // The last GUID byte differs from volume to volume, which is what lets locate_device_path tell
  // their device paths apart.
  vendor_guid[15] = next_vendor_index++;
  device_nodes_ = device_path_node(HARDWARE_DEVICE_PATH, HARDWARE_VENDOR_DP, vendor_guid);
  device_path_ = device_path_of(device_nodes_);
  fw.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system_.protocol);
  fw.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path_.data());
}

// The protocol is the first member of protocol_holder, so its address is the holder's address.
volume& volume::of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol) {
  return *reinterpret_cast<protocol_holder*>(protocol)->owner;
}

file_entry& volume::add_file(const std::u16string& path, std::vector<uint8_t> data) {
  file_entry& entry = files_[path];
  // The entry is reset in place: references returned earlier and files already open on this path
  // then see the new data and settings.
  entry = file_entry{};
  entry.data = std::move(data);
  return entry;
}

file_entry& volume::add_directory(const std::u16string& path,
                                  std::vector<std::u16string> entries, uint64_t reported_size) {
  file_entry& entry = add_file(path, {});
  entry.directory = true;
  entry.entries = std::move(entries);
  entry.reported_size = reported_size;
  entry.info_name = path.substr(path.find_last_of(u'\\') + 1);
  return entry;
}

file_entry* volume::find_file(const std::u16string& path) {
  auto found = files_.find(path);
  return found != files_.end() ? &found->second : nullptr;
}

// The volume keeps each object until its own end, also after Close, and holds it by pointer, so a
// protocol pointer given out stays good while the vector grows.
open_file* volume::new_open_file(file_entry* entry) {
  auto file = std::make_unique<open_file>();
  file->protocol.Revision = 0x10000;
  file->protocol.Open = file_services::Open;
  file->protocol.Close = file_services::Close;
  file->protocol.Read = file_services::Read;
  file->protocol.GetInfo = file_services::GetInfo;
  file->owner = this;
  file->entry = entry;
  open_files_.push_back(std::move(file));
  return open_files_.back().get();
}

int volume::open_handles() const {
  return static_cast<int>(std::count_if(open_files_.begin(), open_files_.end(),
                                        [](const auto& file) { return file->open; }));
}

device_path_from_text::device_path_from_text(firmware& fw) {
  if (active_converter != nullptr) {
    throw std::logic_error("one device-path-from-text protocol at a time");
  }
  active_converter = this;
  protocol_.ConvertTextToDeviceNode = file_services::ConvertTextToDeviceNode;
  protocol_.ConvertTextToDevicePath = file_services::ConvertTextToDevicePath;
  fw.install_protocol(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
}

device_path_from_text::~device_path_from_text() { active_converter = nullptr; }

device_path_from_text& device_path_from_text::current() {
  if (active_converter == nullptr) {
    throw std::logic_error("no device-path-from-text protocol");
  }
  return *active_converter;
}

EFI_DEVICE_PATH_PROTOCOL* device_path_from_text::convert(const std::u16string& text) {
  if (answer_null) {
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  auto raw = raw_paths_.find(text);
  if (raw != raw_paths_.end()) {
    // Raw bytes go out as they are; no end node is added.
    bytes = raw->second;
  } else {
    size_t start = 0;
    // For a text "fs0/EFI" of 7 units, end is 3 and then 7, giving the pieces "fs0" and "EFI";
    // start becomes 8 and the loop ends. A trailing '/' gives an empty last piece, which adds no
    // node.
    while (start <= text.size()) {
      size_t end = std::min(text.find(u'/', start), text.size());
      std::u16string piece = text.substr(start, end - start);
      auto named = std::find_if(volumes_.begin(), volumes_.end(),
                                [&](const volume* v) { return v->device_text() == piece; });
      std::vector<uint8_t> node = named != volumes_.end() ? (*named)->device_nodes()
                                  : piece.empty()         ? std::vector<uint8_t>()
                                                          : file_path_node(piece);
      bytes.insert(bytes.end(), node.begin(), node.end());
      start = end + 1;
    }
    bytes = device_path_of(std::move(bytes));
  }
  // Goes straight to the pool, so no AllocatePool call is recorded and no refused allocation is
  // counted, yet FreePool accepts the block.
  void* path = firmware::current().pool_allocate(bytes.size());
  memcpy(path, bytes.data(), bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
}

EFI_STATUS locate_device_path(firmware& fw, const EFI_GUID& guid,
                              EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device) {
  if (path == nullptr || *path == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t* wanted = reinterpret_cast<const uint8_t*>(*path);
  size_t wanted_size = nodes_size(wanted);
  EFI_HANDLE best = nullptr;
  size_t best_size = 0;
  for (EFI_HANDLE handle : fw.handles_with(guid)) {
    const uint8_t* own =
        static_cast<const uint8_t*>(fw.protocol_on(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (own == nullptr) {
      continue;
    }
    size_t own_size = nodes_size(own);
    // Whole nodes only: the wanted path must have a node boundary there.
    size_t boundary = 0;
    // Steps over the wanted path's nodes until it reaches or passes own_size. With an own path of
    // 20 bytes, a first node of 20 stops at 20 and can match; one of 24 stops at 24 and cannot,
    // even if the first 20 bytes were equal. wanted_size covers only nodes of 4 bytes or more, so
    // each step advances.
    while (boundary < own_size && boundary < wanted_size) {
      boundary += node_length(wanted + boundary);
    }
    // The size check comes before memcmp and keeps the comparison inside the wanted nodes. Of two
    // equally long matches, the handle found first stays.
    if (boundary == own_size && own_size <= wanted_size && memcmp(own, wanted, own_size) == 0 &&
        (best == nullptr || own_size > best_size)) {
      best = handle;
      best_size = own_size;
    }
  }
  if (best == nullptr) {
    // Without a match, *path and *device keep their values.
    return EFI_NOT_FOUND;
  }
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(wanted) + best_size);
  *device = best;
  return EFI_SUCCESS;
}

}  // namespace fake_firmware
