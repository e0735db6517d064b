/*
 * Builds the UEFI tables that tested code calls through, and answers those calls from state held
 * in one firmware object. The table slots are plain function pointers without a context argument,
 * so each service function finds that object through a file-level pointer that the constructor
 * sets and the destructor clears. A call is recorded first; then a status queued by the test may
 * be taken, and otherwise the service does its own work on the lists here or hands it to the
 * memory, event or file-system fakes. Tests use the same object from the other side: they queue
 * statuses, preset variables and protocols, and read back the recorded calls and console text.
 */
#include "fake_file_system.h"
#include "fake_firmware.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "fake_events.h"
#include "fake_processor.h"

namespace fake_firmware {

namespace {
// The one live instance, or null between tests. The object is not owned here: the constructor
// stores its own address and the destructor resets it.
firmware* active_firmware = nullptr;

}  // namespace

// Compares the raw bytes, which works because EFI_GUID is 16 bytes of fields with no padding
// between them.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// Copies up to, but not including, the terminator. A null pointer gives an empty string, so
// callers can pass an optional CHAR16* without a check of their own.
std::u16string wide_string(const CHAR16* text) {
  std::u16string result;
  for (; text != nullptr && *text != 0; ++text) {
    result.push_back(*text);
  }
  return result;
}

// The firmware's service functions. Each records its call first; a scripted
// status replaces the service's own work.
struct services {
  // Throws through current() when no firmware object is alive, so a service called outside a
  // test's lifetime fails loudly.
  static firmware& fw() { return firmware::current(); }

  // Shared body of the services that have no behaviour. The status is preset to EFI_UNSUPPORTED
  // and record_scripted overwrites it only when a status is queued, which is why its bool result
  // can be ignored. A test can therefore still make such a service answer EFI_SUCCESS, but no
  // output parameter is written.
  static EFI_STATUS unsupported(const char* name, std::vector<uint64_t> arguments) {
    EFI_STATUS status = EFI_UNSUPPORTED;
    fw().record_scripted(name, std::move(arguments), &status);
    return status;
  }

