// The image's freestanding memory and string routines, with the ISO C meanings
// (strnlen as in POSIX). They use byte accesses only, no global data and no
// calls through the address table, so they work at any point of the boot, with
// the MMU and caches on or off.
#pragma once

#include <stddef.h>

// The image exports the routines under their ISO names, which libfdt and the
// compiler call. The host tests define STRING_HELPERS_HOST_NAMES to build the
// same source under prefixed names that cannot displace the host's libc.
#ifdef STRING_HELPERS_HOST_NAMES
#define STRING_HELPER_NAME(name) tarnu_##name
#else
#define STRING_HELPER_NAME(name) name
#endif

#if defined(__arm__)
static_assert(sizeof(size_t) == 4, "sizes and lengths are 32-bit in the image");
#endif

extern "C" {
void* STRING_HELPER_NAME(memcpy)(void* destination, const void* source, size_t count);
void* STRING_HELPER_NAME(memmove)(void* destination, const void* source, size_t count);
size_t STRING_HELPER_NAME(strlen)(const char* string);
size_t STRING_HELPER_NAME(strnlen)(const char* string, size_t maximum);
int STRING_HELPER_NAME(memcmp)(const void* a, const void* b, size_t count);
int STRING_HELPER_NAME(strcmp)(const char* a, const char* b);
void* STRING_HELPER_NAME(memchr)(const void* block, int c, size_t count);
char* STRING_HELPER_NAME(strrchr)(const char* string, int c);
void* STRING_HELPER_NAME(memset)(void* block, int c, size_t count);
}
