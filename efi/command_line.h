// The kernel command line from the image's load options.
#pragma once

struct EFI_LOADED_IMAGE_PROTOCOL;

// Measures the load options into the TPM and returns their first line as
// NUL-terminated UTF-8 in EfiLoaderData pool memory (at most 1023 bytes, cut
// at a blank outside quotes when longer), or NULL when the pool is exhausted.
char* command_line_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
