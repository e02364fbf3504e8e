#pragma once
// The locale's code set, code-set conversion and UTF-8/UTF-16/UTF-32 helpers.
//
// Every conversion returns true or false. On success it hands out a new buffer
// (the caller frees it) followed by four zero bytes, so that it reads as a
// terminated string in UTF-8, UTF-16 and UTF-32 alike, and the length without
// those bytes; on failure the outputs are untouched.

#include <cstddef>
#include <cstdint>

enum : int {
    CODESET_STRICT = 0,
    // Asks the converter to transliterate what the target cannot represent.
    // Input that is invalid in the source code set still fails the conversion.
    CODESET_TRANSLIT = 1,
};

// Decided once from G_FILENAME_ENCODING, G_BROKEN_FILENAMES and the locale.
const char* CodeSet_CurrentName();

bool CodeSet_Convert(const char* codeIn, const char* bufIn, size_t sizeIn, const char* codeOut,
                     int mode, char** bufOut, size_t* sizeOut);
bool CodeSet_LocaleToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
// True when sizeIn bytes convert strictly from code to UTF-8; the size must
// not exceed 0x7FFFFFFF (checked: the process stops).
bool CodeSet_Validate(const char* buf, size_t size, const char* code);

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. A null string is valid.
bool CodeSet_IsValidUtf8(const char* s);
bool CodeSet_IsValidUtf8Buffer(const char* buf, size_t length);

// Length (1 to 4) of the sequence at p, 0 when it is invalid or runs past end.
// Surrogates and the values up to 0x13FFFF that F4 can start pass here.
int CodeSet_DecodeUtf8Char(const char* p, const char* end, uint32_t* codePoint);
// Code points of a NUL-terminated string, -1 when a sequence is invalid.
int64_t CodeSet_CountUtf8CodePoints(const char* s);
// A new zero-terminated array of code points; null input gives null and true.
bool CodeSet_Utf8ToUtf32(const char* utf8, uint32_t** utf32);
// A new UTF-8 string; null input gives null and true; above 0x10FFFF fails.
bool CodeSet_Utf32ToUtf8(const uint32_t* utf32, char** utf8);
