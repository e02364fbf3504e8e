#pragma once
// The named loggers of the policies, children of the root logger, made on
// first use and kept for the life of the process.

namespace Quillet::Service {
class Logger;
}

namespace Brix::Policies {

Quillet::Service::Logger* GetPolicyLogger();  // "Policy"

}  // namespace Brix::Policies
