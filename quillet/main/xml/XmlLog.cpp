/*
 * Prints a message to standard error behind an "error" or "warning" prefix chosen by level.
 */
#include "quillet/main/xml/XmlLog.h"

#include <cstdio>

namespace Quillet::Xml::Detail {

void LogRoot(LogLevel level, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", level == LogLevel::Error ? "error" : "warning",
                 text.c_str());
}

}  // namespace Quillet::Xml::Detail
