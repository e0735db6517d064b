// The byte-string routines the EFI stub uses: the image's own helpers in the
// freestanding image, the C library's in the host test builds.
#pragma once

#if __STDC_HOSTED__
#include <string.h>
#else
#include "lib/string_helpers.h"
#endif
