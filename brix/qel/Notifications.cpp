#include "brix/qel/Notifications.h"

namespace Brix::Notifications::Detail {

namespace Level = Quillet::Service::Level;

void LogListenerChange(const char* verb, const std::type_info& type,
                       const std::type_info& listener, size_t count) {
    QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Verbose,
                std::string(verb) + " listener of type %1: %2 (listeners = %3)",
                FormatDemangled(type.name()), FormatDemangled(listener.name()),
                static_cast<uint64_t>(count));
}

void LogListenerFailure(const std::type_info& listener, const std::string& what) {
    QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                "Listener %1 threw exception: %2", FormatDemangled(listener.name()),
                what);
}

}  // namespace Brix::Notifications::Detail
