#pragma once
// Byte-string utilities. Strings hold UTF-8; every case rule here is ASCII.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quillet {

std::string StringToLower(const std::string& s);
// The difference of the first folded bytes that differ; when one is a prefix
// of the other, the difference of the lengths.
int StrCaseCmp(const std::string& a, const std::string& b);
// When b ends first, a's next byte (0 when both end together); when a ends
// first, -1.
int StrCaseCmp(const char* a, const std::string& b);
bool StartsWithNoCase(const std::string& s, const char* prefix);

// Without leading and trailing bytes for which isspace holds.
std::string TrimWhitespace(const std::string& s);
bool StartsWith(const std::string& s, const std::string& prefix);
bool StartsWith(const std::string& s, const char* prefix);
bool EndsWith(const std::string& s, const std::string& suffix);
bool EndsWith(const std::string& s, const char* suffix);
bool EndsWith(const char* s, const char* suffix);

// Two to six pieces joined with one allocation.
std::string StrCatV(const std::string_view* pieces, size_t count);
template <class... Pieces>
    requires(sizeof...(Pieces) >= 2 && sizeof...(Pieces) <= 6)
std::string StrCat(const Pieces&... pieces) {
    const std::string_view views[] = {std::string_view(pieces)...};
    return StrCatV(views, sizeof...(Pieces));
}

// Clears tokens and appends every maximal run of non-delimiter bytes; returns
// their number. Empty tokens never occur.
size_t Tokenize(const std::string& s, std::vector<std::string>& tokens,
                const char* delimiters = " \r\n\t\f");

// A wildcard pattern ('*', '?', classes, {a,b} alternatives, backslash
// escapes) as an anchored regular expression; '/' is dropped.
std::string GlobToRegex(const std::string& pattern);

// Decimal integers. Trailing bytes other than blank, tab, CR and LF throw
// NumberFormatException; a value outside the result type throws
// NumberRangeException. ParseInt64 takes an optional sign and digits only.
int64_t ParseInt64(const std::string& s);
int32_t ParseInt(const std::string& s);
uint32_t ParseUInt(const std::string& s);
int8_t ParseInt8(const std::string& s);
int16_t ParseInt16(const std::string& s);
float ParseFloat(const std::string& s);
double ParseDouble(const std::string& s);

// Two lower-case hexadecimal digits per byte.
std::string ToHexString(const uint8_t* data, size_t length);
std::string ToHexString(const std::vector<uint8_t>& bytes);
// White space is skipped anywhere; throws NumberFormatException "Invalid hex
// digit" or "Odd number of hex digits", keeping the bytes decoded before.
void HexDecode(const std::string& text, std::vector<uint8_t>& bytes);

std::string Base64Encode(const std::vector<uint8_t>& bytes);
// Throws Base64FormatException, leaving bytes empty.
void Base64Decode(const std::string& text, std::vector<uint8_t>& bytes);
std::string Base64DecodeToString(const std::string& text);

// The next value of the process-wide operation-id sequence, in lower-case
// hexadecimal ("%x"); the first values are 1, 41a7 and 10d63af1.
std::string GenerateOpId();
// Advances the same sequence; only its low 8 bits.
std::string GenerateShortOpId();
// A random UUID in the canonical 8-4-4-4-12 form; its first byte is 0x52, so
// every UUID of the system begins with "52".
std::string GenerateUuid();

}  // namespace Quillet
