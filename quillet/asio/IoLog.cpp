/*
 * Makes each of two module loggers on the first request and returns the stored pointer afterwards;
 * a separate once flag per logger keeps concurrent first callers from making it twice.
 */
#include "quillet/asio/IoLog.h"

#include <mutex>

namespace Quillet::System {

namespace {
Service::Logger* ioLogger = nullptr;
Service::Logger* connectionLogger = nullptr;
std::once_flag ioOnce, connectionOnce;
}  // namespace

Service::Logger* GetIoLogger() {
    std::call_once(
        ioOnce, [] { Service::MakeModuleLogger(ioLogger, "IO", Service::Level::Quiet); });
    return ioLogger;
}

Service::Logger* GetIoConnectionLogger() {
    std::call_once(connectionOnce,
                   [] { Service::MakeModuleLogger(connectionLogger, "IO.Connection"); });
    return connectionLogger;
}

}  // namespace Quillet::System