  // Boot services
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL tpl) {
    // The return value is a task priority and not a status, so no script is consulted. No level is
    // tracked either: the previous level is reported as TPL_APPLICATION whatever was raised
    // before.
    fw().record("RaiseTPL", {tpl});
    return TPL_APPLICATION;
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL tpl) { fw().record("RestoreTPL", {tpl}); }

  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                         UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    EFI_STATUS status;
    // The || matters: a call answered by a scripted status never reaches take_refused_allocation,
    // so it does not use up a step of the refusal countdown. The incoming *memory is recorded as
    // well, since for some allocation types it is an input (an address or an upper limit) that the
    // service later overwrites.
    if (fw().record_scripted(
            "AllocatePages",
            {type, memory_type, pages, value_of(memory), memory != nullptr ? *memory : 0},
            &status) ||
        fw().take_refused_allocation(&status)) {
      return status;
    }
    return fw().memory_.allocate_pages(type, memory_type, pages, memory);
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    EFI_STATUS status;
    // A scripted status returns before memory_ is touched, so the pages stay allocated as far as
    // the fake is concerned.
    if (fw().record_scripted("FreePages", {memory, pages}, &status)) {
      return status;
    }
    return fw().memory_.free_pages(memory, pages);
  }
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                        UINTN* descriptor_size, UINT32* version) {
    EFI_STATUS status;
    // The sixth argument is the buffer size as the caller passed it, saved here because the
    // service may overwrite *size with the size it needs.
    if (fw().record_scripted(
            "GetMemoryMap",
            {value_of(size), value_of(map), value_of(key), value_of(descriptor_size),
             value_of(version), size != nullptr ? *size : 0},
            &status)) {
      return status;
    }
    return fw().memory_.get_memory_map(size, map, key, descriptor_size, version);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    EFI_STATUS status;
    // Pool and page allocations share one countdown. After refuse_allocation(2, status), an
    // AllocatePool followed by an AllocatePages lets the first through and refuses the second.
    if (fw().record_scripted("AllocatePool", {type, size, value_of(buffer)}, &status) ||
        fw().take_refused_allocation(&status)) {
      return status;
    }
    // Checked only after the countdown, so a call with a null buffer still counts as one
    // allocation.
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *buffer = fw().pool_allocate(size);
    return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI FreePool(VOID* buffer) {
    EFI_STATUS status;
    if (fw().record_scripted("FreePool", {value_of(buffer)}, &status)) {
      return status;
    }
    // A pointer that AllocatePool did not hand out, or that was freed already, gives
    // EFI_INVALID_PARAMETER and is counted as a bad free.
    return fw().pool_free(buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                       VOID* context, EFI_EVENT* event) {
    EFI_STATUS status;
    if (fw().record_scripted(
            "CreateEvent",
            {type, tpl, reinterpret_cast<uintptr_t>(notify), value_of(context), value_of(event)},
            &status)) {
      return status;
    }
    // The context is recorded but not passed on to the event fake.
    return create_timer_event(type, tpl, notify, event);
  }
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time) {
    EFI_STATUS status;
    if (fw().record_scripted("SetTimer", {value_of(event), type, time}, &status)) {
      return status;
    }
    return set_timer(event, type, time);
  }
  static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
    EFI_STATUS status;
    if (fw().record_scripted("WaitForEvent", {count, value_of(events), value_of(index)}, &status)) {
      return status;
    }
    return wait_for_event(count, events, index);
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
    return unsupported("SignalEvent", {value_of(event)});
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    EFI_STATUS status;
    if (fw().record_scripted("CloseEvent", {value_of(event)}, &status)) {
      return status;
    }
    return close_event(event);
  }
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
    return unsupported("CheckEvent", {value_of(event)});
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* guid,
                                                    EFI_INTERFACE_TYPE type, VOID* interface) {
    EFI_STATUS status;
    if (fw().record_scripted("InstallProtocolInterface",
                             {value_of(handle), value_of(guid), type, value_of(interface)},
                             &status)) {
      return status;
    }
    if (handle == nullptr || guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // As in UEFI, a null *handle asks for a new handle, which is written back to the caller;
    // otherwise the protocol is added to the handle given. The interface type is only recorded.
    if (*handle == nullptr) {
      *handle = fw().new_handle();
    }
    fw().install_protocol(*handle, *guid, interface);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* guid,
                                                      VOID* old_interface, VOID* interface) {
    return unsupported("ReinstallProtocolInterface", {value_of(handle), value_of(guid),
                                                      value_of(old_interface),
                                                      value_of(interface)});
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* guid,
                                                      VOID* interface) {
    return unsupported("UninstallProtocolInterface",
                       {value_of(handle), value_of(guid), value_of(interface)});
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID* guid, VOID** interface) {
    EFI_STATUS status;
    if (fw().record_scripted("HandleProtocol",
                             {value_of(handle), value_of(guid), value_of(interface)}, &status)) {
      return status;
    }
    if (guid == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A tag protocol (e.g. the console-out device) is carried with a NULL interface.
    const firmware::protocol_entry* entry = fw().find_protocol(handle, *guid);
    *interface = entry != nullptr ? entry->interface : nullptr;
    // The entry decides the status and not the pointer, so a tag protocol answers EFI_SUCCESS with
    // *interface set to NULL. A caller must test the status to tell that from a protocol that is
    // absent.
    return entry != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* guid, EFI_EVENT event,
                                                  VOID** registration) {
    return unsupported("RegisterProtocolNotify",
                       {value_of(guid), value_of(event), value_of(registration)});
  }
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid, VOID* key,
                                        UINTN* size, EFI_HANDLE* buffer) {
    EFI_STATUS status;
    if (fw().record_scripted(
            "LocateHandle", {type, value_of(guid), value_of(key), value_of(size), value_of(buffer)},
            &status)) {
      return status;
    }
    // Searches by protocol are the only kind answered; the other search types get
    // EFI_INVALID_PARAMETER, and key is only recorded.
    if (type != ByProtocol || guid == nullptr || size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> handles = fw().handles_with(*guid);
    if (handles.empty()) {
      return EFI_NOT_FOUND;
    }
    // Sizes are in bytes, not handles. With three matches and 8-byte handles, a first call with
    // *size 0 gets 24 and EFI_BUFFER_TOO_SMALL without buffer being touched, so it may be null
    // there. A second call with 24 or more copies the handles and sets *size to exactly 24.
    UINTN needed = handles.size() * sizeof(EFI_HANDLE);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = needed;
    std::copy(handles.begin(), handles.end(), buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                            EFI_HANDLE* device) {
    EFI_STATUS status;
    if (fw().record_scripted("LocateDevicePath", {value_of(guid), value_of(path), value_of(device)},
                             &status)) {
      return status;
    }
    // The GUID is passed on by reference, so a null one has to be turned away before it is
    // dereferenced. The path and device pointers go on unchecked.
    return guid != nullptr ? locate_device_path(fw(), *guid, path, device)
                           : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* guid, VOID* table) {
    EFI_STATUS status;
    if (fw().record_scripted("InstallConfigurationTable", {value_of(guid), value_of(table)},
                             &status)) {
      return status;
    }
    if (guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return fw().install_configuration_table(*guid, table);
  }
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN policy, EFI_HANDLE parent,
                                     EFI_DEVICE_PATH_PROTOCOL* path, VOID* source, UINTN size,
                                     EFI_HANDLE* image) {
    return unsupported("LoadImage", {policy, value_of(parent), value_of(path), value_of(source),
                                     size, value_of(image)});
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE image, UINTN* size, CHAR16** data) {
    return unsupported("StartImage", {value_of(image), value_of(size), value_of(data)});
  }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16* data) {
    return unsupported("Exit", {value_of(image), status, size, value_of(data)});
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE image) {
    return unsupported("UnloadImage", {value_of(image)});
  }
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN key) {
    EFI_STATUS status;
    if (fw().record_scripted("ExitBootServices", {value_of(image), key}, &status)) {
      return status;
    }
    // The image handle is only recorded. The key is judged by memory_, which this file also tells
    // about pool and configuration-table changes through change_map_key, so tested code has to
    // fetch the map after its last such call.
    return fw().memory_.exit_boot_services(key);
  }
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* count) {
    return unsupported("GetNextMonotonicCount", {value_of(count)});
  }
  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    fw().record("Stall", {microseconds});
    // Success is the default, and take_scripted changes it only when a status is queued. The fake
    // clock moves only for an unscripted call, so a scripted Stall passes no time even if the
    // status is EFI_SUCCESS.
    EFI_STATUS status = EFI_SUCCESS;
    if (!fw().take_scripted("Stall", &status)) {
      // One microsecond is ten units of 100 ns, so Stall(1000) advances the clock by 10000. The
      // cast keeps the product in 64 bits where UINTN has 32: 500,000,000 microseconds give
      // 5,000,000,000, which would not fit.
      advance_clock(uint64_t{microseconds} * 10);
    }
    return status;
  }
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN size,
                                            CHAR16* data) {
    return unsupported("SetWatchdogTimer", {timeout, code, size, value_of(data)});
  }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE* driver,
                                             EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN recursive) {
    return unsupported("ConnectController",
                       {value_of(controller), value_of(driver), value_of(path), recursive});
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver,
                                                EFI_HANDLE child) {
    return unsupported("DisconnectController",
                       {value_of(controller), value_of(driver), value_of(child)});
  }
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, EFI_GUID* guid, VOID** interface,
                                        EFI_HANDLE agent, EFI_HANDLE controller,
                                        UINT32 attributes) {
    return unsupported("OpenProtocol", {value_of(handle), value_of(guid), value_of(interface),
                                        value_of(agent), value_of(controller), attributes});
  }
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, EFI_GUID* guid, EFI_HANDLE agent,
                                         EFI_HANDLE controller) {
    return unsupported("CloseProtocol",
                       {value_of(handle), value_of(guid), value_of(agent), value_of(controller)});
  }
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID* guid,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries,
                                                   UINTN* count) {
    return unsupported("OpenProtocolInformation",
                       {value_of(handle), value_of(guid), value_of(entries), value_of(count)});
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer,
                                              UINTN* count) {
    return unsupported("ProtocolsPerHandle", {value_of(handle), value_of(buffer), value_of(count)});
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid,
                                              VOID* key, UINTN* count, EFI_HANDLE** buffer) {
    return unsupported("LocateHandleBuffer",
                       {type, value_of(guid), value_of(key), value_of(count), value_of(buffer)});
  }
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* guid, VOID* registration, VOID** interface) {
    EFI_STATUS status;
    if (fw().record_scripted("LocateProtocol",
                             {value_of(guid), value_of(registration), value_of(interface)},
                             &status)) {
      return status;
    }
    if (guid == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // With several providers the one installed first wins, because handles_with keeps installation
    // order. The status again follows from a handle being found, so a protocol with a NULL
    // interface still counts as located.
    std::vector<EFI_HANDLE> handles = fw().handles_with(*guid);
    *interface = handles.empty() ? nullptr : fw().protocol_on(handles.front(), *guid);
    return handles.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
    // The variable arguments are not read; a test sees only the handle in the recorded call.
    return unsupported("InstallMultipleProtocolInterfaces", {value_of(handle)});
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
    return unsupported("UninstallMultipleProtocolInterfaces", {value_of(handle)});
  }
  static EFI_STATUS EFIAPI CalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
    return unsupported("CalculateCrc32", {value_of(data), size, value_of(crc)});
  }
  static VOID EFIAPI CopyMem(VOID* destination, VOID* source, UINTN length) {
    fw().record("CopyMem", {value_of(destination), value_of(source), length});
    // UEFI lets the source and destination of CopyMem overlap, hence memmove and not memcpy.
    memmove(destination, source, length);
  }
  static VOID EFIAPI SetMem(VOID* buffer, UINTN size, UINT8 value) {
    fw().record("SetMem", {value_of(buffer), size, value});
    memset(buffer, value, size);
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                         const VOID* context, const EFI_GUID* group,
                                         EFI_EVENT* event) {
    return unsupported("CreateEventEx", {type, tpl, reinterpret_cast<uintptr_t>(notify),
                                         value_of(context), value_of(group), value_of(event)});
  }

  // Runtime services
  static EFI_STATUS EFIAPI GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
    return unsupported("GetTime", {value_of(time), value_of(capabilities)});
  }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME* time) { return unsupported("SetTime", {value_of(time)}); }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time) {
    return unsupported("GetWakeupTime", {value_of(enabled), value_of(pending), value_of(time)});
  }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN enable, EFI_TIME* time) {
    return unsupported("SetWakeupTime", {enable, value_of(time)});
  }
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN size, UINTN descriptor_size,
                                                UINT32 version, EFI_MEMORY_DESCRIPTOR* map) {
    EFI_STATUS status;
    if (fw().record_scripted("SetVirtualAddressMap",
                             {size, descriptor_size, version, value_of(map)}, &status)) {
      return status;
    }
    return fw().memory_.set_virtual_address_map(size, descriptor_size, version, map);
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN disposition, VOID** address) {
    return unsupported("ConvertPointer", {disposition, value_of(address)});
  }
  static EFI_STATUS EFIAPI GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                       UINTN* size, VOID* data) {
    EFI_STATUS status;
    if (fw().record_scripted(
            "GetVariable",
            {value_of(name), value_of(guid), value_of(attributes), value_of(size), value_of(data)},
            &status)) {
      return status;
    }
    if (name == nullptr || guid == nullptr || size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const variable_record* found = fw().find_variable(wide_string(name), *guid);
    if (found == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Filled in before the size check, so a first call that only asks for the size also learns the
    // attributes.
    if (attributes != nullptr) {
      *attributes = found->attributes;
    }
    // For a 12-byte variable and *size 4, *size becomes 12 and data is left alone, so the caller
    // can allocate and call again. On success *size is cut down to the real length.
    if (*size < found->data.size()) {
      *size = found->data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = found->data.size();
    // An empty vector may return a null data() pointer, and the caller may pass null for an empty
    // value; memcpy must not be given either, even for 0 bytes.
    if (!found->data.empty()) {
      memcpy(data, found->data.data(), found->data.size());
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
    return unsupported("GetNextVariableName", {value_of(size), value_of(name), value_of(guid)});
  }
  static EFI_STATUS EFIAPI SetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                       UINTN size, VOID* data) {
    EFI_STATUS status;
    if (fw().record_scripted("SetVariable",
                             {value_of(name), value_of(guid), attributes, size, value_of(data)},
                             &status)) {
      return status;
    }
    if (name == nullptr || guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::u16string key = wide_string(name);
    auto& variables = fw().variables_;
    // A variable is identified by name and GUID together, so the same name under two GUIDs is two
    // variables.
    auto found = std::find_if(variables.begin(), variables.end(), [&](const variable_record& v) {
      return v.name == key && same_guid(v.guid, *guid);
    });
    // A size of 0 or attributes of 0 means delete, as UEFI defines it for an ordinary write.
    // Deleting a variable that is not there answers EFI_NOT_FOUND and changes nothing.
    if (size == 0 || attributes == 0) {
      if (found == variables.end()) {
        return EFI_NOT_FOUND;
      }
      variables.erase(found);
      return EFI_SUCCESS;
    }
    // The bytes are copied into the store, so the caller may reuse its buffer at once. An existing
    // value is replaced as a whole.
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    fw().set_variable(key, *guid, attributes, std::vector<uint8_t>(bytes, bytes + size));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* count) {
    return unsupported("GetNextHighMonotonicCount", {value_of(count)});
  }
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID* data) {
    // Only records the request and then returns, where real firmware would not. Tested code goes
    // on running after the call, so whatever follows it is executed in a test.
    fw().record("ResetSystem", {type, status, size, value_of(data)});
  }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER** headers, UINTN count,
                                         EFI_PHYSICAL_ADDRESS list) {
    return unsupported("UpdateCapsule", {value_of(headers), count, list});
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER** headers, UINTN count,
                                                    UINT64* maximum, EFI_RESET_TYPE* type) {
    return unsupported("QueryCapsuleCapabilities",
                       {value_of(headers), count, value_of(maximum), value_of(type)});
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64* maximum_storage,
                                             UINT64* remaining, UINT64* maximum_size) {
    return unsupported("QueryVariableInfo", {attributes, value_of(maximum_storage),
                                             value_of(remaining), value_of(maximum_size)});
  }

  // Console
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
    fw().record("OutputString", {value_of(self), value_of(text)});
    // The text is copied now because the recorded argument is just an address, and the caller may
    // reuse the buffer before the test looks. It is kept even when a scripted failure is returned
    // below.
    fw().console_pieces_.push_back(wide_string(text));
    EFI_STATUS status = EFI_SUCCESS;
    fw().take_scripted("OutputString", &status);
    return status;
  }
  static EFI_STATUS EFIAPI ConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN verify) {
    // Recorded under the protocol's member name "Reset", so a test has to script or count that and
    // not the name of this function.
    return unsupported("Reset", {value_of(self), verify});
  }
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self,
                                         EFI_INPUT_KEY* key) {
    EFI_STATUS status;
    if (fw().record_scripted("ReadKeyStroke", {value_of(self), value_of(key)}, &status)) {
      return status;
    }
    // An empty queue answers EFI_NOT_READY, as a console does when no key is waiting. Otherwise
    // each call consumes one key, in the order they were queued.
    if (fw().keys_.empty()) {
      return EFI_NOT_READY;
    }
    *key = fw().keys_.front();
    fw().keys_.pop_front();
    return EFI_SUCCESS;
  }

  // TCG2
  static EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL* self, UINT64 flags,
                                              EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                              EFI_TCG2_EVENT* event) {
    fw().record("HashLogExtendEvent", {value_of(self), flags, data, length, value_of(event)});
    tcg2_event_record record{flags, data, length, {}, {}};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
    // The measured bytes are copied at the time of the call, so later changes to the memory do not
    // alter the record. An address of 0 leaves the data empty while the length is still recorded
    // as given.
    if (bytes != nullptr) {
      record.data.assign(bytes, bytes + length);
    }
    if (event != nullptr) {
      uint32_t size;
      // Read with memcpy because the event structure is packed and may lie at an address that is
      // not aligned for a 32-bit load.
      memcpy(&size, &event->Size, sizeof(size));
      const uint8_t* event_bytes = reinterpret_cast<const uint8_t*>(event);
      // Size counts the whole event from its first byte, the Size field included. With Size 30,
      // the record holds 30 bytes starting at the structure itself.
      record.event.assign(event_bytes, event_bytes + size);
    }
    fw().tcg2_events_.push_back(std::move(record));
    // The record was stored above, so a failing call is logged too. tcg2_hash_status is the
    // standing answer for all calls, and a queued status overrides it for a single one.
    EFI_STATUS status = fw().tcg2_hash_status;
    fw().take_scripted("HashLogExtendEvent", &status);
    return status;
  }
  static EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL* self,
                                         EFI_TCG2_BOOT_SERVICE_CAPABILITY* capability) {
    return unsupported("GetCapability", {value_of(self), value_of(capability)});
  }
  static EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                       EFI_PHYSICAL_ADDRESS* location,
                                       EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated) {
    return unsupported("GetEventLog", {value_of(self), format, value_of(location),
                                       value_of(last_entry), value_of(truncated)});
  }
};

