#pragma once
// One VM operation table and the work its states ask for. The policies
// move a VM's state through the locked transition operations; the
// pending-work pass (PolicyManager) collects what the states want done and
// hands it to the work operations, which run the resets, IO-statistics
// checks, terminations and reservation requests asynchronously and give
// each result back to the VM's state current when it arrives. A result for
// a state that moved on is dropped. The component-protection manager also
// keeps this host's pending reservation requests and reads the master's
// answers (agent message 29).
//
// Lock: "VmOperationsManager" guards the table, the providers and the
// pending reservation requests; no other module is called while it is
// held, except that reservation requests are queued with the inventory.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/inventory/InventoryOperationProvider.h"
#include "brix/qel/inventory/StatsProvider.h"
#include "brix/qel/inventory/Vm.h"
#include "brix/qel/policies/LocalPolicyInventory.h"
#include "brix/qel/policies/VmReservationResult.h"
#include "brix/qel/policies/vmOperations/ConfigProviders.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/VmOpTable.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

class KvxScheduledSingleCallback;
class MsgConnection;
namespace MsgLib {
class Msg;
}

namespace Brix::Policies::VmOperations {

// What the manager asks of the rest of the agent: the inventory's VM
// operations and statistics, the reservation-request queue, and the
// cluster manager's view of this host. Each manager has its agent's own
// (MakeAgentVmOperations); a test installs one for the whole process.
class VmOperationsAgent {
  public:
    using Done = Inventory::InventoryOperationProvider::Done;
    using Screenshot = Inventory::InventoryOperationProvider::Screenshot;
    using Failed = Inventory::InventoryOperationProvider::Failed;

    // The default answers below read the modules of peers, the agent's, at
    // each call.
    explicit VmOperationsAgent(Brix::AgentPeers& peers);
    virtual ~VmOperationsAgent() = default;
    // The asynchronous operations end in exactly one callback; they may
    // throw when the operation cannot be issued.
    virtual void CreateScreenshotAsync(const std::string& vmId, const Screenshot& onDone,
                                       const Failed& onError) = 0;
    virtual void ResetAsync(const std::string& vmId, const Done& onDone,
                            const Failed& onError) = 0;
    virtual void TerminateAsync(const std::string& vmId, const Done& onDone,
                                const Failed& onError) = 0;
    virtual void QueryStats(const std::string& vmId, const Quillet::System::DateTime& start,
                            const Quillet::System::DateTime& end, int32_t maxSamples,
                            Inventory::StatsProvider::MetricIds* metricIds,
                            const Inventory::StatsProvider::QueryCallback& callback) = 0;
    virtual void QueueVmReservationRequest(Notifications::VmReservationRequest* request) = 0;
    // The entries whose VM the inventory knows and treats as protected.
    virtual void FilterVmsToPlace(const std::map<std::string, int32_t>& in,
                                  std::map<std::string, int32_t>& out) = 0;
    // The inventory's record of a VM; false when it has none.
    virtual bool LookupVm(const std::string& vmId, Quillet::Ref<Inventory::Vm>& out) = 0;
    virtual bool IsIsolated() = 0;
    virtual std::string GetMyHostId() = 0;
    // Whether the path lies on a distributed-storage datastore, and whether
    // the management server marked the VM as in an FT operation; the
    // inventory's answers unless overridden.
    virtual bool IsOnDraloDatastore(const std::string& vmPath);
    virtual bool IsFtMarked(const std::string& vmId);
    // Whether the VM may run on a live host whose VMs the inventory has not
    // learned yet; the inventory's answer unless overridden.
    virtual bool IsVmHostUnknown(const std::string& vmId);
    // Whether connection is this host's connection to the current master.
    virtual bool IsFromCurrentMaster(MsgConnection* connection);

  protected:
    Brix::AgentPeers& Peers() const { return *_peers; }

  private:
    const Quillet::Ref<Brix::AgentPeers> _peers;
};

// The agent's own: the inventory and cluster manager of context's peers,
// read at each call.
std::unique_ptr<VmOperationsAgent> MakeAgentVmOperations(Brix::AgentContext& context);

// The one a test installed, else agent's own.
VmOperationsAgent& GetVmOperationsAgent(VmOperationsAgent& agent);
// Installs agent (null: the agents' own again); returns the previous one.
VmOperationsAgent* SetVmOperationsAgent(VmOperationsAgent* agent);

class VmOperationsManager : public Quillet::ObjectImpl {
  public:
    class VmResetOperation;
    class VmImmediateResetOperation;
    class VmTerminateOperation;
    class RequestVmReservationOperation;

    using StateMap = std::map<std::string, Quillet::Ref<State>>;
    using FailureMap = std::map<std::string, VmHealth::FailureType>;

