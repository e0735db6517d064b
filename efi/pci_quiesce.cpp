/*
 * Finds the handles that carry the PCI I/O protocol and makes two passes over the one list. The
 * first disconnects drivers from devices outside bus 0, the second clears the bus master bit on
 * PCI-to-PCI bridges. The order matters: drivers are stopped while the bridges can still forward
 * their devices' DMA. A device that cannot be queried is skipped, so one failure does not end a
 * pass. It needs boot services throughout.
 */
#include "efi/pci_quiesce.h"

#include "efi/console.h"
#include "efi/uefi/protocols/pci_io.h"
#include "efi/uefi/system_table.h"

namespace {
// Configuration-space words, all read and written 16 bits wide.
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
// Sub-class in the low byte, base class in the high byte.
constexpr uint32_t PCI_CLASS_WORD_OFFSET = 0x0a;
// The class words are compared whole: bytes 04 and 06 at offsets 0x0a and 0x0b read as 0x0604. The
// programming interface byte at 0x09 is not part of the word, so it does not affect the match.
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_BOOT_SERVICES* boot_services, EFI_HANDLE handle) {
  EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
  EFI_PCI_IO_PROTOCOL* pci_io = nullptr;
  if (boot_services->HandleProtocol(handle, &guid, reinterpret_cast<void**>(&pci_io)) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return pci_io;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL* pci_io, uint32_t offset, uint16_t* word) {
  return pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, offset, 1, word) == EFI_SUCCESS;
}

// Devices behind bridges lose their firmware drivers, so that none starts DMA
// again; display controllers keep theirs for the boot console.
void disconnect_devices_outside_bus_0(EFI_BOOT_SERVICES* boot_services,
                                      const EFI_HANDLE* handles, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci_io = pci_io_of(boot_services, handles[i]);
    if (pci_io == nullptr) {
      continue;
    }
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    // Bus 0 is left out whatever the segment number; a device whose location is unknown also keeps
    // its drivers.
    if (pci_io->GetLocation(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS ||
        bus == 0) {
      continue;
    }
    uint16_t class_word = 0;
    if (!read_config_word(pci_io, PCI_CLASS_WORD_OFFSET, &class_word) ||
        class_word == PCI_CLASS_DISPLAY_VGA) {
      continue;
    }
    // With no driver and no child named, all drivers are asked to let go of the controller. The
    // status is not looked at, and the loop goes on.
    boot_services->DisconnectController(handles[i], nullptr, nullptr);
  }
}

void clear_bridge_bus_masters(EFI_BOOT_SERVICES* boot_services, const EFI_HANDLE* handles,
                              uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // The protocol is looked up again rather than kept from the first pass, since disconnecting
    // drivers may have changed what a handle carries. Bridges on bus 0 are included here.
    EFI_PCI_IO_PROTOCOL* pci_io = pci_io_of(boot_services, handles[i]);
    if (pci_io == nullptr) {
      continue;
    }
    uint16_t class_word = 0;
    if (!read_config_word(pci_io, PCI_CLASS_WORD_OFFSET, &class_word) ||
        class_word != PCI_CLASS_BRIDGE_PCI) {
      continue;
    }
    uint16_t command = 0;
    if (!read_config_word(pci_io, PCI_COMMAND_OFFSET, &command) ||
        (command & PCI_COMMAND_BUS_MASTER) == 0) {
      continue;
    }
    // The other command bits are written back as read: 0x0107 becomes 0x0103, so memory and I/O
    // decoding stay on.
    command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
    if (pci_io->Pci.Write(pci_io, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) !=
        EFI_SUCCESS) {
      log_message(EFI_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
  }
}
}  // namespace

void quiesce_pci_bridges() {
  EFI_BOOT_SERVICES* boot_services = firmware_system_table->BootServices;
  EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
  UINTN size = 0;
  // A call without a buffer asks for the size in bytes. Success or EFI_NOT_FOUND here means there
  // are no handles to work on, which is not reported as an error.
  EFI_STATUS status = boot_services->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) {
    return;
  }
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  EFI_HANDLE* handles = nullptr;
  if (boot_services->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(&handles)) !=
      EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  // The second call overwrites its size argument, so size keeps the block's true length for the
  // check below. The count comes from filled, as the list may have shrunk.
  UINTN filled = size;
  status = boot_services->LocateHandle(ByProtocol, &guid, nullptr, &filled, handles);
  // A list longer than the block that was to hold it is not read.
  if (status != EFI_SUCCESS || filled > size) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    boot_services->FreePool(handles);
    return;
  }
  uint32_t count = static_cast<uint32_t>(filled / sizeof(EFI_HANDLE));
  disconnect_devices_outside_bus_0(boot_services, handles, count);
  clear_bridge_bus_masters(boot_services, handles, count);
  boot_services->FreePool(handles);
}