firmware::firmware() {
  // Tested before the pointer is set. When this throws, the destructor of the new object does not
  // run, so the first firmware stays the active one.
  if (active_firmware != nullptr) {
    throw std::logic_error("one fake firmware at a time");
  }
  active_firmware = this;

  // The checksum and reserved fields of this and the other table headers stay 0; nothing here
  // computes a CRC32.
  boot_services_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x2004a, sizeof(EFI_BOOT_SERVICES), 0, 0};
  // Services without behaviour are assigned as well, so a call to one is recorded and answered
  // with a status instead of jumping through an empty slot. Each name here has to agree with the
  // string its function records, because tests script and count by that string.
  boot_services_.RaiseTPL = services::RaiseTPL;
  boot_services_.RestoreTPL = services::RestoreTPL;
  boot_services_.AllocatePages = services::AllocatePages;
  boot_services_.FreePages = services::FreePages;
  boot_services_.GetMemoryMap = services::GetMemoryMap;
  boot_services_.AllocatePool = services::AllocatePool;
  boot_services_.FreePool = services::FreePool;
  boot_services_.CreateEvent = services::CreateEvent;
  boot_services_.SetTimer = services::SetTimer;
  boot_services_.WaitForEvent = services::WaitForEvent;
  boot_services_.SignalEvent = services::SignalEvent;
  boot_services_.CloseEvent = services::CloseEvent;
  boot_services_.CheckEvent = services::CheckEvent;
  boot_services_.InstallProtocolInterface = services::InstallProtocolInterface;
  boot_services_.ReinstallProtocolInterface = services::ReinstallProtocolInterface;
  boot_services_.UninstallProtocolInterface = services::UninstallProtocolInterface;
  boot_services_.HandleProtocol = services::HandleProtocol;
  boot_services_.RegisterProtocolNotify = services::RegisterProtocolNotify;
  boot_services_.LocateHandle = services::LocateHandle;
  boot_services_.LocateDevicePath = services::LocateDevicePath;
  boot_services_.InstallConfigurationTable = services::InstallConfigurationTable;
  boot_services_.LoadImage = services::LoadImage;
  boot_services_.StartImage = services::StartImage;
  boot_services_.Exit = services::Exit;
  boot_services_.UnloadImage = services::UnloadImage;
  boot_services_.ExitBootServices = services::ExitBootServices;
  boot_services_.GetNextMonotonicCount = services::GetNextMonotonicCount;
  boot_services_.Stall = services::Stall;
  boot_services_.SetWatchdogTimer = services::SetWatchdogTimer;
  boot_services_.ConnectController = services::ConnectController;
  boot_services_.DisconnectController = services::DisconnectController;
  boot_services_.OpenProtocol = services::OpenProtocol;
  boot_services_.CloseProtocol = services::CloseProtocol;
  boot_services_.OpenProtocolInformation = services::OpenProtocolInformation;
  boot_services_.ProtocolsPerHandle = services::ProtocolsPerHandle;
  boot_services_.LocateHandleBuffer = services::LocateHandleBuffer;
  boot_services_.LocateProtocol = services::LocateProtocol;
  boot_services_.InstallMultipleProtocolInterfaces = services::InstallMultipleProtocolInterfaces;
  boot_services_.UninstallMultipleProtocolInterfaces =
      services::UninstallMultipleProtocolInterfaces;
  boot_services_.CalculateCrc32 = services::CalculateCrc32;
  boot_services_.CopyMem = services::CopyMem;
  boot_services_.SetMem = services::SetMem;
  boot_services_.CreateEventEx = services::CreateEventEx;

  runtime_services_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x2004a,
                           sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  runtime_services_.GetTime = services::GetTime;
  runtime_services_.SetTime = services::SetTime;
  runtime_services_.GetWakeupTime = services::GetWakeupTime;
  runtime_services_.SetWakeupTime = services::SetWakeupTime;
  runtime_services_.SetVirtualAddressMap = services::SetVirtualAddressMap;
  runtime_services_.ConvertPointer = services::ConvertPointer;
  runtime_services_.GetVariable = services::GetVariable;
  runtime_services_.GetNextVariableName = services::GetNextVariableName;
  runtime_services_.SetVariable = services::SetVariable;
  runtime_services_.GetNextHighMonotonicCount = services::GetNextHighMonotonicCount;
  runtime_services_.ResetSystem = services::ResetSystem;
  runtime_services_.UpdateCapsule = services::UpdateCapsule;
  runtime_services_.QueryCapsuleCapabilities = services::QueryCapsuleCapabilities;
  runtime_services_.QueryVariableInfo = services::QueryVariableInfo;

  // These are the only console members filled in: reset, output and mode for the output side, and
  // the key read for the input side. Tested code that starts to use another one needs a function
  // assigned here first.
  console_out_.Reset = services::ConsoleReset;
  console_out_.OutputString = services::OutputString;
  console_out_.Mode = &console_out_mode_;
  console_in_.ReadKeyStroke = services::ReadKeyStroke;

  tcg2_.GetCapability = services::GetCapability;
  tcg2_.GetEventLog = services::GetEventLog;
  tcg2_.HashLogExtendEvent = services::HashLogExtendEvent;

  system_table_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x2004a, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  system_table_.ConsoleInHandle = new_handle();
  system_table_.ConIn = &console_in_;
  system_table_.ConsoleOutHandle = new_handle();
  system_table_.ConOut = &console_out_;
  // Standard error shares the handle and the protocol of the console output, so text written to
  // either ends up in the same console_pieces_, in call order.
  system_table_.StandardErrorHandle = system_table_.ConsoleOutHandle;
  system_table_.StdErr = &console_out_;
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;

  // Events, processor registers and the read counter live outside this object. Resetting them here
  // keeps one test's leftovers from reaching the next.
  reset_events(*this);
  processor = default_processor_registers;
  hsctlr_reads = 0;

  ::firmware_system_table = &system_table_;
}

