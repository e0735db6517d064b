/*
 * Runs quiesce_pci_bridges against fake PCI functions and reads the effects back from the recorded
 * firmware calls, the configuration space and the console. The first test checks many functions
 * after a single run, so one function's failure is seen next to the others' results. The second
 * swaps LocateHandle for a scripted version, steered through the shared locate_script record, and
 * checks that a failed handle list leaves the bridge alone.
 */
#include "efi/pci_quiesce.h"

#include <gtest/gtest.h>

#include <memory>

#include "fake_firmware/fake_pci.h"
#include "test_support.h"

namespace {

class pci_quiesce : public efi_test {
 protected:
  // Handles are recorded as plain integers, hence the cast. The first matching call decides, and
  // its other two arguments are checked on the way.
  bool disconnected(EFI_HANDLE handle) {
    for (const auto& call : firmware.calls_of("DisconnectController")) {
      if (call.arguments[0] == reinterpret_cast<uintptr_t>(handle)) {
        EXPECT_EQ(call.arguments[1], 0u) << "no driver image";
        EXPECT_EQ(call.arguments[2], 0u) << "no child";
        return true;
      }
    }
    return false;
  }
};

// The console is compared whole, so the lone apostrophe belongs to the expected text.
const char locate_failed[] = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";

// LocateHandle of the firmware, with its n-th call answering a given status
// or, when it succeeds, reporting one handle more than it wrote.
struct locate_handle_script {
  EFI_STATUS(EFIAPI* original)(EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*);
  int calls;
  int failing_call;
  EFI_STATUS status;
  bool overrun;
} locate_script;

EFI_STATUS EFIAPI scripted_locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid, VOID* key,
                                         UINTN* size, EFI_HANDLE* buffer) {
  // The counter is raised before the comparison, so the first call is 1 and a failing_call of 0
  // matches none.
  if (++locate_script.calls == locate_script.failing_call) {
    return locate_script.status;
  }
  EFI_STATUS status = locate_script.original(type, guid, key, size, buffer);
  if (status == EFI_SUCCESS && locate_script.overrun) {
    *size += sizeof(EFI_HANDLE);
  }
  return status;
}

}  // namespace

