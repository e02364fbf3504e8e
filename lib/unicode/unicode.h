#pragma once
// UTF-8 strings and their conversion from and to other encodings.
//
// Strings are NUL-terminated UTF-8; every string or buffer handed out is newly
// allocated and freed by the caller. Lengths and indexes are signed 64-bit
// and count code points unless they say bytes; a negative length means "to
// the end".

#include <cstdarg>
#include <cstdint>

// 0 to 323 name a row of the encoding table.
using TextEncoding = int32_t;

enum : TextEncoding {
    TEXT_ENCODING_UNKNOWN = -2,
    TEXT_ENCODING_DEFAULT = -1,  // the locale's, resolved on use
    TEXT_ENCODING_UTF8 = 0,
    TEXT_ENCODING_UTF16LE = 1,
    TEXT_ENCODING_UTF16BE = 2,
    TEXT_ENCODING_UTF16 = 3,
    TEXT_ENCODING_UTF32LE = 4,
    TEXT_ENCODING_UTF32BE = 5,
    TEXT_ENCODING_UTF32 = 6,
    TEXT_ENCODING_US_ASCII = 7,
    TEXT_ENCODING_ISO_8859_1 = 8,
    TEXT_ENCODING_WINDOWS_1252 = 35,
    TEXT_ENCODING_LAST = 323,
};

// A new UTF-8 string from lengthInBytes bytes (-1: measured in the encoding)
// in the encoding; null for null input. Input that does not convert stops the
// process.
char* Unicode_AllocWithLength(const void* buffer, int64_t lengthInBytes, TextEncoding encoding);
// The string in another encoding, terminated there; null for null input or
// when it cannot be represented.
void* Unicode_ToEncoding(const char* str, TextEncoding encoding);
// Bytes before the terminator: 16-bit units for the UTF-16 encodings, 32-bit
// units for the UTF-32 ones, bytes otherwise.
int64_t Unicode_LengthInBytes(const void* buffer, TextEncoding encoding);
int64_t Unicode_Utf16Length(const uint16_t* units);
int64_t Unicode_LengthInCodePoints(const char* str);
// Whether the bytes are valid in the encoding; a null buffer is valid.
bool Unicode_IsValidBuffer(const void* buffer, int64_t lengthInBytes, TextEncoding encoding);
// Control bytes, the backslash and 0x7F-0xFF as \xHH.
char* Unicode_EscapeBuffer(const void* buffer, int64_t lengthInBytes, TextEncoding encoding);
char* Unicode_Duplicate(const char* str);

int64_t Unicode_FindSubstrInRange(const char* str, int64_t strStart, int64_t strLength,
                                  const char* strToFind, int64_t strToFindStart,
                                  int64_t strToFindLength);
int64_t Unicode_FindLastSubstrInRange(const char* str, int64_t strStart, int64_t strLength,
                                      const char* strToFind, int64_t strToFindStart,
                                      int64_t strToFindLength);
char* Unicode_Substr(const char* str, int64_t start, int64_t length);
char* Unicode_ReplaceRange(const char* dest, int64_t destStart, int64_t destLength,
                           const char* src, int64_t srcStart, int64_t srcLength);
// -1, 0 or 1 in code-point order.
int Unicode_CompareRange(const char* str1, int64_t str1Start, int64_t str1Length,
                         const char* str2, int64_t str2Start, int64_t str2Length,
                         bool ignoreCase);

char* Unicode_Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Concatenation of first and the strings after it up to a null.
char* Unicode_Join(const char* first, ...);

// Encoding number of a code-set name; TEXT_ENCODING_UNKNOWN when no row has
// the name or its row is unsupported.
TextEncoding UnicodeIANALookup(const char* name);
const char* Unicode_EncodingEnumToName(TextEncoding encoding);
TextEncoding Unicode_GetCurrentEncoding();
TextEncoding Unicode_ResolveEncoding(TextEncoding encoding);
bool Unicode_IsEncodingValid(TextEncoding encoding);
