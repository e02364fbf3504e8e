#pragma once
// The root of the policy module, one per agent: it owns the policy work
// queue "PolicyManager" (one thread; after every batch of work it runs the
// pending-work pass of its three VM operations managers), the cluster
// configuration cache, the policies and the managers; it switches the
// policies as the cluster state changes, routes the master's reservation
// results (agent message 29) to the component-protection manager and
// writes its part of the state dump.
//
// Threads: cluster-state and dump notifications arrive on their
// publisher's thread, message 29 on the transport's; all policy work runs
// on the queue. "PolicyManager" guards only the dump.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/common/QelModuleRow.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Brix::Policies {

class ClusterConfigCache;
class GlobalPolicy;
namespace VmOperations {
class VmOperationsManager;
}

class PolicyManager
    : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
      public Notifications::NotificationHandler<Notifications::DumpStateChange>,
      public virtual Quillet::ObjectImpl {
  public:
    // One policy of the manager: held through its object, switched through
    // its Policy base.
    struct OwnedPolicy {
        Quillet::Ref<Quillet::Object> object;
        Policy* policy = nullptr;

        template <class T>
        void Set(T* held) {
            object = held;
            policy = held;
        }
    };

    // The module start: makes the manager, keeps it until the process ends
    // and initialises it (Initialize installs it into context's peers, where
    // other modules reach it) on context's clock, its placements going to
    // placement, the agent's links to the placement module (null: none); an
    // exception from Initialize passes on.
    static bool Init(Quillet::Ref<AgentContext> context,
                     Quillet::Ref<PlacementLinks> placement = nullptr);
    // The module singleton, the last Init's; null before Init. Code with a
    // context reaches its own agent's through the context's peers.
    static PolicyManager* GetInstance();

    // The manager of context's agent (std::invalid_argument without one).
    // vmOpEnvironment: what the three VM operation managers' states ask of
    // the agent, outliving them (null: the agent's own, on context's clock,
    // one for the three, so its settings are read once per agent).
    explicit PolicyManager(Quillet::Ref<AgentContext> context,
                           Quillet::Ref<PlacementLinks> placement = nullptr,
                           VmOperations::VmOpEnvironment* vmOpEnvironment = nullptr);
    // Installs the manager into its context's peers once it is set up.
    void Initialize();

    void Handle(const Notifications::Notification<Notifications::ClusterStateChange>*
                    notification) override;
    void Handle(
        const Notifications::Notification<Notifications::DumpStateChange>* notification) override;
    // False for a value outside the five cluster states.
    bool HandleClusterState(uint32_t state);
    void Dump(Quillet::Writer& writer);

    Brix::WorkQueue* GetWorkQueue() const { return _workQueue.GetPtr(); }
    ClusterConfigCache* GetClusterConfigCache() const { return _clusterConfigCache.GetPtr(); }
    VmOperations::VmOperationsManager* GetGlobalVmOpManager() const;
    VmOperations::VmOperationsManager* GetLocalVmOpManager() const;
    VmOperations::VmOperationsManager* GetVmcpVmOpManager() const;

    OwnedPolicy& LocalIsolationPolicy() { return _localIsolationPolicy; }
    OwnedPolicy& LocalVmMonitoringPolicy() { return _localVmMonitoringPolicy; }
    OwnedPolicy& LocalVmcpPolicy() { return _localVmcpPolicy; }
    OwnedPolicy& GlobalFailurePolicy() { return _globalPolicy; }

  protected:
    ~PolicyManager() override;

  private:
    // The local policies in their switching order.
    std::vector<OwnedPolicy*> LocalPolicies();
    void RunPendingWork();

    const Quillet::Ref<AgentContext> _context;
    const Quillet::Ref<PlacementLinks> _placement;
    const std::unique_ptr<VmOperations::VmOpEnvironment> _ownVmOpEnvironment;
    VmOperations::VmOpEnvironment* const _vmOpEnvironment;
    Quillet::Ref<Brix::WorkQueue> _workQueue;
    // What the queue's hook runs: the queue may outlive this manager (timers
    // and policies hold it), so the destructor empties it first.
    std::shared_ptr<std::atomic<PolicyManager*>> _hookTarget;
    OwnedPolicy _localIsolationPolicy;
    OwnedPolicy _localVmMonitoringPolicy;
    OwnedPolicy _localVmcpPolicy;
    OwnedPolicy _globalPolicy;
    Quillet::Ref<VmOperations::VmOperationsManager> _globalVmOpManager;
    Quillet::Ref<VmOperations::VmOperationsManager> _localVmOpManager;
    Quillet::Ref<VmOperations::VmOperationsManager> _vmcpVmOpManager;
    Quillet::Ref<ClusterConfigCache> _clusterConfigCache;
    Quillet::Ref<KvxMutex> _lock;
};

// The agent's module row "policies", after the execution row.
std::vector<QelModuleRow> PolicyModuleRows(Quillet::Ref<AgentContext> context,
                                           Quillet::Ref<PlacementLinks> placement = nullptr);

}  // namespace Brix::Policies
