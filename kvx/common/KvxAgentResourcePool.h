#pragma once
// Sizing the agent's own resource pool in the host's system resource tree:
// when the pool's memory limit is below what the agent needs, the limits on
// the way down to it are widened and each changed node is written back
// through the caller's update function.

#include <cstdint>
#include <functional>
#include <string>

#include "ostik/typeSystem/FrameworkFaults.h"

namespace Zund::Host {
class SystemResourceInfo;
}

// Fills out with a new SystemError fault carrying reason; the caller throws.
void MakeSystemError(Ostik::Fault::SystemError::Exception& out, const std::string& reason);

const std::string& KvxSystemPoolPath();  // "host/zund/Orvane"
const std::string& KvxAgentPoolPath();   // the system pool path and "/zeb"

// Throws Ostik::Fault::SystemError::Exception naming the step that failed;
// nodes updated before a failure stay updated.
void ConfigureAgentResourcePool(Zund::Host::SystemResourceInfo* root, int64_t requiredLimit,
                                const std::function<void(Zund::Host::SystemResourceInfo*)>& update);
