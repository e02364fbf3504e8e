/*
 * Creates the type system's two module loggers on first use, each in a function-local static that
 * C++ initializes once even when threads race, and writes "OSTIK" lines if their level is enabled.
 */
#include <string>

#include "quillet/system/Logger.h"
#include "ostik/typeSystem/Internal.h"

namespace Ostik::Detail {

Quillet::Service::Logger* GetLogger() {
    static Quillet::Service::Logger* const logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "OSTIK");
        return made;
    }();
    return logger;
}

Quillet::Service::Logger* GetFssLogger() {
    static Quillet::Service::Logger* const logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "OSTIK-FSS");
        return made;
    }();
    return logger;
}

void Log(int level, const std::string& text) {
    Quillet::Service::Logger* logger = GetLogger();
    if (logger->IsEnabled(level)) Quillet::Service::Log(logger, level, text);
}

}  // namespace Ostik::Detail
