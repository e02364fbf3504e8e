/*
 * Converts float and double values to SOAP text and back through two templates that the four
 * public functions share. Formatting handles NaN and the infinities by hand, because their xsd
 * spellings differ from those of to_chars.
 */
#include "ostik/soap/FloatText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace Ostik::Soap {
namespace {

template <class T>
size_t Format(T value, char* buffer) {
    if (std::isnan(value)) {
        std::memcpy(buffer, "NaN", 3);
        return 3;
    }
    if (std::isinf(value)) {
        if (value < 0) {
            std::memcpy(buffer, "-INF", 4);
            return 4;
        }
        std::memcpy(buffer, "INF", 3);
        return 3;
    }
    // Without a format argument to_chars picks the shortest digits that read back to the same
    // value, so 0.1f gives "0.1".
    auto result = std::to_chars(buffer, buffer + kFloatTextSize, value);
    return static_cast<size_t>(result.ptr - buffer);
}

template <class T>
bool Parse(std::string_view text, T& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // A leading '+' is part of the xsd forms but not of from_chars.
    if (begin != end && *begin == '+') {
        ++begin;
        // Without this check "+-5" would pass, since from_chars accepts the minus itself.
        if (begin != end && (*begin == '+' || *begin == '-')) return false;
    }
    if (begin == end) return false;
    // Parsing into a local leaves the caller's value untouched when the text is refused.
    T parsed{};
    auto result = std::from_chars(begin, end, parsed, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end) return false;
    value = parsed;
    return true;
}

}  // namespace

size_t FormatFloat(float value, char* buffer) {
    return Format(value, buffer);
}
size_t FormatDouble(double value, char* buffer) {
    return Format(value, buffer);
}
bool ParseFloatText(std::string_view text, float& value) {
    return Parse(text, value);
}
bool ParseDoubleText(std::string_view text, double& value) {
    return Parse(text, value);
}

}  // namespace Ostik::Soap
