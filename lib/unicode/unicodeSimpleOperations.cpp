// Searching, sub-strings and comparison of UTF-8 strings by code point.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/misc/codeset.h"
#include "lib/string/safeAlloc.h"
#include "lib/unicode/unicode.h"
#include "lib/unicode/unicodeCaseFold.h"
#include "quillet/system/Panic.h"

namespace {

// Byte offsets of every code point of str and of its end; the process stops
// when str is not UTF-8.
std::vector<size_t> CodePointOffsets(const char* str, const char* caller) {
    // Holds one entry more than there are code points. For "a\xC3\xA9" it is 0, 1, 3, so code
    // point i spans offsets[i] to offsets[i + 1].
    std::vector<size_t> offsets;
    const char* end = str + std::strlen(str);
    for (const char* p = str; p < end;) {
        int n = CodeSet_DecodeUtf8Char(p, end, nullptr);
        // A decoded length of 0 marks an invalid sequence; going on would leave p in place and
        // loop forever.
        if (n == 0) Panic("%s: invalid UTF8 string @ %p\n", caller, static_cast<const void*>(str));
        offsets.push_back(static_cast<size_t>(p - str));
        p += n;
    }
    // The end offset lets a range that reaches the end be looked up like any other, and gives an
    // empty string its single entry.
    offsets.push_back(static_cast<size_t>(end - str));
    return offsets;
}

std::vector<uint32_t> CodePoints(const char* str, const char* caller) {
    uint32_t* cps;
    if (!CodeSet_Utf8ToUtf32(str, &cps)) {
        Panic("%s: invalid UTF8 string @ %p\n", caller, static_cast<const void*>(str));
    }
    std::vector<uint32_t> out;
    // The zero that ends the array cannot be mistaken for text, since a NUL-terminated string
    // holds no U+0000.
    for (uint32_t* p = cps; *p; ++p) out.push_back(*p);
    std::free(cps);
    return out;
}

// Clamps [start, start + length) to [0, count]; a negative length runs to the end.
void ClampRange(int64_t count, int64_t* start, int64_t* length) {
    // The start must be settled first because the length is limited by what follows it. Comparing
    // with count - start avoids the sum start + length, which could overflow. With count 5, start
    // 3 and length 50 become 3 and 2.
    if (*start < 0) *start = 0;
    if (*start > count) *start = count;
    if (*length < 0 || *length > count - *start) *length = count - *start;
}

bool MatchAt(const std::vector<uint32_t>& s, int64_t at, const std::vector<uint32_t>& n,
             int64_t nStart, int64_t nLength) {
    // There is no bounds check here: the caller must ensure that nLength elements exist from at
    // and from nStart. Find does so by limiting its start positions.
    for (int64_t k = 0; k < nLength; ++k) {
        if (s[at + k] != n[nStart + k]) return false;
    }
    return true;
}

int64_t Find(const char* caller, bool last, const char* str, int64_t strStart, int64_t strLength,
             const char* needle, int64_t needleStart, int64_t needleLength) {
    // Both strings are decoded up front, so the indexes taken and returned count code points, not
    // bytes.
    std::vector<uint32_t> s = CodePoints(str, caller);
    std::vector<uint32_t> n = CodePoints(needle, caller);
    ClampRange(static_cast<int64_t>(s.size()), &strStart, &strLength);
    ClampRange(static_cast<int64_t>(n.size()), &needleStart, &needleLength);
    if (needleLength > strLength) return -1;
    // An empty needle matches at the clamped start for both directions, even when the last match
    // is asked for.
    if (needleLength == 0) return strStart;
    // The last position where the needle still fits: a range of 5 from 0 with a needle of 2 gives
    // 3. The length check above keeps it from falling below strStart.
    int64_t lastStart = strStart + strLength - needleLength;
    if (last) {
        // The signed index matters when strStart is 0: it has to reach -1 for the loop to end.
        for (int64_t i = lastStart; i >= strStart; --i) {
            if (MatchAt(s, i, n, needleStart, needleLength)) return i;
        }
    } else {
        for (int64_t i = strStart; i <= lastStart; ++i) {
            if (MatchAt(s, i, n, needleStart, needleLength)) return i;
        }
    }
    return -1;
}

std::vector<uint16_t> Utf16Units(const char* str) {
    std::vector<uint16_t> units;
    char* buf = static_cast<char*>(Unicode_ToEncoding(str, TEXT_ENCODING_UTF16LE));
    if (buf == nullptr) return units;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
    // Units are put together byte by byte, so the result does not depend on the byte order of the
    // machine. The terminating zero is stored too, and Unicode_CompareRange relies on it to end
    // its loop.
    for (size_t i = 0;; i += 2) {
        uint16_t u = static_cast<uint16_t>(p[i] | (p[i + 1] << 8));
        units.push_back(u);
        if (u == 0) break;
    }
    std::free(buf);
    return units;
}

uint16_t Fold(uint16_t u) {
    // The high byte picks a block of 256 folded units and the low byte the entry in it; a null
    // block means that its units fold to themselves.
    const uint16_t* block = kUnicodeCaseFold[u >> 8];
    return block ? block[u & 0xFF] : u;
}

uint32_t CodePointAt(const std::vector<uint16_t>& units, size_t i, uint16_t compared) {
    uint16_t u = units[i];
    // A high surrogate followed by a low one is joined into its code point, so D800 DC00 gives
    // 0x10000. Otherwise the unit passed as compared, already folded if requested, is used. When
    // two pairs share the high surrogate, the difference is met at the low one, and comparing
    // those alone gives the same order.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
        return 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
    }
    return compared;
}

}  // namespace

