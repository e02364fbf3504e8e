#include "lib/misc/codeset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/dynbuf.h"
#include "quillet/system/Panic.h"

namespace {

std::atomic<const char*> g_currentName{nullptr};

std::string ComputeCurrentName() {
    const char* fileEnc = std::getenv("G_FILENAME_ENCODING");
    if (fileEnc && *fileEnc) {
        std::string first(fileEnc, std::strcspn(fileEnc, ","));
        if (first != "@locale") return first;
    } else if (std::getenv("G_BROKEN_FILENAMES") == nullptr) {
        return "UTF-8";
    }
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) {
        loc = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }
    std::string name = "ANSI_X3.4-1968";
    if (loc != static_cast<locale_t>(0)) {
        const char* cs = ::nl_langinfo_l(CODESET, loc);
        if (cs && *cs) name = cs;
        ::freelocale(loc);
    }
    return name;
}

// Finishes a conversion buffer: four zero bytes, trimmed, handed out.
bool HandOut(DynBuf* b, char** bufOut, size_t* sizeOut) {
    static const char zeros[4] = {0, 0, 0, 0};
    size_t len = b->size;
    if (!DynBuf_Append(b, zeros, sizeof zeros) || !DynBuf_Trim(b)) {
        DynBuf_Destroy(b);
        return false;
    }
    *bufOut = static_cast<char*>(DynBuf_Detach(b));
    *sizeOut = len;
    return true;
}

bool Reserve(DynBuf* b, size_t more) {
    if (b->allocated - b->size >= more) return true;
    return DynBuf_Enlarge(b, b->size + more);
}

