#pragma once
// The support library's printf engine.

#include <cstdarg>
#include <cstddef>

// Formats into *outbuf, a buffer of bufSize bytes: at most bufSize - 1 bytes
// and a NUL are stored (nothing at all when bufSize is 0). When *outbuf is
// null the engine allocates the buffer (malloc) and stores it through outbuf
// on success. Returns the length of the complete output without the NUL, even
// when it was cut; -1 on failure (an allocated buffer is then freed and
// *outbuf left as it was).
//
// Departures from the C library: %p prints upper-case hex digits without a
// prefix; a precision on %s never cuts inside a UTF-8 sequence; %ls/%S are
// UTF-32 converted to UTF-8; I64, I32, I, Z and q are length modifiers; D, O
// and U mean ld, lo and lu; any other conversion character (%a, %m, ...)
// prints itself and takes no argument.
int bsd_vsnprintf(char** outbuf, size_t bufSize, const char* format, va_list ap);