int64_t Unicode_LengthInCodePoints(const char* str) { return CodeSet_CountUtf8CodePoints(str); }

int64_t Unicode_FindSubstrInRange(const char* str, int64_t strStart, int64_t strLength,
                                  const char* strToFind, int64_t strToFindStart,
                                  int64_t strToFindLength) {
    return Find("Unicode_FindSubstrInRange", false, str, strStart, strLength, strToFind,
                strToFindStart, strToFindLength);
}

int64_t Unicode_FindLastSubstrInRange(const char* str, int64_t strStart, int64_t strLength,
                                      const char* strToFind, int64_t strToFindStart,
                                      int64_t strToFindLength) {
    return Find("Unicode_FindLastSubstrInRange", true, str, strStart, strLength, strToFind,
                strToFindStart, strToFindLength);
}

char* Unicode_Substr(const char* str, int64_t start, int64_t length) {
    std::vector<size_t> offsets = CodePointOffsets(str, "Unicode_Substr");
    int64_t count = static_cast<int64_t>(offsets.size()) - 1;
    // Clamping keeps both start and start + length within the offsets, whose last index is count.
    ClampRange(count, &start, &length);
    size_t from = offsets[start];
    // The difference of two offsets is a byte length. For offsets 0, 1, 3, 6, 7, 9, start 1 and
    // length 2 copy bytes 1 to 5.
    return Util_SafeStrndup(str + from, offsets[start + length] - from);
}

char* Unicode_ReplaceRange(const char* dest, int64_t destStart, int64_t destLength,
                           const char* src, int64_t srcStart, int64_t srcLength) {
    char* before = Unicode_Substr(dest, 0, destStart);
    char* middle = Unicode_Substr(src, srcStart, srcLength);
    // A negative length replaces through to the end, so nothing follows. It needs its own case,
    // since adding it to destStart would give a wrong position.
    char* after = destLength < 0 ? Util_SafeStrdup("")
                                 : Unicode_Substr(dest, destStart + destLength, -1);
    // Unicode_Join copies the pieces into a new string, so all three can be freed afterwards.
    char* out = Unicode_Join(before, middle, after, static_cast<const char*>(nullptr));
    std::free(before);
    std::free(middle);
    std::free(after);
    return out;
}

int Unicode_CompareRange(const char* str1, int64_t str1Start, int64_t str1Length,
                         const char* str2, int64_t str2Start, int64_t str2Length,
                         bool ignoreCase) {
    // Null means that the whole string is wanted and can be read in place without a copy; freeing
    // null later does nothing.
    char* sub1 = (str1Start == 0 && str1Length == -1) ? nullptr
                                                      : Unicode_Substr(str1, str1Start, str1Length);
    char* sub2 = (str2Start == 0 && str2Length == -1) ? nullptr
                                                      : Unicode_Substr(str2, str2Start, str2Length);
    std::vector<uint16_t> a = Utf16Units(sub1 ? sub1 : str1);
    std::vector<uint16_t> b = Utf16Units(sub2 ? sub2 : str2);
    std::free(sub1);
    std::free(sub2);
    // An empty string still yields its terminating zero, so an empty vector means that there was
    // no string at all. That case gives -1 whichever side it is on.
    if (a.empty() || b.empty()) return -1;
    // The loop needs no bound because both vectors end in zero: equal zeros return 0, and a zero
    // against another unit returns through the comparison. This relies on folding mapping zero,
    // and no other unit, to zero.
    for (size_t i = 0;; ++i) {
        uint16_t u1 = ignoreCase ? Fold(a[i]) : a[i];
        uint16_t u2 = ignoreCase ? Fold(b[i]) : b[i];
        if (u1 == u2) {
            if (u1 == 0) return 0;
            continue;
        }
        // Comparing whole code points here puts U+FFFD before U+10000, where the bare units FFFD
        // and D800 would give the opposite.
        uint32_t c1 = CodePointAt(a, i, u1);
        uint32_t c2 = CodePointAt(b, i, u2);
        return c1 < c2 ? -1 : 1;
    }
}
