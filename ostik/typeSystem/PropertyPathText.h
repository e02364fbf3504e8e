#pragma once
// Property-path text: the tokenizer that walks a path element by element and
// the total order of paths.
//
// Grammar: the first element is a name; each further element is "." and a
// name, or "[" and an index (up to the next "]") or a quoted key (double
// quotes, a backslash escapes the next character, "]" right after the closing
// quote). After "]" only the end, "." or "[" may follow, and a path never
// ends in "." or "[". A name's characters are not examined.
//
// Positions are byte offsets of an element's first character: a name's first
// character, an index's first character, a key's opening quote.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Ostik {

// No further element.
inline constexpr size_t kPathEnd = static_cast<size_t>(-1);

// The start of the element after the one at start, or kPathEnd when that one
// is the last. A malformed path raises the InvalidProperty fault naming the
// whole path.
size_t PathNextElement(std::string_view path, size_t start);
// The element's text up to the separator before the next element: a name, or
// an index or key with its closing "]" (a key keeps its quotes).
std::string PathElementText(std::string_view path, size_t start);
// The path up to and including the element at start; the whole path for the
// last element.
std::string PathThrough(std::string_view path, size_t start);

// Three-way comparison: bytes ranked with letters and '_' above every other
// byte, a path sorting directly before its sub-paths; 0 when equal.
int32_t ComparePropertyPaths(std::string_view a, std::string_view b);

// Raises "pravl.query.InvalidProperty" with `name` set to path, through the
// registry; where that fault type is not registered, the InvalidArgument
// fault with the path as its invalid property.
[[noreturn]] void RaiseInvalidProperty(const std::string& path);

}  // namespace Ostik
