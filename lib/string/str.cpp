/*
 * Puts bounds around C string work, with two ways to report trouble: the plain formatters return
 * -1 or null, the stricter ones and the copies end the process. All formatting ends in
 * bsd_vsnprintf, either into the caller's buffer through Str_Vsnprintf or into a new one through
 * Str_Vasprintf, and the variadic forms just wrap these two. When output is cut, Str_Utf8Boundary
 * picks the place for the NUL. Nothing is kept between calls; the tokenizer's position lives in
 * the caller's index.
 */
#include "lib/string/str.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/string/bsd_vsnprintf.h"
#include "lib/string/safeAlloc.h"
#include "quillet/system/Panic.h"

namespace {

// line is the place of the failed check in this file, not of the caller that passed too small a
// buffer.
[[noreturn]] void BufferTooSmall(int line) {
    Panic("%s:%d Buffer too small\n", Quillet::System::ModulePath(__FILE__).c_str(),
          line);
}

}  // namespace

int Str_Vsnprintf(char* str, size_t size, const char* format, va_list ap) {
    // A null buffer would switch the engine to allocating; with size 0
    // nothing is stored anyway.
    char none = '\0';
    char* buf = size == 0 ? &none : str;
    int n = bsd_vsnprintf(&buf, size, format, ap);
    if (n >= 0 && static_cast<size_t>(n) < size) return n;
    if (size == 0) return -1;
    if (n < 0) {
        str[0] = '\0';
    } else {
        // The engine may have stored part of a character: with size 6, the text a, é, € leaves 5
        // bytes, the last two from €, and the NUL goes to offset 3.
        str[Str_Utf8Boundary(str, size - 1)] = '\0';
    }
    return -1;
}

int Str_Snprintf(char* str, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = Str_Vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

int Str_Sprintf(char* str, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = Str_Vsnprintf(str, size, format, ap);
    va_end(ap);
    if (n < 0) BufferTooSmall(__LINE__);
    return n;
}

char* Str_Vasprintf(size_t* length, const char* format, va_list ap) {
    char* buf = nullptr;
    // A null buf selects the allocating mode, where the size of 0 is no limit; the caller must
    // free the result.
    int n = bsd_vsnprintf(&buf, 0, format, ap);
    if (n < 0) return nullptr;
    if (length) *length = static_cast<size_t>(n);
    return buf;
}

char* Str_Asprintf(size_t* length, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* s = Str_Vasprintf(length, format, ap);
    va_end(ap);
    return s;
}

char* Str_SafeVasprintf(size_t* length, const char* format, va_list ap) {
    char* s = Str_Vasprintf(length, format, ap);
    QEL_VERIFY(s != nullptr);
    return s;
}

char* Str_SafeAsprintf(size_t* length, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* s = Str_Vasprintf(length, format, ap);
    va_end(ap);
    QEL_VERIFY(s != nullptr);
    return s;
}

char* Str_Strcpy(char* dst, const char* src, size_t maxSize) {
    size_t len = std::strlen(src);
    if (len >= maxSize) BufferTooSmall(__LINE__);
    return static_cast<char*>(std::memcpy(dst, src, len + 1));
}

char* Str_Strcat(char* dst, const char* src, size_t maxSize) {
    // Bounded, so that a destination without a NUL in its size is caught
    // rather than read beyond.
    size_t dstLen = Str_Strlen(dst, maxSize);
    size_t srcLen = std::strlen(src);
    // Subtracting cannot wrap once dstLen is known to be below maxSize, while a sum could. With
    // maxSize 8 and dstLen 5, 2 more bytes fit and 3 stop the process.
    if (dstLen >= maxSize || srcLen >= maxSize - dstLen) BufferTooSmall(__LINE__);
    std::memcpy(dst + dstLen, src, srcLen + 1);
    return dst;
}

char* Str_Strncat(char* dst, size_t maxSize, const char* src, size_t n) {
    size_t dstLen = Str_Strlen(dst, maxSize);
    size_t srcLen = Str_Strlen(src, n);
    if (dstLen >= maxSize || srcLen >= maxSize - dstLen) BufferTooSmall(__LINE__);
    std::memcpy(dst + dstLen, src, srcLen);
    dst[dstLen + srcLen] = '\0';
    return dst;
}

size_t Str_Strlen(const char* src, size_t maxLen) {
    const void* nul = std::memchr(src, '\0', maxLen);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - src) : maxLen;
}

char* Str_Strnstr(const char* src, const char* sub, size_t n) {
    size_t subLen = std::strlen(sub);
    if (subLen == 0) return const_cast<char*>(src);
    size_t len = Str_Strlen(src, n);
    void* hit = memmem(src, len, sub, subLen);
    return static_cast<char*>(hit);
}

char* Str_ToLower(char* string) {
    for (char* p = string; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return string;
}

char* Str_ToUpper(char* string) {
    for (char* p = string; *p; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return string;
}

size_t Str_Utf8Boundary(const char* buf, size_t len) {
    if (len == 0) return 0;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buf);
    size_t p = len - 1;
    while (p > 0 && (b[p] & 0xC0) == 0x80) --p;
    unsigned char lead = b[p];
    if (lead < 0x80) return len;
    size_t have = len - p;
    size_t need = (lead & 0xE0) == 0xC0   ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
    // need is 0 for a byte that can start no sequence; have is at least 1, so such a tail is
    // dropped.
    return need == have ? len : p;
}

char* StrUtil_GetNextToken(size_t* index, const char* str, const char* delimiters) {
    size_t i = *index;
    while (str[i] != '\0' && std::strchr(delimiters, str[i]) != nullptr) ++i;
    *index = i;
    if (str[i] == '\0') return nullptr;
    // At least 1, since str[i] is no delimiter, so a token is never empty.
    size_t len = std::strcspn(str + i, delimiters);
    *index = i + len;
    return Util_SafeStrndup(str + i, len);
}

bool StrUtil_ReadUint32(uint32_t* out, const char** str) {
    int saved = errno;
    // strtoul tells overflow from a real ULONG_MAX only through errno, so it is cleared first; the
    // caller's value is put back on both outcomes.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(*str, &end, 10);
    // Where unsigned long has 64 bits, 4294967296 sets no errno and only the comparison rejects
    // it.
    bool ok = end != *str && errno == 0 && v <= UINT32_MAX;
    errno = saved;
    if (!ok) return false;
    *out = static_cast<uint32_t>(v);
    *str = end;
    return true;
}
