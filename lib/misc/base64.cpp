#include "lib/misc/base64.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes beyond the 64 values.
constexpr int8_t kInvalid = -1;
constexpr int8_t kSpace = -2;
constexpr int8_t kEnd = -3;

struct DecodeTable {
    int8_t value[256];
    constexpr DecodeTable() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = kInvalid;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
        const char spaces[] = "\t\n\v\f\r ";
        for (int i = 0; spaces[i] != '\0'; ++i)
            value[static_cast<unsigned char>(spaces[i])] = kSpace;
        value[static_cast<unsigned char>('=')] = kEnd;
        value[0] = kEnd;
    }
};

constexpr DecodeTable kDecode;

}  // namespace

bool Base64_Encode(const uint8_t* src, size_t srcLength, char* dst, size_t dstMax,
                   size_t* dstLength) {
    if (dstLength) *dstLength = 0;
    if (dstMax == 0 || srcLength >= SIZE_MAX - 1) return false;
    size_t groups = srcLength / 3 + (srcLength % 3 != 0);
    if (groups > (dstMax - 1) / 4) return false;

    char* out = dst;
    size_t i = 0;
    for (; i + 3 <= srcLength; i += 3) {
        uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    size_t rest = srcLength - i;
    if (rest > 0) {
        uint32_t v = uint32_t{src[i]} << 16;
        if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
    if (dstLength) *dstLength = static_cast<size_t>(out - dst);
    return true;
}

bool Base64_Decode(const char* src, uint8_t* dst, size_t dstMax, size_t* dstLength) {
    *dstLength = 0;
    uint32_t bits = 0;
    int pending = 0;
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    for (;; ++p) {
        int8_t cls = kDecode.value[*p];
        if (cls == kSpace) continue;
        if (cls == kInvalid) return false;
        if (cls == kEnd) break;
        if (n >= dstMax) return false;
        bits = (bits << 6) | static_cast<uint32_t>(cls);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            dst[n++] = static_cast<uint8_t>(bits >> pending);
        }
    }
    // Padding ends the data; anything but more padding or white space after
    // it means the text is not what its writer meant, so it is refused.
    if (*p == '=') {
        for (++p; *p != '\0'; ++p) {
            if (*p != '=' && kDecode.value[*p] != kSpace) return false;
        }
    }
    *dstLength = n;
    return true;
}

size_t Base64_EncodedLength(const uint8_t* /*src*/, size_t srcLength) {
    return ((srcLength + 2) / 3) * 4 + 1;
}

size_t Base64_DecodedLength(const char* src, size_t srcLength) {
    size_t size = (srcLength / 4) * 3;
    if (size >= 3) {
        if (src[srcLength - 1] == '=') --size;
        if (src[srcLength - 2] == '=') --size;
    }
    return size;
}

bool Base64_EasyEncode(const uint8_t* src, size_t srcLength, char** target) {
    *target = nullptr;
    if (srcLength >= SIZE_MAX - 1 || srcLength / 3 >= SIZE_MAX / 4 - 1) return false;
    size_t size = Base64_EncodedLength(src, srcLength);
    char* buf = static_cast<char*>(std::malloc(size));
    if (buf == nullptr) return false;
    if (!Base64_Encode(src, srcLength, buf, size, nullptr)) {
        std::free(buf);
        return false;
    }
    *target = buf;
    return true;
}

bool Base64_EasyDecode(const char* src, uint8_t** target, size_t* targetLength) {
    *target = nullptr;
    *targetLength = 0;
    size_t size = Base64_DecodedLength(src, std::strlen(src));
    // malloc(0) may give null; one spare byte keeps an empty result distinct
    // from a failed allocation.
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(size + 1));
    if (buf == nullptr) return false;
    size_t n = 0;
    if (!Base64_Decode(src, buf, size, &n)) {
        std::free(buf);
        return false;
    }
    *target = buf;
    *targetLength = n;
    return true;
}
