#include "brix/qel/common/QelServiceLogger.h"

#include "quillet/system/Logger.h"
#include "quillet/system/Ref.h"

Quillet::Service::Logger* QelServiceLogger() {
    static auto* logger = [] {
        auto* made = new Quillet::Ref<Quillet::Service::Logger>;  // kept until the process ends
        Quillet::Service::CreateLogger(*made, Quillet::Service::GetDefaultLogger(), "QEL");
        return made;
    }();
    return logger->GetPtr();
}
