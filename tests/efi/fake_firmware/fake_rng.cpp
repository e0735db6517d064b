/*
 * Installs an EFI_RNG_PROTOCOL whose output a test can predict. GetRNG notes each request in its
 * rng_device, chooses the status by algorithm and fills the buffer only on success, while GetInfo
 * is refused.
 */
#include "fake_rng.h"

namespace fake_firmware {

namespace {
EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL* self, EFI_RNG_ALGORITHM* algorithm, UINTN length,
                         UINT8* value) {
  firmware::current().record("GetRNG",
                             {value_of(self), value_of(algorithm), length, value_of(value)});
  // Works because protocol is the first member of rng_interface, so both have the same address.
  rng_device* device = reinterpret_cast<rng_interface*>(self)->device;
  EFI_STATUS status;
  if (algorithm == nullptr) {
    device->requests.push_back("default " + std::to_string(length));
    status = device->default_status;
  } else if (same_guid(*algorithm, EFI_RNG_ALGORITHM_RAW)) {
    device->requests.push_back("raw " + std::to_string(length));
    status = device->raw_status;
  } else {
    device->requests.push_back("other " + std::to_string(length));
    status = EFI_UNSUPPORTED;
  }
  if (status == EFI_SUCCESS) {
    for (UINTN i = 0; i < length; ++i) {
      // The sequence runs on across calls and wraps after 0xff: two 4-byte requests get a0 to a3,
      // then a4 to a7.
      value[i] = device->next_byte++;
    }
  }
  return status;
}

EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL* self, UINTN* size, EFI_RNG_ALGORITHM* list) {
  firmware::current().record("GetInfo", {value_of(self), value_of(size), value_of(list)});
  return EFI_UNSUPPORTED;
}
}  // namespace

rng_device::rng_device(firmware& firmware) : interface{{GetInfo, GetRNG}, this} {
  firmware.install_protocol(firmware.new_handle(), EFI_RNG_PROTOCOL_GUID, &interface.protocol);
}

}  // namespace fake_firmware
