#pragma once
// The named loggers of the policies, children of the root logger, made on
// first use and kept for the life of the process, and the one line form of
// their state dumps.

#include <string>

namespace Quillet {
class Writer;
}
namespace Quillet::Service {
class Logger;
}

namespace Brix::Policies {

Quillet::Service::Logger* GetPolicyLogger();  // "Policy"
Quillet::Service::Logger* GetVmcpLogger();    // "Vmcp"

// "%1%2 = %3\n": indentation blanks, name, value.
void WriteDumpLine(Quillet::Writer& writer, int indentation, const std::string& name,
                   const std::string& value);

}  // namespace Brix::Policies