void PutUtf8(char* out, uint32_t c, size_t* n) {
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    if (c < 0x80) {
        o[0] = static_cast<unsigned char>(c);
        *n = 1;
    } else if (c < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        *n = 2;
    } else if (c < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        *n = 3;
    } else {
        o[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        o[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        o[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        *n = 4;
    }
}

// Byte classes of the validating automaton.
enum : uint8_t { C_ASCII, C_80, C_90, C_A0, C_BAD, C_C2, C_E0, C_E1, C_ED, C_F0, C_F1, C_F4 };
// States: accept, reject, 1/2/3 continuation bytes due in 80-BF, and the four
// lead bytes whose next byte has a narrower range.
enum : uint8_t { S_OK, S_REJ, S_N1, S_N2, S_N3, S_E0, S_ED, S_F0, S_F4 };

constexpr uint8_t ByteClass(unsigned b) {
    return b < 0x80   ? C_ASCII
           : b < 0x90 ? C_80
           : b < 0xA0 ? C_90
           : b < 0xC0 ? C_A0
           : b < 0xC2 ? C_BAD
           : b < 0xE0 ? C_C2
           : b == 0xE0 ? C_E0
           : b == 0xED ? C_ED
           : b < 0xF0 ? C_E1
           : b == 0xF0 ? C_F0
           : b < 0xF4 ? C_F1
           : b == 0xF4 ? C_F4
                       : C_BAD;
}

struct ClassTable {
    uint8_t c[256];
    constexpr ClassTable() : c() {
        for (unsigned i = 0; i < 256; ++i) c[i] = ByteClass(i);
    }
};
constexpr ClassTable kClasses;

constexpr uint8_t R = S_REJ;
constexpr uint8_t kStep[9][12] = {
    //  ASCII  80    90    A0    BAD   C2    E0    E1    ED    F0    F1    F4
    {S_OK, R, R, R, R, S_N1, S_E0, S_N2, S_ED, S_F0, S_N3, S_F4},  // S_OK
    {R, R, R, R, R, R, R, R, R, R, R, R},                          // S_REJ
    {R, S_OK, S_OK, S_OK, R, R, R, R, R, R, R, R},                 // S_N1
    {R, S_N1, S_N1, S_N1, R, R, R, R, R, R, R, R},                 // S_N2
    {R, S_N2, S_N2, S_N2, R, R, R, R, R, R, R, R},                 // S_N3
    {R, R, R, S_N1, R, R, R, R, R, R, R, R},                       // S_E0
    {R, S_N1, S_N1, R, R, R, R, R, R, R, R, R},                    // S_ED
    {R, R, S_N2, S_N2, R, R, R, R, R, R, R, R},                    // S_F0
    {R, S_N2, R, R, R, R, R, R, R, R, R, R},                       // S_F4
};

}  // namespace

const char* CodeSet_CurrentName() {
    const char* name = g_currentName.load(std::memory_order_acquire);
    if (name) return name;
    std::string computed = ComputeCurrentName();
    char* mine = ::strdup(computed.c_str());
    if (!mine) Panic("Unrecoverable memory allocation failure\n");
    const char* expected = nullptr;
    if (g_currentName.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        return mine;
    }
    std::free(mine);
    return expected;
}

bool CodeSet_Convert(const char* codeIn, const char* bufIn, size_t sizeIn, const char* codeOut,
                     int mode, char** bufOut, size_t* sizeOut) {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    if (mode == CODESET_TRANSLIT) {
        std::string translit = std::string(codeOut) + "//TRANSLIT";
        cd = ::iconv_open(translit.c_str(), codeIn);
    }
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = ::iconv_open(codeOut, codeIn);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;

    DynBuf b;
    DynBuf_Init(&b);
    char* in = const_cast<char*>(bufIn);
    size_t inLeft = sizeIn;
    bool ok = false;
    for (;;) {
        if (!DynBuf_Enlarge(&b, b.size + 4)) break;
        char* outStart = b.data + b.size;
        char* out = outStart;
        size_t outLeft = b.allocated - b.size;
        size_t rc = ::iconv(cd, inLeft ? &in : nullptr, inLeft ? &inLeft : nullptr, &out, &outLeft);
        int err = errno;
        b.size += static_cast<size_t>(out - outStart);
        if (rc != static_cast<size_t>(-1)) {
            if (inLeft == 0) {
                ok = true;
                break;
            }
            if (out != outStart) continue;
            break;  // no output and no error: the converter is stuck
        }
        if (err == E2BIG) continue;
        // EILSEQ and EINVAL: the input is not valid in the source code set.
        // Even a transliterating conversion reports that rather than handing
        // out a silently shortened text.
        break;
    }
    // A stateful target (ISO-2022 and the like) returns to its initial shift
    // state at the end.
    while (ok) {
        if (!Reserve(&b, 16)) {
            ok = false;
            break;
        }
        char* outStart = b.data + b.size;
        char* out = outStart;
        size_t outLeft = b.allocated - b.size;
        size_t rc = ::iconv(cd, nullptr, nullptr, &out, &outLeft);
        int err = errno;
        b.size += static_cast<size_t>(out - outStart);
        if (rc != static_cast<size_t>(-1)) break;
        if (err != E2BIG) ok = false;
        if (!DynBuf_Enlarge(&b, b.size + 16)) ok = false;
    }
    if (::iconv_close(cd) != 0) ok = false;
    if (!ok) {
        DynBuf_Destroy(&b);
        return false;
    }
    return HandOut(&b, bufOut, sizeOut);
}

bool CodeSet_LocaleToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
    return CodeSet_Convert(CodeSet_CurrentName(), bufIn, sizeIn, "UTF-8", CODESET_STRICT, bufOut,
                           sizeOut);
}

bool CodeSet_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
    if (sizeIn % 2 != 0) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bufIn);
    size_t units = sizeIn / 2;
    DynBuf b;
    DynBuf_Init(&b);
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = p[2 * i] | (p[2 * i + 1] << 8);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units) goto fail;
            uint32_t low = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (low < 0xDC00 || low > 0xDFFF) goto fail;
            c = 0x10000 + (c - 0xD800) * 0x400 + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            goto fail;
        }
        if (b.allocated - b.size < 4 && !DynBuf_Enlarge(&b, b.size + 4)) goto fail;
        size_t n;
        PutUtf8(b.data + b.size, c, &n);
        b.size += n;
    }
    return HandOut(&b, bufOut, sizeOut);
fail:
    DynBuf_Destroy(&b);
    return false;
}

