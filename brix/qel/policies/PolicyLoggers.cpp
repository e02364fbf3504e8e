/*
 * Makes the policies' two named loggers and formats the lines of their state dumps.
 */
#include "brix/qel/policies/PolicyLoggers.h"

#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Brix::Policies {

Quillet::Service::Logger* GetPolicyLogger() {
    // A function's static is initialized once even when threads race for the first call, so all
    // callers share one logger.
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Policy");
        return made;
    }();
    return logger;
}

Quillet::Service::Logger* GetVmcpLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Vmcp");
        return made;
    }();
    return logger;
}

void WriteDumpLine(Quillet::Writer& writer, int indentation, const std::string& name,
                   const std::string& value) {
    // The indentation must not be negative, as the cast would make it a huge length.
    std::string line(static_cast<size_t>(indentation), ' ');
    line += name + " = " + value + "\n";
    writer.Write(line.data(), static_cast<int32_t>(line.size()));
}

}  // namespace Brix::Policies