firmware::~firmware() {
  // Releases the blocks that tested code never freed, so a leak sanitizer does not report them
  // against the test program. A test that cares about such blocks has to check before the object
  // goes away.
  for (auto& block : pool_) {
    free(block.first);
  }
  ::firmware_system_table = nullptr;
  active_firmware = nullptr;
}

firmware& firmware::current() {
  if (active_firmware == nullptr) {
    throw std::logic_error("firmware service called without a fake firmware");
  }
  return *active_firmware;
}

// Appends to the service's queue, so calls add up. Scripting status A with count 2 and then B with
// count 1 makes the next three calls answer A, A, B; the fourth does the service's own work. A
// count of 0 or less adds nothing.
void firmware::script_status(const std::string& service, EFI_STATUS status, int count) {
  for (int i = 0; i < count; ++i) {
    scripted_[service].push_back(status);
  }
}

// The n-th allocation from now is refused, counting from 1; 0 cancels. There is a single
// countdown, so a second call replaces a refusal still pending.
void firmware::refuse_allocation(int n, EFI_STATUS status) {
  allocation_countdown_ = n;
  refused_status_ = status;
}

// Counts calls that were made, whatever they answered: scripted and failed calls are included
// because recording comes first.
int firmware::count_calls(const std::string& service) const {
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [&](const call_record& c) { return c.service == service; }));
}

