#pragma once
// Helpers shared by the type system's own sources.

#include <string>

namespace Ostik {
class Version;
class Type;
}

namespace Ostik::Detail {

// Log lines of the "OSTIK" logger; level 3 error, 4 warning, 5 info. Goes to
// standard error until the process loggers exist.
void Log(int level, const std::string& text);

// The public version of a pravl version name; an unknown name is a fatal
// start-up error naming the user of the version.
Version* ResolveVersionName(const char* versionName, const std::string& user);

// "Type Mismatch: expected: X, found: Y" with pravl type names.
[[noreturn]] void ThrowTypeNameMismatch(const Type* expected, const Type* found);

// Asks the feature-switch hook captured at start-up; false without one.
bool QueryFeature(const std::string& feature);

// The text with its first character in upper case.
std::string Capitalize(const std::string& text);

}  // namespace Ostik::Detail
