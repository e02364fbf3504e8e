#pragma once
// The master's failure processing for VMs anywhere in the cluster: while
// enabled it turns the cluster-wide VM state changes into requests on its
// VM operations manager. A protected VM whose power state became unknown,
// or that powered off while protected, uncleanly or by this agent itself
// (however late lumd carried that out), is watched and then placed for
// restart unless a later change cancels it; a VM powered on
// again, no longer to be protected, or whose FT pair runs has its
// placements cancelled; an FT primary that needs a new secondary gets a
// secondary restart.
//
// Changes arrive in batches on the policy queue. "GlobalPolicy" serialises
// the requests on the manager (a VM and its partner's watch together).

#include <string>
#include <vector>

#include "brix/public/VmChanges.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/policies/Policy.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Policies {

class ClusterConfigCache;
namespace VmOperations {
class VmOperationsManager;
}

class GlobalPolicy : public Policy,
                     public Notifications::QueueingListener<Notifications::VmStateChange>,
                     public virtual Quillet::ObjectImpl {
  public:
    // Listens on bus while enabled.
    GlobalPolicy(Brix::WorkQueue* workQueue,
                 VmOperations::VmOperationsManager* vmOpManager,
                 ClusterConfigCache* clusterConfigCache,
                 Notifications::Bus& bus = Notifications::ProcessBus());

    void Print(Quillet::Writer& writer, int indentation) override;
    void Print(Quillet::Writer& writer, int indentation, bool brief);
    void ProcessChanges(const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes);
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes) override {
        ProcessChanges(changes);
    }

  protected:
    ~GlobalPolicy() override;
    bool OnEnable() override;
    bool OnDisable() override;

  private:
    void CancelPlacements(const std::string& vmId);
    void MonitorVm(const std::string& vmId, int64_t seconds);
    void HandlePowerState(const Notifications::VmStateChange& change);
    void HandleFtState(const Notifications::VmStateChange& change);

    Quillet::Ref<VmOperations::VmOperationsManager> _vmOpManager;
    Quillet::Ref<ClusterConfigCache> _clusterConfigCache;
    const Quillet::Ref<Notifications::Bus> _bus;
    Quillet::Ref<KvxMutex> _lock;
};

}  // namespace Brix::Policies
