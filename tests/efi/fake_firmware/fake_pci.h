// PCI functions behind the fake firmware's EFI_PCI_IO_PROTOCOL: a 256-byte
// configuration space each, a location, and statuses that a test can set to
// make GetLocation, Pci.Read or Pci.Write fail on that function alone.
#pragma once

#include <stdint.h>

#include <vector>

#include "efi/uefi/protocols/pci_io.h"
#include "fake_firmware.h"

namespace fake_firmware {

struct pci_config_write {
  uint32_t offset;
  uint32_t width;
  uint64_t value;
};

class pci_function {
 public:
  // Installs the protocol on a new handle of the firmware.
  pci_function(firmware& owner, uint64_t bus, uint16_t class_word, uint16_t command);
  ~pci_function();
  pci_function(const pci_function&) = delete;
  pci_function& operator=(const pci_function&) = delete;

  EFI_HANDLE handle() const { return handle_; }
  EFI_PCI_IO_PROTOCOL* protocol() { return &protocol_; }
  uint16_t config_word(uint32_t offset) const;
  const std::vector<pci_config_write>& writes() const { return writes_; }

  uint64_t segment = 0, bus = 0, device = 0, function = 0;
  uint8_t config[256] = {};
  EFI_STATUS location_status = EFI_SUCCESS;
  EFI_STATUS read_status = EFI_SUCCESS;
  EFI_STATUS write_status = EFI_SUCCESS;

  // Used by the protocol's functions.
  static pci_function* of(EFI_PCI_IO_PROTOCOL* protocol);
  std::vector<pci_config_write> writes_;

 private:
  EFI_PCI_IO_PROTOCOL protocol_{};
  EFI_HANDLE handle_;
};

}  // namespace fake_firmware
