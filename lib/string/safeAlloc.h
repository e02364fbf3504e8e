#pragma once
// Allocators that stop the process with "Unrecoverable memory allocation
// failure" instead of returning null.

#include <cstddef>

void* Util_SafeMalloc(size_t size);
void* Util_SafeCalloc(size_t count, size_t size);
// Null for a null string.
char* Util_SafeStrdup(const char* string);
// A copy of at most n bytes (up to the first NUL) with a NUL added; null for
// a null string.
char* Util_SafeStrndup(const char* string, size_t n);
