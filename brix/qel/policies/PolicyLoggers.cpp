#include "brix/qel/policies/PolicyLoggers.h"

#include "quillet/system/Logger.h"

namespace Brix::Policies {

Quillet::Service::Logger* GetPolicyLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Policy");
        return made;
    }();
    return logger;
}

}  // namespace Brix::Policies