// Returns copies, which stay valid while further calls are recorded.
std::vector<call_record> firmware::calls_of(const std::string& service) const {
  std::vector<call_record> result;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(result),
               [&](const call_record& c) { return c.service == service; });
  return result;
}

namespace {
// What firmware may still be asked once boot services are gone.
bool is_runtime_service(const std::string& service) {
  // Matched against the exact strings passed to record. A runtime service left out of this list
  // would be reported as a forbidden call once boot services have ended.
  static const char* const names[] = {
      "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
      "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
      "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
      "QueryVariableInfo"};
  return std::find(std::begin(names), std::end(names), service) != std::end(names);
}
}  // namespace

void firmware::record(const char* service, std::vector<uint64_t> arguments) {
  calls_.push_back({service, std::move(arguments)});
  // Everything not on the runtime list is reported after the exit, including console output and
  // TCG2 calls. The report does not stop the service, which carries on after this. A successful
  // ExitBootServices is not reported itself, since it is recorded before memory_ does the exit.
  if (memory_.exited() && !is_runtime_service(service)) {
    memory_.report_call_after_exit(service);
  }
}

// Leaves *status untouched when it returns false. Stall, OutputString, HashLogExtendEvent and
// unsupported rely on this: they preset their default and ignore or merely branch on the result.
bool firmware::take_scripted(const char* service, EFI_STATUS* status) {
  auto found = scripted_.find(service);
  // A queue that has run dry stays in the map, so finding the service is not enough and front()
  // needs the second test.
  if (found == scripted_.end() || found->second.empty()) {
    return false;
  }
  *status = found->second.front();
  found->second.pop_front();
  return true;
}

