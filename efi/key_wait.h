// Waiting for a key on the firmware's console, with a timeout.
#pragma once

#include <stdint.h>

#include "efi/uefi/protocols/simple_text_input.h"
#include "efi/uefi/types.h"

// EFI_SUCCESS with the key read, EFI_TIMEOUT when the time ran out first,
// EFI_UNSUPPORTED without console input, or the firmware's failure status.
EFI_STATUS await_key_or_timeout(uint32_t timeout_microseconds, EFI_INPUT_KEY* key);