    // context is the policy manager's, never null: its timers run the
    // IO-statistics reports and its UTC clock dates the statistics asked for,
    // and its peers are the agent's that the manager reads. placement: the
    // agent's links to its placement module, where the pending-work pass
    // sends its placements (null: none, they are dropped). environment: what
    // the manager's states ask of the agent, outliving the manager and its
    // states (null: the agent's own, on context's clock).
    VmOperationsManager(Brix::WorkQueue* workQueue, Quillet::Ref<Brix::AgentContext> context,
                        Quillet::Ref<Brix::PlacementLinks> placement = nullptr,
                        VmOpEnvironment* environment = nullptr);

    VmOpEnvironment& Environment() const { return *_environment; }
    // The agent the manager's operations act on, and the inventory its
    // policies read: the installed test ones, else its context's agent's.
    VmOperationsAgent& Agent() const { return GetVmOperationsAgent(*_ownAgent); }
    LocalPolicyInventory& PolicyInventory() const {
        return GetLocalPolicyInventory(*_ownInventory);
    }

    void SetVmMonitoringConfigProvider(VmMonitoringConfigProvider* provider);
    void SetVmcpConfigProvider(VmcpConfigProvider* provider);

    // Transition operations: false only when the table refused the
    // transition.
    bool Place(const std::string& vmId, PlacementType type);
    bool Cancel(const std::string& vmId, PlacementType type);
    bool Monitor(const std::string& vmId, int64_t seconds);
    bool MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                          bool guestKernelCrashed);
    void MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed);
    bool ImmediateReset(const std::string& vmId);
    bool CancelImmediateReset(const std::string& vmId);
    bool MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state);
    void MonitorComponent(ComponentType type, ComponentState state);

    // The pending-work pass over this manager's table (PolicyManager).
    void ProcessPendingWork();

    // Work operations, in the order the pass calls them.
    void CheckIoStats(const FailureMap& vms);
    void StartCheckVmMetrics(const std::string& vmId, const VmHealth::FailureType& reason,
                             uint32_t intervalSec);
    void PerformResets(const FailureMap& vms);
    void PerformVmReservationRequest(const StateMap& vms);
    void PerformTerminations(const StateMap& vms);
    void PerformImmediateResets(const std::vector<std::string>& vms);

    // Component-protection side.
    void HandleClusterStateChange(Brix::ClusterInfo::ClusterState state);
    void ProcessVmReservationResultMsg(MsgConnection* connection, MsgLib::Msg* msg);
    // The master's answer for this host, handed over directly when the
    // master is this host.
    void ProcessVmReservationResult(const VmReservationResult& result);

    void Dump(Quillet::Writer& writer, int indentation);

    // What the pass works on; only under GetLock().
    VmOpTable& GetTable() { return *_vmOpTable; }
    // Null before the placement module started.
    PlacementForPolicies* Placement() const {
        return _placement ? _placement->ForPolicies() : nullptr;
    }
    KvxMutex* GetLock() { return _lock.GetPtr(); }
    // Delay of every rescan after a result, and after a pass that asked for
    // a recheck.
    void ScheduleRescan(int64_t delaySec);
    void ScheduleRescanUs(int64_t delayUs);
    int64_t GetRescanInterval() const { return _rescanInterval; }
    bool IsRescanPending();
    size_t GetPendingReservationCount();

  protected:
    ~VmOperationsManager() override;

  private:
    friend class VmResetOperation;
    friend class VmImmediateResetOperation;
    friend class VmTerminateOperation;
    friend class RequestVmReservationOperation;

    // The VM's current state accepts visitor, under the lock.
    void Deliver(const std::string& vmId, VisitorBase& visitor);
    void OnIoStatsChecked(const std::string& vmId, bool resetNeeded);
    // faultTypeName: the registered type name of a failure's fault, or empty.
    void OnResetDone(const std::string& vmId, bool success, const std::string& faultTypeName);
    void OnImmediateResetDone(const std::string& vmId, bool success);
    void OnTerminateDone(const std::string& vmId, State* state, bool success,
                         const std::string& faultTypeName);
    // Under the lock.
    void OnReservationResult(const std::string& vmId, State* state,
                             VmReservationResult::ResultValue value);

    Quillet::Ref<KvxScheduledSingleCallback> _rescanCallback;
    int64_t _rescanInterval = 3;
    // Before the table, whose states are built with it.
    const std::unique_ptr<VmOpEnvironment> _ownEnvironment;
    VmOpEnvironment* const _environment;
    const std::unique_ptr<VmOperationsAgent> _ownAgent;
    const std::unique_ptr<LocalPolicyInventory> _ownInventory;
    Quillet::Ref<VmOpTable> _vmOpTable;
    Quillet::Ref<Brix::WorkQueue> _workQueue;
    const Quillet::Ref<Brix::AgentContext> _context;
    const Quillet::Ref<Brix::PlacementLinks> _placement;
    Quillet::Ref<KvxMutex> _lock;
    Quillet::Ref<VmMonitoringConfigProvider> _vmMonitoringConfigProvider;
    Quillet::Ref<VmcpConfigProvider> _vmcpConfigProvider;
    std::unordered_map<std::string, Quillet::Ref<RequestVmReservationOperation>>
        _vmcpReservationRequests;
};

}  // namespace Brix::Policies::VmOperations
