#pragma once
// Byte escaping: flagged bytes become an escape string and two upper-case hex
// digits.

#include <cstddef>

// A new NUL-terminated copy of length bytes in which each byte whose flag is
// set is replaced by escStr and the byte in hex; *outLength (when given)
// excludes the NUL. Null on allocation failure.
char* Escape_WithString(const char* escStr, const int* bytesToEsc, const void* bufIn,
                        size_t sizeIn, size_t* outLength);
char* Escape_WithChar(char escChar, const int* bytesToEsc, const void* bufIn, size_t sizeIn,
                      size_t* outLength);
