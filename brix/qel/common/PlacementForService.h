#pragma once
// What the agent service's placement methods, and the cluster manager's
// placement of suspended-to-memory VMs after a datastore lock, need of the
// placement module: the placement module implements it and installs it when
// it starts.

#include <cstdint>
#include <set>
#include <string>

namespace Brix {
class PlacementUpdate;

class PlacementForService {
  public:
    // The management server's answer to the published request.
    virtual bool SetPlacementUpdate(const Brix::PlacementUpdate& update) = 0;
    virtual void SetHeartBeat() = 0;
    // The management server gives the published request back.
    virtual void SetFallbackToSpe(const std::string& reason, int32_t publishedRequestId) = 0;

    // Suspended-to-memory VMs: the failover delay of the cluster
    // configuration (seconds); starting it for VMs as failovers due delay
    // seconds after startUs (monotonic); dropping the delay while keeping
    // the records; forgetting the VMs' failover records.
    virtual int32_t StmFailoverDelaySecs() = 0;
    virtual void AddStmVmRecords(const std::set<std::string>& vms, int32_t delaySecs,
                                 int64_t startUs) = 0;
    virtual void ClearStmDelay(const std::set<std::string>& vms) = 0;
    virtual void ForgetStmVms(const std::set<std::string>& vms) = 0;

  protected:
    ~PlacementForService() = default;
};

// The installed placement side; null until the placement module started.
void SetPlacementForService(PlacementForService* placement);
PlacementForService* GetPlacementForService();

}  // namespace Brix
