// Allocating UTF-8 strings from other encodings and back.

#include <cstdlib>
#include <cstring>

#include "lib/misc/codeset.h"
#include "lib/misc/escape.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"
#include "lib/unicode/unicode.h"
#include "lib/unicode/unicodeTable.h"
#include "quillet/system/Panic.h"

namespace {

// Both range tests rely on the enum keeping these numbers adjacent: 1 to 3 here and 4 to 6 for
// IsUtf32. TEXT_ENCODING_DEFAULT is -1 and matches neither, so callers resolve it first.
bool IsUtf16(TextEncoding e) { return e >= TEXT_ENCODING_UTF16LE && e <= TEXT_ENCODING_UTF16; }
bool IsUtf32(TextEncoding e) { return e >= TEXT_ENCODING_UTF32LE && e <= TEXT_ENCODING_UTF32; }

bool IsAscii(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    }
    return true;
}

}  // namespace

int64_t Unicode_LengthInBytes(const void* buffer, TextEncoding encoding) {
    encoding = Unicode_ResolveEncoding(encoding);
    if (IsUtf16(encoding)) {
        // A zero unit looks the same in either byte order, so one loop serves the little-endian
        // and big-endian forms. The buffer has to end with a whole zero unit: "hi" in UTF-16 needs
        // 6 bytes and yields 4.
        const uint16_t* p = static_cast<const uint16_t*>(buffer);
        int64_t n = 0;
        while (p[n]) ++n;
        return n * 2;
    }
    if (IsUtf32(encoding)) {
        const uint32_t* p = static_cast<const uint32_t*>(buffer);
        int64_t n = 0;
        while (p[n]) ++n;
        return n * 4;
    }
    return static_cast<int64_t>(std::strlen(static_cast<const char*>(buffer)));
}

int64_t Unicode_Utf16Length(const uint16_t* units) {
    int64_t n = 0;
    while (units[n]) ++n;
    return n;
}

char* Unicode_EscapeBuffer(const void* buffer, int64_t lengthInBytes, TextEncoding encoding) {
    // Built once, on the first call. A nonzero entry marks a byte to escape, which leaves 0x20 to
    // 0x7E without the backslash as readable text.
    static const struct Flags {
        int f[256];
        Flags() : f() {
            for (int c = 0; c < 256; ++c) f[c] = (c < 0x20 || c == '\\' || c >= 0x7F);
        }
    } kFlags;
    if (lengthInBytes < 0) lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
    return Escape_WithString("\\x", kFlags.f, buffer, static_cast<size_t>(lengthInBytes), nullptr);
}

char* Unicode_AllocWithLength(const void* buffer, int64_t lengthInBytes, TextEncoding encoding) {
    if (buffer == nullptr) return nullptr;
    encoding = Unicode_ResolveEncoding(encoding);
    // Here -1 alone asks for measuring; another length has to be zero or more, as it is cast to
    // size_t below.
    if (lengthInBytes == -1) lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
    char* out;
    size_t outLen;
    if (!CodeSet_Convert(UnicodeIconvName(encoding), static_cast<const char*>(buffer),
                         static_cast<size_t>(lengthInBytes), "UTF-8", CODESET_TRANSLIT, &out,
                         &outLen)) {
        // Escaping keeps control and non-ASCII bytes of the bad input readable in the message. The
        // fallback text covers an escape that yields null.
        char* escaped = Unicode_EscapeBuffer(buffer, lengthInBytes, encoding);
        Panic("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
              "Unicode_AllocWithLength", escaped ? escaped : "(couldn't escape bytes)",
              Unicode_EncodingEnumToName(encoding));
    }
    return out;
}

void* Unicode_ToEncoding(const char* str, TextEncoding encoding) {
    if (str == nullptr) return nullptr;
    encoding = Unicode_ResolveEncoding(encoding);
    size_t len = std::strlen(str);
    char* out;
    size_t outLen;
    switch (encoding) {
    case TEXT_ENCODING_UTF16LE:
        // A failed conversion stops the process here, whereas the default branch reports it as
        // null.
        if (!CodeSet_Utf8ToUtf16le(str, len, &out, &outLen)) QEL_NOT_IMPLEMENTED();
        return out;
    case TEXT_ENCODING_US_ASCII:
        // ASCII text has the same bytes in UTF-8, so a check and a copy replace the conversion.
        return IsAscii(str, len) ? Util_SafeStrdup(str) : nullptr;
    case TEXT_ENCODING_UTF8:
        return Util_SafeStrdup(str);
    default:
        // Strict mode makes a character missing from the target encoding fail the call, which
        // turns into the null result.
        if (!CodeSet_Convert("UTF-8", str, len, UnicodeIconvName(encoding), CODESET_STRICT, &out,
                             &outLen)) {
            return nullptr;
        }
        return out;
    }
}

bool Unicode_IsValidBuffer(const void* buffer, int64_t lengthInBytes, TextEncoding encoding) {
    if (buffer == nullptr) return true;
    encoding = Unicode_ResolveEncoding(encoding);
    const char* p = static_cast<const char*>(buffer);
    switch (encoding) {
    case TEXT_ENCODING_UTF8:
        // Without a length the string is checked up to its NUL; with one, exactly that many bytes
        // are checked, so a NUL does not shorten the range.
        return lengthInBytes < 0 ? CodeSet_IsValidUtf8(p)
                                 : CodeSet_IsValidUtf8Buffer(p, static_cast<size_t>(lengthInBytes));
    case TEXT_ENCODING_US_ASCII:
        return IsAscii(p, lengthInBytes < 0 ? std::strlen(p) : static_cast<size_t>(lengthInBytes));
    default:
        // Measuring goes by the encoding's unit size, because strlen would stop at the zero bytes
        // of wide text.
        if (lengthInBytes < 0) lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
        return CodeSet_Validate(p, static_cast<size_t>(lengthInBytes), UnicodeIconvName(encoding));
    }
}

char* Unicode_Duplicate(const char* str) { return Util_SafeStrdup(str); }

char* Unicode_Format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* out = Str_Vasprintf(nullptr, format, ap);
    va_end(ap);
    return out;
}

char* Unicode_Join(const char* first, ...) {
    if (first == nullptr) return nullptr;
    // Two passes: the first adds up the lengths, the second copies into one allocation of that
    // size plus the NUL. For "a", "b", "c" the total is 3 and 4 bytes are allocated.
    size_t total = std::strlen(first);
    va_list ap;
    va_start(ap, first);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) {
        total += std::strlen(s);
    }
    va_end(ap);
    char* out = static_cast<char*>(Util_SafeMalloc(total + 1));
    size_t used = std::strlen(first);
    std::memcpy(out, first, used);
    // A va_list cannot be rewound, so it is ended and started again to read the same arguments a
    // second time. Both loops stop at the null pointer, which callers have to pass last.
    va_start(ap, first);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) {
        size_t n = std::strlen(s);
        std::memcpy(out + used, s, n);
        used += n;
    }
    va_end(ap);
    out[used] = '\0';
    return out;
}
