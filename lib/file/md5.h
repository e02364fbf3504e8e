#pragma once
// MD5 (RFC 1321).

#include <cstddef>
#include <cstdint>

struct MD5Context {
    uint32_t buf[4];
    uint64_t bitCount;
    unsigned char in[64];
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const unsigned char* data, size_t length);
// Writes the 16-byte digest and wipes the context.
void MD5Final(unsigned char digest[16], MD5Context* ctx);