bool firmware::record_scripted(const char* service, std::vector<uint64_t> arguments,
                               EFI_STATUS* status) {
  // Recording comes first so that calls answered by a script show up in the list too.
  record(service, std::move(arguments));
  return take_scripted(service, status);
}

bool firmware::take_refused_allocation(EFI_STATUS* status) {
  // With n = 3, two calls lower the countdown to 2 and 1 and pass, and the third lowers it to 0
  // and is refused. From then on this test returns at once, so one refusal is armed at a time and
  // the count never goes negative.
  if (allocation_countdown_ <= 0) {
    return false;
  }
  if (--allocation_countdown_ != 0) {
    return false;
  }
  *status = refused_status_;
  return true;
}

// Exactly the requested size, so that a sanitizer sees a write one past it.
void* firmware::pool_allocate(size_t size) {
  // malloc(0) may return null, which AllocatePool would report as EFI_OUT_OF_RESOURCES; one byte
  // gives a real, unique pointer. pool_ still notes the size that was asked for.
  void* block = malloc(size != 0 ? size : 1);
  if (block != nullptr) {
    pool_[block] = size;
    // A pool allocation can change the memory map on real firmware, so the key moves on. This
    // happens only for a block that was really handed out.
    memory_.change_map_key();
  }
  return block;
}

