#pragma once
// The transport's process-wide state, shared by its own files.

#include <cstdint>

#include "brix/qel/cluster/MsgLib.h"

namespace Quillet::Service {
class Logger;
}

namespace MsgLib {

// The "Message" logger.
Quillet::Service::Logger* GetLogger();
// The table entry of a type below the limit.
const MsgListener& GetListener(uint32_t type);

}  // namespace MsgLib
