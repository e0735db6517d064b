// A scriptable UEFI firmware for host tests of the EFI stub.
//
// One instance at a time stands behind ::firmware_system_table. Every service
// records its call and arguments; tests can make the next calls of a service
// return given statuses, refuse the n-th allocation, and inspect the pool,
// configuration tables, variables, the captured UTF-16 console and the events
// that the TCG2 protocol received.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "efi/uefi/protocols/simple_text_input.h"
#include "efi/uefi/protocols/simple_text_output.h"
#include "efi/uefi/protocols/tcg2.h"
#include "efi/uefi/system_table.h"
#include "fake_memory.h"

namespace fake_firmware {

struct call_record {
  std::string service;             // the UEFI member name, e.g. "AllocatePool"
  std::vector<uint64_t> arguments; // values and pointers, widened
};

struct tcg2_event_record {
  uint64_t flags;
  uint64_t data_address;
  uint64_t data_length;
  std::vector<uint8_t> data;   // the bytes that were to be hashed
  std::vector<uint8_t> event;  // the EFI_TCG2_EVENT, its Size bytes
};

struct variable_record {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

bool same_guid(const EFI_GUID& a, const EFI_GUID& b);

// A pointer argument as a call record holds it.
inline uint64_t value_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
// A NUL-terminated UCS-2 string that the stub passed (empty for NULL).
std::u16string wide_string(const CHAR16* text);

class firmware {
 public:
  firmware();
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
  EFI_BOOT_SERVICES* boot_services() { return &boot_services_; }
  EFI_RUNTIME_SERVICES* runtime_services() { return &runtime_services_; }
  // Physical pages, the memory map, the exit and the virtual map (fake_memory.h).
  memory_space& memory() { return memory_; }

  // The next `count` calls of `service` return `status` and do nothing else.
  void script_status(const std::string& service, EFI_STATUS status, int count = 1);
  // The n-th allocation from now (1 = the next; AllocatePool and AllocatePages
  // count alike) fails with `status`.
  void refuse_allocation(int n, EFI_STATUS status = EFI_OUT_OF_RESOURCES);

  const std::vector<call_record>& calls() const { return calls_; }
  int count_calls(const std::string& service) const;
  std::vector<call_record> calls_of(const std::string& service) const;
  void clear_calls() { calls_.clear(); }

  // Pool blocks handed out and not yet freed, with their sizes.
  const std::map<void*, size_t>& live_pool() const { return pool_; }
  // FreePool calls with a pointer that the pool never handed out (or twice).
  int bad_frees() const { return bad_frees_; }

  // Protocols on handles; LocateProtocol finds the first installed instance.
  EFI_HANDLE new_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);

  void add_configuration_table(const EFI_GUID& guid, void* table);
  void* configuration_table(const EFI_GUID& guid) const;

  void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                    const std::vector<uint8_t>& data);
  const variable_record* find_variable(const std::u16string& name, const EFI_GUID& guid) const;

  // The console: each OutputString call is one piece.
  const std::vector<std::u16string>& console_pieces() const { return console_pieces_; }
  std::u16string console_text() const;
  // The console text as UTF-8 (unpaired surrogates as U+FFFD), for readable checks.
  std::string console_utf8() const;
  void clear_console() { console_pieces_.clear(); }
  void queue_key(EFI_INPUT_KEY key) { keys_.push_back(key); }

  // A TCG2 protocol on a handle of its own; HashLogExtendEvent records each
  // event and answers tcg2_hash_status.
  EFI_TCG2_PROTOCOL* install_tcg2();
  EFI_STATUS tcg2_hash_status = EFI_SUCCESS;
  const std::vector<tcg2_event_record>& tcg2_events() const { return tcg2_events_; }

  // Used by the service functions.
  static firmware& current();
  void record(const char* service, std::vector<uint64_t> arguments);
  bool take_scripted(const char* service, EFI_STATUS* status);
  // Records the call, then takes a scripted status for it: true when one
  // answers the call in place of the service's own work.
  bool record_scripted(const char* service, std::vector<uint64_t> arguments, EFI_STATUS* status);
  bool take_refused_allocation(EFI_STATUS* status);
  void* pool_allocate(size_t size);
  bool pool_free(void* block);
  EFI_STATUS install_configuration_table(const EFI_GUID& guid, void* table);
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID& guid) const;
  void* protocol_on(EFI_HANDLE handle, const EFI_GUID& guid) const;

  std::vector<std::u16string> console_pieces_;
  std::deque<EFI_INPUT_KEY> keys_;
  std::vector<tcg2_event_record> tcg2_events_;
  std::vector<variable_record> variables_;

 private:
  struct protocol_entry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };
  const protocol_entry* find_protocol(EFI_HANDLE handle, const EFI_GUID& guid) const;

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out_{};
  SIMPLE_TEXT_OUTPUT_MODE console_out_mode_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL console_in_{};
  EFI_TCG2_PROTOCOL tcg2_{};

  std::vector<call_record> calls_;
  std::map<std::string, std::deque<EFI_STATUS>> scripted_;
  int allocation_countdown_ = 0;
  EFI_STATUS refused_status_ = EFI_OUT_OF_RESOURCES;
  std::map<void*, size_t> pool_;
  memory_space memory_;
  int bad_frees_ = 0;
  std::vector<protocol_entry> protocols_;
  std::vector<EFI_CONFIGURATION_TABLE> configuration_tables_;
  uintptr_t next_handle_ = 0x1000;

  friend struct services;
};

}  // namespace fake_firmware
