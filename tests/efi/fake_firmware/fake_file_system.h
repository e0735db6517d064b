// Volumes, files and device paths of the fake firmware: the simple file
// system and file protocols, LocateDevicePath over the handles' device paths,
// and the device-path-from-text protocol.
//
// Every service records its call under its UEFI member name ("OpenVolume",
// "Open", "GetInfo", "Read", "Close", "ConvertTextToDevicePath") and takes a
// status scripted with firmware::script_status first. Each volume tracks the
// roots and files that it opened and that are still open.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/uefi/protocols/device_path.h"
#include "efi/uefi/protocols/simple_file_system.h"
#include "fake_firmware.h"

namespace fake_firmware {

struct file_entry {
  std::vector<uint8_t> data;
  // FileSize that GetInfo reports instead of the data's size (a file that
  // claims more than it holds makes Read answer 0 bytes at its end).
  std::optional<uint64_t> reported_size;
  // At most this many bytes per Read (0: as many as asked): short reads.
  uint32_t read_limit = 0;
  // Read fails with this status once this many bytes were read.
  EFI_STATUS read_status = EFI_SUCCESS;
  uint32_t fail_after = 0;
  // Read answers with this many bytes more than it wrote.
  uint32_t overstated_bytes = 0;
  // The FileName that GetInfo writes; a long one needs more than the stub's buffer.
  std::u16string info_name = u"file";
  // A directory: GetInfo sets EFI_FILE_DIRECTORY, and each Read returns one
  // EFI_FILE_INFO record, for ".", "..", then each entry (EFI_BUFFER_TOO_SMALL
  // with the size when it does not fit), and 0 bytes after the last.
  bool directory = false;
  std::vector<std::u16string> entries;
};

class volume;

// An open root directory or file; the protocol comes first so that This
// leads back to it.
struct open_file {
  EFI_FILE_PROTOCOL protocol;
  volume* owner;
  file_entry* entry;  // null for the root
  uint64_t position = 0;  // bytes read, or a directory's records
  bool open = true;
};

class volume {
 public:
  // A handle with the simple file system protocol and a device path of one
  // vendor hardware node, which text device paths name as device_text.
  volume(firmware& fw, const std::u16string& device_text);
  volume(const volume&) = delete;
  volume& operator=(const volume&) = delete;

  EFI_HANDLE handle() const { return handle_; }
  const std::u16string& device_text() const { return device_text_; }
  // The device's nodes without the end node.
  const std::vector<uint8_t>& device_nodes() const { return device_nodes_; }

  // path as Open receives it, without a leading backslash; a file that is
  // there already is replaced, with every setting reset.
  file_entry& add_file(const std::u16string& path, std::vector<uint8_t> data);
  // A directory holding the named entries. Its FileSize is reported_size:
  // EDK2's FAT driver reports the directory's clusters, U-Boot 0.
  file_entry& add_directory(const std::u16string& path, std::vector<std::u16string> entries,
                            uint64_t reported_size);

  int open_handles() const;
  int bad_closes() const { return bad_closes_; }
  // The paths that Open was asked for, in order.
  const std::vector<std::u16string>& opened_paths() const { return opened_paths_; }

  // Used by the service functions.
  static volume& of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol);
  open_file* new_open_file(file_entry* entry);
  file_entry* find_file(const std::u16string& path);
  void note_open(const std::u16string& path) { opened_paths_.push_back(path); }
  void note_bad_close() { ++bad_closes_; }

 private:
  struct protocol_holder {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    volume* owner;
  };

  protocol_holder file_system_{};
  EFI_HANDLE handle_;
  std::u16string device_text_;
  std::vector<uint8_t> device_nodes_;
  std::vector<uint8_t> device_path_;  // nodes and the end node
  std::map<std::u16string, file_entry> files_;
  std::vector<std::unique_ptr<open_file>> open_files_;
  std::vector<std::u16string> opened_paths_;
  int bad_closes_ = 0;
};

// The device-path-from-text protocol on a handle of its own. A text is split
// at '/': a piece that names a volume's device becomes that device's nodes,
// any other non-empty piece a media file-path node; the path ends with the
// end node and is allocated from the pool, so the caller frees it.
class device_path_from_text {
 public:
  explicit device_path_from_text(firmware& fw);
  ~device_path_from_text();
  device_path_from_text(const device_path_from_text&) = delete;
  device_path_from_text& operator=(const device_path_from_text&) = delete;

  void add_volume(const volume& v) { volumes_.push_back(&v); }
  // The bytes to return for exactly this text (for malformed nodes).
  void set_raw_path(const std::u16string& text, std::vector<uint8_t> bytes) {
    raw_paths_[text] = std::move(bytes);
  }
  // ConvertTextToDevicePath answers NULL.
  bool answer_null = false;

  static device_path_from_text& current();
  EFI_DEVICE_PATH_PROTOCOL* convert(const std::u16string& text);

 private:
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_{};
  std::vector<const volume*> volumes_;
  std::map<std::u16string, std::vector<uint8_t>> raw_paths_;
};

// Node bytes: a header and a payload.
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t sub_type,
                                      const std::vector<uint8_t>& payload);
// A media file-path node whose PathName is text with its terminator.
std::vector<uint8_t> file_path_node(const std::u16string& text);
std::vector<uint8_t> end_node();
// A whole device path: the nodes followed by the end node.
std::vector<uint8_t> device_path_of(std::vector<uint8_t> nodes);

// LocateDevicePath: the handle with the protocol whose device path is the
// longest run of whole nodes at the start of *path; *path moves past it.
EFI_STATUS locate_device_path(firmware& fw, const EFI_GUID& guid,
                              EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);

}  // namespace fake_firmware
