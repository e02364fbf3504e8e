#pragma once
// Log sites of the XML layer, kept in one place so that they reach the
// process loggers through one call.

#include <string>

namespace Quillet::Xml::Detail {

enum class LogLevel { Error = 3, Warning = 4 };

// Writes one line on the root logger.
void LogRoot(LogLevel level, const std::string& text);

}  // namespace Quillet::Xml::Detail
