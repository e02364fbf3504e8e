#pragma once
// What the agent service's placement methods, and the cluster manager's
// placement of suspended-to-memory VMs after a datastore lock, need of the
// placement module; and the links through which one agent's modules reach
// its placement module.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "quillet/system/Object.h"

namespace Brix {
class PlacementUpdate;
}
namespace Brix::Policies {
class PlacementForPolicies;
}

namespace Brix {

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

// One agent's placement sides: the module table makes one and hands it to
// the service object, the cluster manager, the policies and the placement
// module, which installs itself when it starts. Each side is null before
// that (nothing is placed). Threads: any; the sides live as long as the
// process once installed.
class PlacementLinks : public Quillet::ObjectImpl {
  public:
    void Install(PlacementForService* service, Policies::PlacementForPolicies* policies) {
        _service.store(service);
        _policies.store(policies);
    }
    PlacementForService* ForService() const { return _service.load(); }
    Policies::PlacementForPolicies* ForPolicies() const { return _policies.load(); }

  private:
    ~PlacementLinks() override = default;

    std::atomic<PlacementForService*> _service{nullptr};
    std::atomic<Policies::PlacementForPolicies*> _policies{nullptr};
};

}  // namespace Brix
