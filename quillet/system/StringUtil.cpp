#include "quillet/system/StringUtil.h"

#include <errno.h>

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "lib/misc/base64.h"
#include "lib/misc/random.h"
#include "lib/misc/uuid.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Panic.h"

namespace Quillet {

namespace {

unsigned char Fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// After a strtol-style conversion: only blank, tab, CR and LF may follow, up
// to the real end of the string (a NUL inside it is not an end).
void CheckTrailing(const std::string& s, const char* end) {
    const char* last = s.data() + s.size();
    while (end < last && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (end != last) throw NumberFormatException();
}

template <class T>
T ParseFloating(const std::string& s) {
    try {
        return boost::lexical_cast<T>(s);
    } catch (const boost::bad_lexical_cast&) {
        throw NumberFormatException();
    }
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::atomic<uint32_t> g_opIdState{0};

// Threads that call at the same moment start from different inputs; the
// last store wins.
uint32_t NextOpId() {
    uint32_t previous = g_opIdState.fetch_add(1);
    uint32_t next = static_cast<uint32_t>(Random_Simple(static_cast<int>(previous)));
    g_opIdState.store(next, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return next;
}

}  // namespace

std::string StringToLower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(Fold(c));
    return out;
}

int StrCaseCmp(const std::string& a, const std::string& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int d = Fold(a[i]) - Fold(b[i]);
        if (d != 0) return d;
    }
    return static_cast<int>(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

int StrCaseCmp(const char* a, const std::string& b) {
    for (size_t i = 0;; ++i) {
        if (i == b.size()) return static_cast<unsigned char>(a[i]);
        if (a[i] == '\0') return -1;
        int d = Fold(a[i]) - Fold(b[i]);
        if (d != 0) return d;
    }
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (n > s.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        if (Fold(s[i]) != Fold(prefix[i])) return false;
    }
    return true;
}

std::string TrimWhitespace(const std::string& s) {
    size_t first = 0, last = s.size();
    while (first < last && IsSpace(s[first])) ++first;
    while (last > first && IsSpace(s[last - 1])) --last;
    return s.substr(first, last - first);
}

namespace {
bool HasPrefix(std::string_view s, std::string_view prefix) {
    return prefix.size() <= s.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
    return suffix.size() <= s.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

bool StartsWith(const std::string& s, const std::string& prefix) { return HasPrefix(s, prefix); }

bool StartsWith(const std::string& s, const char* prefix) { return HasPrefix(s, prefix); }

bool EndsWith(const std::string& s, const std::string& suffix) { return HasSuffix(s, suffix); }

bool EndsWith(const std::string& s, const char* suffix) { return HasSuffix(s, suffix); }

bool EndsWith(const char* s, const char* suffix) { return HasSuffix(s, suffix); }

std::string StrCatV(const std::string_view* pieces, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].size();
    std::string out;
    out.reserve(total);
    for (size_t i = 0; i < count; ++i) out.append(pieces[i]);
    return out;
}

size_t Tokenize(const std::string& s, std::vector<std::string>& tokens, const char* delimiters) {
    tokens.clear();
    bool isDelimiter[256] = {};
    for (const char* d = delimiters; *d; ++d) isDelimiter[static_cast<unsigned char>(*d)] = true;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isDelimiter[static_cast<unsigned char>(s[i])]) ++i;
        size_t start = i;
        while (i < s.size() && !isDelimiter[static_cast<unsigned char>(s[i])]) ++i;
        if (i > start) tokens.emplace_back(s, start, i - start);
    }
    return tokens.size();
}

std::string GlobToRegex(const std::string& pattern) {
    std::string out = "^";
    bool escaped = false;
    int depth = 0;
    for (char c : pattern) {
        if (c == '\\' && !escaped) {
            escaped = true;
            continue;
        }
        switch (c) {
            case '*': out += escaped ? "\\*" : ".*"; break;
            case '?': out += escaped ? "\\?" : "."; break;
            case '[': out += escaped ? "\\[" : "["; break;
            case ']': out += escaped ? "\\]" : "]"; break;
            case '{':
                if (escaped) {
                    out += "\\{";
                } else {
                    out += '(';
                    ++depth;
                }
                break;
            case '}':
                if (!escaped && depth > 0) {
                    out += ')';
                    --depth;
                } else {
                    out += '}';
                }
                break;
            case ',': out += (!escaped && depth > 0) ? '|' : ','; break;
            case '\\': out += "\\\\"; break;
            case '$':
            case '%':
            case '(':
            case ')':
            case '+':
            case '.':
            case '@':
            case '^':
            case '|':
                out += '\\';
                out += c;
                break;
            case '/': break;
            default: out += c; break;
        }
        escaped = false;
    }
    out += '$';
    return out;
}

int64_t ParseInt64(const std::string& s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // The magnitude is gathered unsigned so that the smallest value parses
    // and anything beyond the range is refused instead of wrapping.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') throw NumberFormatException();
        unsigned digit = static_cast<unsigned>(c - '0');
        if (magnitude > (limit - digit) / 10) throw NumberRangeException();
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

int32_t ParseInt(const std::string& s) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(s.c_str(), &end, 10);
    if (errno == ERANGE) throw NumberRangeException();
    CheckTrailing(s, end);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw NumberRangeException();
    return static_cast<int32_t>(value);
}

uint32_t ParseUInt(const std::string& s) {
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(s.c_str(), &end, 10);
    if (errno == ERANGE) throw NumberRangeException();
    CheckTrailing(s, end);
    // strtoul negates a leading minus into a large value; a negative number
    // is out of range, not its two's complement.
    size_t first = 0;
    while (first < s.size() && IsSpace(s[first])) ++first;
    if (first < s.size() && s[first] == '-' && value != 0) throw NumberRangeException();
    if (value > std::numeric_limits<uint32_t>::max()) throw NumberRangeException();
    return static_cast<uint32_t>(value);
}

int8_t ParseInt8(const std::string& s) {
    int32_t value = ParseInt(s);
    if (value < -128 || value > 127) throw NumberRangeException();
    return static_cast<int8_t>(value);
}

int16_t ParseInt16(const std::string& s) {
    int32_t value = ParseInt(s);
    if (value < -32768 || value > 32767) throw NumberRangeException();
    return static_cast<int16_t>(value);
}

float ParseFloat(const std::string& s) { return ParseFloating<float>(s); }

double ParseDouble(const std::string& s) { return ParseFloating<double>(s); }

std::string ToHexString(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::string ToHexString(const std::vector<uint8_t>& bytes) {
    return ToHexString(bytes.data(), bytes.size());
}

void HexDecode(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        if (IsSpace(c)) continue;
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            throw NumberFormatException("Invalid hex digit");
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw NumberFormatException("Odd number of hex digits");
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return std::string();
    char* text = nullptr;
    if (!Base64_EasyEncode(bytes.data(), bytes.size(), &text)) throw std::bad_alloc();
    std::unique_ptr<char, FreeDeleter> owned(text);
    return std::string(text);
}

void Base64Decode(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // The decoder reads up to a NUL: one inside the text would hide the rest.
    if (text.find('\0') != std::string::npos) throw Base64FormatException();
    bytes.resize(Base64_DecodedLength(text.c_str(), text.size()));
    size_t length = 0;
    if (!Base64_Decode(text.c_str(), bytes.data(), bytes.size(), &length)) {
        bytes.clear();
        throw Base64FormatException();
    }
    bytes.resize(length);
}

std::string Base64DecodeToString(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw Base64FormatException();
    uint8_t* data = nullptr;
    size_t length = 0;
    if (!Base64_EasyDecode(text.c_str(), &data, &length)) throw Base64FormatException();
    std::unique_ptr<uint8_t, FreeDeleter> owned(data);
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string GenerateOpId() { return FormatString("%1", FormatArg(NextOpId(), "%x")); }

std::string GenerateShortOpId() { return FormatString("%1", FormatArg(NextOpId() & 0xffu, "%x")); }

std::string GenerateUuid() {
    uint8_t id[16];
    if (Random_CryptoBytes(id, sizeof id) != 0) System::Panic("UUID generation failure");
    id[0] = 0x52;
    std::unique_ptr<char, FreeDeleter> packed(UUID_PackText(id));
    char canonical[37];
    if (!packed || !UUID_ToCanonical(packed.get(), canonical, sizeof canonical))
        System::Panic("UUID pack text failure");
    return canonical;
}

}  // namespace Quillet
