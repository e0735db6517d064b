// EFI_RNG_PROTOCOL: the firmware's random number generator.
#pragma once

#include "efi/uefi/types.h"

// Declares the firmware interface for random bytes: GetInfo lists the supported algorithms by
// GUID, and GetRNG fills a buffer using one of them.
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                              EFI_RNG_ALGORITHM* RNGAlgorithmList);
  // A null RNGAlgorithm selects the firmware's default; RNGValueLength is in bytes.
  EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm,
                             UINTN RNGValueLength, UINT8* RNGValue);
};
EFI_LAYOUT_SIZE(EFI_RNG_PROTOCOL, 8);
EFI_LAYOUT_OFFSET(EFI_RNG_PROTOCOL, GetRNG, 4);
