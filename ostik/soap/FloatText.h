#pragma once
// Floating-point text of the SOAP encoding. Values are written in the
// shortest form that reads back to the very same value (fixed-point text with
// six decimals loses small values and grows without bound for large ones);
// every xsd:float and xsd:double reader accepts it. Infinities and NaN are
// written INF, -INF and NaN.

#include <cstddef>
#include <string_view>

namespace Ostik::Soap {

// Room for the longest text of either kind.
constexpr size_t kFloatTextSize = 32;

// The text into buffer (not terminated); returns its length.
size_t FormatFloat(float value, char* buffer);
size_t FormatDouble(double value, char* buffer);

// The whole text as one number: an optional sign, decimal digits with an
// optional fraction and exponent, or INF/NaN in any letter case. Nothing
// else, no blanks; a value outside the type's range fails.
bool ParseFloatText(std::string_view text, float& value);
bool ParseDoubleText(std::string_view text, double& value);

}  // namespace Ostik::Soap
