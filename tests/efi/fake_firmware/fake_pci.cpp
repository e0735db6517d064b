/*
 * Backs EFI_PCI_IO_PROTOCOL with pci_function objects that live on the test's side. The
 * constructor fills in two configuration registers, installs the protocol on a new handle and
 * enters the object in live_functions; the destructor takes it out again. A protocol call gets
 * only the interface pointer, so it goes through pci_function::of to find its object. It is
 * recorded in the current firmware first, then a failure status set by the test wins over the
 * argument checks, and only then is config read or changed.
 */
#include "fake_pci.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace fake_firmware {

namespace {
// Borrowed pointers: an object is listed from the end of its constructor until its destructor
// runs.
std::vector<pci_function*> live_functions;

uint32_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
  }
}

// The zero width is ruled out before the modulo divides by it, and count is bounded before the
// product, which thus stays within 8 * 256 = 2048. A 32-bit access at 0xfc fits with count 1 (ends
// at 256) but not with count 2 (260).
bool config_access_valid(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                         const void* buffer) {
  uint32_t bytes = width_bytes(width);
  return bytes != 0 && buffer != nullptr && offset % bytes == 0 && count <= 256 &&
         offset + bytes * count <= 256;
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                              UINTN* device, UINTN* function) {
  firmware::current().record("GetLocation", {value_of(self)});
  pci_function* pci = pci_function::of(self);
  if (pci->location_status != EFI_SUCCESS) {
    return pci->location_status;
  }
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *segment = pci->segment;
  *bus = pci->bus;
  *device = pci->device;
  *function = pci->function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                             UINT32 offset, UINTN count, VOID* buffer) {
  firmware::current().record("Pci.Read", {value_of(self), width, offset, count});
  pci_function* pci = pci_function::of(self);
  if (pci->read_status != EFI_SUCCESS) {
    return pci->read_status;
  }
  if (!config_access_valid(width, offset, count, buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  memcpy(buffer, pci->config + offset, width_bytes(width) * count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                              UINT32 offset, UINTN count, VOID* buffer) {
  firmware::current().record("Pci.Write", {value_of(self), width, offset, count});
  pci_function* pci = pci_function::of(self);
  if (pci->write_status != EFI_SUCCESS) {
    return pci->write_status;
  }
  if (!config_access_valid(width, offset, count, buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t bytes = width_bytes(width);
  // One entry per element, not per call: two 16-bit values written at 0x04 give entries at 0x04
  // and 0x06, each of width 2. A refused write has returned by now and leaves no entry.
  for (UINTN i = 0; i < count; ++i) {
    uint64_t value = 0;
    memcpy(&value, static_cast<const uint8_t*>(buffer) + i * bytes, bytes);
    pci->writes_.push_back({static_cast<uint32_t>(offset + i * bytes), bytes, value});
  }
  memcpy(pci->config + offset, buffer, bytes * count);
  return EFI_SUCCESS;
}
}  // namespace

pci_function::pci_function(firmware& owner, uint64_t bus_number, uint16_t class_word,
                           uint16_t command)
    : bus(bus_number) {
  // The command register is at 0x04, subclass and base class at 0x0a and 0x0b; the rest of config
  // stays zero until a test or a write fills it.
  memcpy(config + 0x04, &command, sizeof(command));
  memcpy(config + 0x0a, &class_word, sizeof(class_word));
  protocol_.GetLocation = GetLocation;
  protocol_.Pci.Read = ConfigRead;
  protocol_.Pci.Write = ConfigWrite;
  handle_ = owner.new_handle();
  owner.install_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID, &protocol_);
  live_functions.push_back(this);
}

pci_function::~pci_function() {
  live_functions.erase(std::find(live_functions.begin(), live_functions.end(), this));
}

pci_function* pci_function::of(EFI_PCI_IO_PROTOCOL* protocol) {
  for (pci_function* pci : live_functions) {
    if (pci->protocol() == protocol) {
      return pci;
    }
  }
  // Reached for a pointer that is no live function's protocol, for example one kept after its
  // pci_function was destroyed.
  throw std::logic_error("PCI I/O call on no fake PCI function");
}

uint16_t pci_function::config_word(uint32_t offset) const {
  uint16_t word;
  memcpy(&word, config + offset, sizeof(word));
  return word;
}

}  // namespace fake_firmware
