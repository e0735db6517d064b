// EFI_RNG_PROTOCOL on a handle of its own: answers per algorithm and hands out
// a known byte sequence.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "efi/uefi/protocols/rng.h"
#include "fake_firmware.h"

namespace fake_firmware {

struct rng_device;

// The interface handed to the stub; GetRNG finds its device from This.
struct rng_interface {
  EFI_RNG_PROTOCOL protocol;
  rng_device* device;
};

struct rng_device {
  EFI_STATUS raw_status = EFI_SUCCESS;      // EFI_RNG_ALGORITHM_RAW asked for
  EFI_STATUS default_status = EFI_SUCCESS;  // no algorithm given
  uint8_t next_byte = 0xa0;                 // bytes handed out count up from here
  std::vector<std::string> requests;        // "raw", "default" or "other", with the length

  rng_interface interface;

  explicit rng_device(firmware& firmware);
  rng_device(const rng_device&) = delete;
  rng_device& operator=(const rng_device&) = delete;
};

}  // namespace fake_firmware