bool firmware::pool_free(void* block) {
  auto found = pool_.find(block);
  // Null, foreign and already freed pointers are not in pool_. They are counted for the test and
  // never reach free(), where they could crash the test program.
  if (found == pool_.end()) {
    ++bad_frees_;
    return false;
  }
  free(block);
  pool_.erase(found);
  memory_.change_map_key();
  return true;
}

EFI_HANDLE firmware::new_handle() {
  // Handles are just numbers 0x10 apart, distinct because the counter only grows. They point at
  // nothing and must not be dereferenced.
  next_handle_ += 0x10;
  return reinterpret_cast<EFI_HANDLE>(next_handle_);
}

void firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  // The interface pointer is stored without ownership and has to outlive its use. Nothing looks
  // for an earlier entry: if a handle gets the same GUID twice, find_protocol keeps returning the
  // first, and handles_with lists the handle twice.
  protocols_.push_back({handle, guid, interface});
}

std::vector<EFI_HANDLE> firmware::handles_with(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> handles;
  for (const protocol_entry& entry : protocols_) {
    if (same_guid(entry.guid, guid)) {
      handles.push_back(entry.handle);
    }
  }
  return handles;
}

// The result points into protocols_ and may dangle after the next install_protocol, which can move
// the vector's storage.
const firmware::protocol_entry* firmware::find_protocol(EFI_HANDLE handle,
                                                       const EFI_GUID& guid) const {
  for (const protocol_entry& entry : protocols_) {
    if (entry.handle == handle && same_guid(entry.guid, guid)) {
      return &entry;
    }
  }
  return nullptr;
}

