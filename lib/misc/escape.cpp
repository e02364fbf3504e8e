#include "lib/misc/escape.h"

#include <cstring>

#include "lib/misc/dynbuf.h"

char* Escape_WithString(const char* escStr, const int* bytesToEsc, const void* bufIn,
                        size_t sizeIn, size_t* outLength) {
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* in = static_cast<const unsigned char*>(bufIn);
    size_t escLen = std::strlen(escStr);
    DynBuf b;
    DynBuf_Init(&b);
    size_t runStart = 0;
    for (size_t i = 0; i < sizeIn; ++i) {
        unsigned char c = in[i];
        if (!bytesToEsc[c]) continue;
        char hex[2] = {kHex[c >> 4], kHex[c & 0xF]};
        if (!DynBuf_Append(&b, in + runStart, i - runStart) || !DynBuf_Append(&b, escStr, escLen) ||
            !DynBuf_Append(&b, hex, 2)) {
            DynBuf_Destroy(&b);
            return nullptr;
        }
        runStart = i + 1;
    }
    if (!DynBuf_Append(&b, in + runStart, sizeIn - runStart) || !DynBuf_Append(&b, "", 1) ||
        !DynBuf_Trim(&b)) {
        DynBuf_Destroy(&b);
        return nullptr;
    }
    if (outLength) *outLength = b.size - 1;
    return static_cast<char*>(DynBuf_Detach(&b));
}

char* Escape_WithChar(char escChar, const int* bytesToEsc, const void* bufIn, size_t sizeIn,
                      size_t* outLength) {
    char escStr[2] = {escChar, '\0'};
    return Escape_WithString(escStr, bytesToEsc, bufIn, sizeIn, outLength);
}