TEST_F(pci_quiesce, functions_on_several_buses) {
  struct function_case {
    const char* name;
    uint64_t bus;
    uint16_t class_word;
    uint16_t command;
    EFI_STATUS location_status;
    EFI_STATUS read_status;
    EFI_STATUS write_status;
    bool disconnected;
    uint16_t command_after;
    size_t writes;
  };
  // Bus mastering is bit 2 of the command word: 0x0007 becomes 0x0003 and 0xffff becomes 0xfffb,
  // while 0x0003 has the bit clear already and gets no write. Bus 0 functions and class 0x0300 are
  // not disconnected, but 0x0380 is. A failed location query prevents the disconnection but not
  // the clearing; a failed class read prevents both. After the refused write the bridge on bus 3
  // is still handled.
  const function_case cases[] = {
      {"device on bus 0", 0, 0x0200, 0x0007, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false, 0x0007,
       0},
      {"bridge on bus 0", 0, 0x0604, 0x0007, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false, 0x0003,
       1},
      {"display controller on bus 1", 1, 0x0300, 0x0007, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
       false, 0x0007, 0},
      {"other display class on bus 1", 1, 0x0380, 0x0007, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
       true, 0x0007, 0},
      {"storage on bus 1", 1, 0x0106, 0x0006, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true, 0x0006,
       0},
      {"bridge with bus mastering off", 2, 0x0604, 0x0003, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
       true, 0x0003, 0},
      {"bridge refusing the write", 2, 0x0604, 0x0004, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR,
       true, 0x0004, 0},
      {"bridge after the refusal", 3, 0x0604, 0xffff, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true,
       0xfffb, 1},
      {"bridge without a location", 4, 0x0604, 0x0006, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS,
       false, 0x0002, 1},
      {"bridge whose class cannot be read", 5, 0x0604, 0x0006, EFI_SUCCESS, EFI_DEVICE_ERROR,
       EFI_SUCCESS, false, 0x0006, 0},
  };
  // Held by pointer so that a function keeps its address when the vector grows.
  std::vector<std::unique_ptr<fake_firmware::pci_function>> functions;
  for (const function_case& c : cases) {
    functions.push_back(
        std::make_unique<fake_firmware::pci_function>(firmware, c.bus, c.class_word, c.command));
    functions.back()->location_status = c.location_status;
    functions.back()->read_status = c.read_status;
    functions.back()->write_status = c.write_status;
  }

  quiesce_pci_bridges();

  for (size_t i = 0; i < functions.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(disconnected(functions[i]->handle()), cases[i].disconnected);
    EXPECT_EQ(functions[i]->config_word(0x04), cases[i].command_after);
    EXPECT_EQ(functions[i]->writes().size(), cases[i].writes);
    for (const auto& write : functions[i]->writes()) {
      EXPECT_EQ(write.offset, 0x04u);
      // The command register is two bytes wide; a four-byte write would also reach the status
      // register behind it, where writing ones clears bits.
      EXPECT_EQ(write.width, 2u);
    }
  }
  // The one line comes from the refused write; the failed location query and class read print
  // nothing.
  EXPECT_EQ(firmware.console_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  // Every disconnection comes before the first write.
  size_t last_disconnect = 0, first_write = firmware.calls().size();
  for (size_t i = 0; i < firmware.calls().size(); ++i) {
    const std::string& service = firmware.calls()[i].service;
    if (service == "DisconnectController") last_disconnect = i;
    if (service == "Pci.Write" && first_write == firmware.calls().size()) first_write = i;
  }
  EXPECT_LT(last_disconnect, first_write);
  EXPECT_TRUE(firmware.live_pool().empty());
  EXPECT_EQ(firmware.bad_frees(), 0);
}

TEST_F(pci_quiesce, handle_list_failures_touch_no_function) {
  struct list_case {
    const char* name;
    int failing_call;  // of LocateHandle; 0 = none
    EFI_STATUS status;
    bool refuse_pool;
    bool overrun;
    const char* console;
  };
  // The first LocateHandle call probes for the size, the second fills the list. A probe that finds
  // nothing, or that succeeds outright, ends quietly; the other cases print an error.
  const list_case cases[] = {
      {"no PCI I/O handle", 1, EFI_NOT_FOUND, false, false, ""},
      {"probe answers success", 1, EFI_SUCCESS, false, false, ""},
      {"probe fails", 1, EFI_DEVICE_ERROR, false, false, locate_failed},
      {"no pool for the list", 0, 0, true, false,
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
      {"list not filled", 2, EFI_DEVICE_ERROR, false, false, locate_failed},
      {"list longer than its block", 0, 0, false, true, locate_failed},
  };
  fake_firmware::pci_function bridge(firmware, 1, 0x0604, 0x0007);
  // Saved before the swap, because scripted_locate_handle forwards to it and would otherwise call
  // itself.
  locate_script.original = firmware.boot_services()->LocateHandle;
  firmware.boot_services()->LocateHandle = scripted_locate_handle;
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.clear_calls();
    firmware.clear_console();
    locate_script.calls = 0;
    locate_script.failing_call = c.failing_call;
    locate_script.status = c.status;
    locate_script.overrun = c.overrun;
    if (c.refuse_pool) {
      firmware.refuse_allocation(1);
    }
    quiesce_pci_bridges();
    EXPECT_EQ(firmware.console_utf8(), c.console);
    EXPECT_EQ(firmware.count_calls("HandleProtocol"), 0);
    EXPECT_TRUE(firmware.live_pool().empty());
  }
  firmware.boot_services()->LocateHandle = locate_script.original;
  EXPECT_TRUE(bridge.writes().empty());
  EXPECT_EQ(firmware.bad_frees(), 0);
}