// Returns null both for a protocol that is absent and for one installed with a NULL interface; use
// find_protocol where the difference matters.
void* firmware::protocol_on(EFI_HANDLE handle, const EFI_GUID& guid) const {
  const protocol_entry* entry = find_protocol(handle, guid);
  return entry != nullptr ? entry->interface : nullptr;
}

// The GUID and table pointer together choose the action: a known GUID is replaced, or removed when
// table is null; an unknown one is added, or answers EFI_NOT_FOUND when table is null.
EFI_STATUS firmware::install_configuration_table(const EFI_GUID& guid, void* table) {
  auto found = std::find_if(configuration_tables_.begin(), configuration_tables_.end(),
                            [&](const EFI_CONFIGURATION_TABLE& entry) {
                              return same_guid(entry.VendorGuid, guid);
                            });
  if (found != configuration_tables_.end()) {
    if (table == nullptr) {
      configuration_tables_.erase(found);
    } else {
      found->VendorTable = table;
    }
  } else if (table == nullptr) {
    return EFI_NOT_FOUND;
  } else {
    configuration_tables_.push_back({guid, table});
  }
  // Reached only after a real change, since the not-found case has returned already.
  memory_.change_map_key();
  // Adding or erasing can move the vector's storage, so the count and pointer in the system table
  // are renewed each time. Code that changes configuration_tables_ elsewhere would leave the
  // system table pointing at freed memory unless it does the same.
  system_table_.NumberOfTableEntries = configuration_tables_.size();
  system_table_.ConfigurationTable =
      configuration_tables_.empty() ? nullptr : configuration_tables_.data();
  return EFI_SUCCESS;
}

void firmware::add_configuration_table(const EFI_GUID& guid, void* table) {
  // The status is dropped, so passing null for a GUID that is not there has no effect and gives no
  // sign of it.
  install_configuration_table(guid, table);
}

void* firmware::configuration_table(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& entry : configuration_tables_) {
    if (same_guid(entry.VendorGuid, guid)) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

// Updates a variable in place, so it keeps its position in the list. Unlike the SetVariable
// service, empty data or attributes of 0 do not delete here, which lets a test create a variable
// that exists with no content.
void firmware::set_variable(const std::u16string& name, const EFI_GUID& guid,
                            uint32_t attributes, const std::vector<uint8_t>& data) {
  for (variable_record& existing : variables_) {
    if (existing.name == name && same_guid(existing.guid, guid)) {
      existing.attributes = attributes;
      existing.data = data;
      return;
    }
  }
  variables_.push_back({name, guid, attributes, data});
}

const variable_record* firmware::find_variable(const std::u16string& name,
                                               const EFI_GUID& guid) const {
  // The pointer returned leads into variables_, so it holds only until a variable is added or
  // erased.
  for (const variable_record& existing : variables_) {
    if (existing.name == name && same_guid(existing.guid, guid)) {
      return &existing;
    }
  }
  return nullptr;
}

std::u16string firmware::console_text() const {
  std::u16string text;
  for (const std::u16string& piece : console_pieces_) {
    text += piece;
  }
  return text;
}

std::string firmware::console_utf8() const {
  // The pieces are joined before conversion, so a surrogate pair split over two OutputString calls
  // still becomes one character.
  std::u16string text = console_text();
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code_point = text[i];
    // The bound on i + 1 keeps a high surrogate at the very end from reading past the text; it
    // then falls to the branch for lone surrogates.
    if (code_point >= 0xd800 && code_point <= 0xdbff && i + 1 < text.size() &&
        text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      // For 0xd83d 0xde00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The low half is used
      // up here, so the index skips it.
      code_point = 0x10000 + ((code_point - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
      ++i;
    } else if (code_point >= 0xd800 && code_point <= 0xdfff) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character U+FFFD
      // takes its place and the result stays valid UTF-8.
      code_point = 0xfffd;
    }
    if (code_point < 0x80) {
      result += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      // Two bytes: U+00E9 gives 0xc0 | 3 and 0x80 | 0x29, that is c3 a9.
      result += static_cast<char>(0xc0 | (code_point >> 6));
      result += static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
      // Three bytes: U+2588 gives e2 96 88.
      result += static_cast<char>(0xe0 | (code_point >> 12));
      result += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
      result += static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
      // Four bytes, reached only by joined surrogate pairs: U+1F600 gives f0 9f 98 80.
      result += static_cast<char>(0xf0 | (code_point >> 18));
      result += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
      result += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
      result += static_cast<char>(0x80 | (code_point & 0x3f));
    }
  }
  return result;
}

EFI_TCG2_PROTOCOL* firmware::install_tcg2() {
  // The constructor fills tcg2_ but does not publish it, so a test without a TPM simply leaves
  // this call out. Each call adds another new handle that carries the same protocol.
  install_protocol(new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2_);
  return &tcg2_;
}

}  // namespace fake_firmware
