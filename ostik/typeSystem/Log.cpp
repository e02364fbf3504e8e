#include <cstdio>
#include <string>

#include "ostik/typeSystem/Internal.h"

namespace Ostik::Detail {

// The one place the type system writes log lines; to be pointed at the
// "OSTIK" child of the default logger.
void Log(int level, const std::string& text) {
    static const char* const kLevels[] = {"none", "panic", "panic", "error", "warning",
                                          "info", "verbose", "trivia"};
    const char* name = level >= 0 && level < 8 ? kLevels[level] : "?";
    std::fprintf(stderr, "[OSTIK %s] %s\n", name, text.c_str());
}

}  // namespace Ostik::Detail
