#pragma once
// Conversions between UTF-8 and the current encoding at the system-call edge.

#include <cstddef>

// A new copy of the UTF-8 string in the current encoding; null (errno ERANGE)
// when it cannot be represented there. Null gives null.
char* FileSupport_ToCurrentEncoding(const char* utf8);
// Whether length bytes in the current encoding convert to UTF-8.
bool FileSupport_IsValidInCurrentEncoding(const char* bytes, size_t length);
// A new UTF-8 string of bytes in the current encoding; null when they do not
// convert.
char* FileSupport_FromCurrentEncoding(const char* bytes, size_t length);
