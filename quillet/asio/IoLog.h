#pragma once
// The stream layer's module loggers: "IO" carries the verbose trace and is
// made at level quiet, so the trace shows only when someone raises it;
// "IO.Connection" carries warnings and errors at the default level.

#include "quillet/system/Logger.h"

namespace Quillet::System {

Service::Logger* GetIoLogger();
Service::Logger* GetIoConnectionLogger();

}  // namespace Quillet::System
