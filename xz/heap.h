// The decompression heap: a bump allocator over [heap_start, heap_end) that
// rewinds when its last live allocation is freed. The boot core's unpacking
// driver sets the bounds before it calls the decoder; host programs point
// them at a static 64 KiB array.
#pragma once

#include <stdint.h>

// Zero-initialised words in BSS. heap_end 0 means no limit; heap_next 0 means
// nothing was allocated yet.
extern uintptr_t heap_start;
extern uintptr_t heap_end;
extern uintptr_t heap_next;
extern int32_t heap_live_count;

#if defined(__arm__)
static_assert(sizeof(uintptr_t) == 4, "heap words are 32-bit in the image");
#endif

// A block of size bytes aligned to 8, or null for a negative size or when the
// block would reach heap_end.
void* heap_alloc(int32_t size);
// Gives one allocation back; the block itself is not examined.
void heap_free(void* block);
