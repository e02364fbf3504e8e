#pragma once
// Bounded formats and copies, formats into new strings, small string utilities.
//
// Formats use the support library's printf engine (lib/string/bsd_vsnprintf.h).
// Functions that "stop the process" call Panic on misuse instead of returning.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define QEL_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

// Length of the output when it fits in size - 1 bytes; otherwise -1 with the
// buffer cut at a UTF-8 character boundary and NUL-terminated (size 0: -1).
int Str_Vsnprintf(char* str, size_t size, const char* format, va_list ap);
int Str_Snprintf(char* str, size_t size, const char* format, ...) QEL_PRINTF_LIKE(3, 4);
// As Str_Snprintf, but output that does not fit stops the process.
int Str_Sprintf(char* str, size_t size, const char* format, ...) QEL_PRINTF_LIKE(3, 4);

// Newly allocated (malloc) output, its length stored when length is non-null;
// null on failure with *length untouched.
char* Str_Vasprintf(size_t* length, const char* format, va_list ap);
char* Str_Asprintf(size_t* length, const char* format, ...) QEL_PRINTF_LIKE(2, 3);
// As Str_Vasprintf / Str_Asprintf, but failure stops the process.
char* Str_SafeVasprintf(size_t* length, const char* format, va_list ap);
char* Str_SafeAsprintf(size_t* length, const char* format, ...) QEL_PRINTF_LIKE(2, 3);

// Copies / appends, stopping the process when the result and its NUL would
// not fit in maxSize bytes.
char* Str_Strcpy(char* dst, const char* src, size_t maxSize);
char* Str_Strcat(char* dst, const char* src, size_t maxSize);
// Appends at most n bytes of src, as strncat.
char* Str_Strncat(char* dst, size_t maxSize, const char* src, size_t n);

// Offset of the first NUL within the first maxLen bytes, else maxLen.
size_t Str_Strlen(const char* src, size_t maxLen);
// First occurrence of sub lying wholly within the first n bytes of src and
// before its NUL; src itself for an empty sub; null when none.
char* Str_Strnstr(const char* src, const char* sub, size_t n);
// Convert ASCII letters in place; other bytes are left alone.
char* Str_ToLower(char* string);
char* Str_ToUpper(char* string);

// The largest cut point not above len that does not split a UTF-8 sequence.
size_t Str_Utf8Boundary(const char* buf, size_t len);

// Skips delimiters from *index; null at the end of str, otherwise a new copy
// of the following run of non-delimiters, *index left on the byte ending it.
char* StrUtil_GetNextToken(size_t* index, const char* str, const char* delimiters);
// Reads a base-10 number at *str as strtoul does. False, with nothing changed,
// when no digit was read or the value does not fit in 32 bits.
bool StrUtil_ReadUint32(uint32_t* out, const char** str);
