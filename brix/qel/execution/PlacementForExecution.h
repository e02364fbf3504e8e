#pragma once
// What failover execution needs of the placement manager, and no more: the
// placement side implements it, the execution side is given it at start-up.

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace Brix::Execution {

class PlacementForExecution {
public:
    // Marks the VM's record as being executed on the host; false when the VM
    // was removed or will be placed again.
    virtual bool UpdatePendingExecution(const std::string& vmId, const std::string& hostId) = 0;
    // Whether the VM's running attempt is still the one the host was given:
    // only then may the host be sent its command again.
    virtual bool IsExecutingOn(const std::string& vmId, const std::string& hostId) = 0;
    // failed: VM id -> fault type name.
    virtual void HandleFailedPlacement(int32_t placementType, const std::string& hostId,
                                       const std::map<std::string, std::string>& failed,
                                       const std::string& opId) = 0;
    // The host says its failovers started these VMs: the running attempt
    // of each that the host carries out has ended.
    virtual void HandleStartedVms(const std::string& hostId, const std::set<std::string>& started,
                                  const std::string& opId) = 0;
    // Whether the VM may be restarted here, and at which priority (the
    // larger, the sooner); priority is left as it is for other types.
    virtual void GetVmRestartSettings(int32_t placementType, const std::string& vmId,
                                      bool& enabled, int32_t& priority) = 0;

protected:
    ~PlacementForExecution() = default;
};

}  // namespace Brix::Execution