bool CodeSet_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
    const char* p = bufIn;
    const char* end = bufIn + sizeIn;
    DynBuf b;
    DynBuf_Init(&b);
    while (p < end) {
        uint32_t c;
        int len = CodeSet_DecodeUtf8Char(p, end, &c);
        if (len == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            DynBuf_Destroy(&b);
            return false;
        }
        p += len;
        unsigned char units[4];
        size_t n;
        if (c < 0x10000) {
            units[0] = static_cast<unsigned char>(c);
            units[1] = static_cast<unsigned char>(c >> 8);
            n = 2;
        } else {
            uint32_t high = 0xD800 + ((c - 0x10000) >> 10);
            uint32_t low = 0xDC00 + (c & 0x3FF);
            units[0] = static_cast<unsigned char>(high);
            units[1] = static_cast<unsigned char>(high >> 8);
            units[2] = static_cast<unsigned char>(low);
            units[3] = static_cast<unsigned char>(low >> 8);
            n = 4;
        }
        if (!DynBuf_Append(&b, units, n)) {
            DynBuf_Destroy(&b);
            return false;
        }
    }
    return HandOut(&b, bufOut, sizeOut);
}

bool CodeSet_Validate(const char* buf, size_t size, const char* code) {
    QEL_VERIFY(size <= 0x7FFFFFFF);
    if (size == 0) return true;
    char* out;
    size_t outLen;
    if (!CodeSet_Convert(code, buf, size, "UTF-8", CODESET_STRICT, &out, &outLen)) return false;
    std::free(out);
    return true;
}

bool CodeSet_IsValidUtf8Buffer(const char* buf, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
    uint8_t state = S_OK;
    for (size_t i = 0; i < length && state != S_REJ; ++i) {
        state = kStep[state][kClasses.c[p[i]]];
    }
    return state == S_OK;
}

bool CodeSet_IsValidUtf8(const char* s) {
    if (s == nullptr) return true;
    return CodeSet_IsValidUtf8Buffer(s, std::strlen(s));
}

int CodeSet_DecodeUtf8Char(const char* pos, const char* end, uint32_t* codePoint) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pos);
    const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
    if (p >= e) return 0;
    uint32_t c = p[0];
    int len;
    if (c < 0x80) {
        len = 1;
    } else if (c < 0xC2 || c > 0xF4) {
        return 0;
    } else {
        len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (e - p < len) return 0;
        c &= (len == 2) ? 0x1F : (len == 3) ? 0x0F : 0x07;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return 0;
            c = (c << 6) | (p[i] & 0x3F);
        }
        if ((len == 3 && c < 0x800) || (len == 4 && c < 0x10000)) return 0;
    }
    if (codePoint) *codePoint = c;
    return len;
}

int64_t CodeSet_CountUtf8CodePoints(const char* s) {
    const char* end = s + std::strlen(s);
    int64_t n = 0;
    while (s < end) {
        int len = CodeSet_DecodeUtf8Char(s, end, nullptr);
        if (len == 0) return -1;
        s += len;
        ++n;
    }
    return n;
}

bool CodeSet_Utf8ToUtf32(const char* utf8, uint32_t** utf32) {
    if (utf8 == nullptr) {
        *utf32 = nullptr;
        return true;
    }
    size_t len = std::strlen(utf8);
    const char* end = utf8 + len;
    uint32_t* out = static_cast<uint32_t*>(std::malloc((len + 1) * sizeof(uint32_t)));
    if (!out) Panic("Unrecoverable memory allocation failure\n");
    size_t n = 0;
    for (const char* p = utf8; p < end;) {
        int step = CodeSet_DecodeUtf8Char(p, end, &out[n]);
        if (step == 0) {
            std::free(out);
            *utf32 = nullptr;
            return false;
        }
        p += step;
        ++n;
    }
    out[n] = 0;
    *utf32 = out;
    return true;
}

bool CodeSet_Utf32ToUtf8(const uint32_t* utf32, char** utf8) {
    if (utf32 == nullptr) {
        *utf8 = nullptr;
        return true;
    }
    size_t count = 0;
    while (utf32[count]) ++count;
    char* out = static_cast<char*>(std::malloc(count * 4 + 1));
    if (!out) Panic("Unrecoverable memory allocation failure\n");
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        if (utf32[i] > 0x10FFFF) {
            std::free(out);
            *utf8 = nullptr;
            return false;
        }
        size_t n;
        PutUtf8(out + used, utf32[i], &n);
        used += n;
    }
    out[used] = '\0';
    *utf8 = out;
    return true;
}
