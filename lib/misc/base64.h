#pragma once
// Base64 with the standard alphabet and "=" padding.
//
// base64.cpp depends on the C and C++ standard libraries only, so that a
// program which links nothing else of the agent can compile it directly.

#include <cstddef>
#include <cstdint>

// Encodes srcLength bytes as NUL-terminated text into dst (capacity dstMax).
// False (and *dstLength 0) when dstMax is 0, srcLength is one of the two
// largest size values, or the text and its NUL do not fit.
bool Base64_Encode(const uint8_t* src, size_t srcLength, char* dst, size_t dstMax,
                   size_t* dstLength);

// Decodes NUL-terminated text into dst (capacity dstMax). White space is
// skipped and "=" ends the data; after it only further "=" and white space may
// follow. False on any other byte or when dst would overflow.
bool Base64_Decode(const char* src, uint8_t* dst, size_t dstMax, size_t* dstLength);

// Size of the encoded text of srcLength bytes, its NUL included.
size_t Base64_EncodedLength(const uint8_t* src, size_t srcLength);
// Bytes that srcLength characters of text decode to, less one for each of the
// last two characters that is "=".
size_t Base64_DecodedLength(const char* src, size_t srcLength);

// Allocating forms (malloc; the caller frees). On failure nothing stays
// allocated, the outputs are null (and 0) and the result is false.
bool Base64_EasyEncode(const uint8_t* src, size_t srcLength, char** target);
bool Base64_EasyDecode(const char* src, uint8_t** target, size_t* targetLength);
