#include "xz/heap.h"

uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_next;
int32_t heap_live_count;

void* heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t bump = heap_next != 0 ? heap_next : heap_start;
  uintptr_t block = (bump + 7) & ~uintptr_t{7};
  uintptr_t next = block + static_cast<uint32_t>(size);
  if (block < bump || next < block) {
    // Wrapped around the address space: refuse this and every later request
    // until the heap rewinds, as for any request that reaches heap_end.
    heap_next = ~uintptr_t{0};
    return nullptr;
  }
  // Stored even when the request is refused, so later requests fail too.
  heap_next = next;
  if (heap_end != 0 && next >= heap_end) return nullptr;
  heap_live_count += 1;
  return reinterpret_cast<void*>(block);
}

void heap_free(void*) {
  heap_live_count -= 1;
  if (heap_live_count == 0) heap_next = heap_start;
}
