#pragma once
// Helpers shared by the type system's own sources.

#include <string>

namespace Ostik {
class Version;
class Type;
}

namespace Quillet::Service {
class Logger;
}

namespace Ostik::Detail {

// The type system's loggers, children of the default logger: "OSTIK", and
// "OSTIK-FSS" for version negotiation.
Quillet::Service::Logger* GetLogger();
Quillet::Service::Logger* GetFssLogger();

// A line of the "OSTIK" logger; level 3 error, 4 warning, 5 info.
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
