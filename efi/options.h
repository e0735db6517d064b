// Options of the kernel command line that steer the EFI stub.
#pragma once

#include <stdint.h>

#include "efi/uefi/types.h"

// "noinitrd": load no initial ramdisk.
extern uint8_t opt_noinitrd;
// "efi=novamap" (or firmware without SetVirtualAddressMap): no runtime virtual map.
extern uint8_t opt_novamap;
// "efi=disable_early_pci_dma": stop PCI bus mastering before leaving boot services.
extern uint8_t opt_disable_pci_dma;

// Applies the options of a UTF-8 command line to the option globals,
// log_threshold and video_request; the line itself is left intact. Fails only
// when the working copy cannot be allocated (the firmware's status).
EFI_STATUS apply_command_line_options(const char* line);
// Splits the word at cursor in place into a name and a value (NULL without
// '='), strips the quotes that enclose them, and returns the start of the
// next word (after its blanks) or the line's end.
char* take_next_argument(char* cursor, char** name, char** value);
// True when one element of the comma-separated list equals item exactly.
bool comma_list_has_item(const char* list, const char* item);
