#pragma once
// The master's book of VMs to be started elsewhere: keeps a record per VM,
// reevaluates on a timer and on events which are due, hands them to the
// placement service as requests, and takes the engines' answers back.
//
// Locks: the request lock guards the records, the configuration lock the
// settings and the cluster configuration; the request lock is taken first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/execution/PlacementForExecution.h"
#include "brix/qel/inventory/Vm.h"
#include "brix/qel/placement/PlacementService.h"
#include "brix/qel/placement/PlacementSettings.h"
#include "brix/qel/placement/RecordRepository.h"
#include "brix/qel/placement/RetryRules.h"
#include "brix/qel/policies/PlacementForPolicies.h"
#include "ostik/typeSystem/Values.h"

namespace Brix::Inventory {
class InventoryManager;
}

namespace Brix::Placement {

class PlacementDataSource;

class PlacementManager : public PlacementSink,
                         public EngineSwitch,
                         public Execution::PlacementForExecution,
                         public Policies::PlacementForPolicies {
  public:
    using Execute = std::function<void(const PlacementResult&)>;
    // A cluster event: its type id and its integer arguments in the order
    // they are posted. Without this hook PostClusterEventToManager takes it.
    using ClusterEventArgs = std::vector<std::pair<std::string, int32_t>>;
    using PostEvent =
        std::function<void(const std::string& typeId, const ClusterEventArgs& args)>;
    // A recommended reservation (VM, host, type name); the reservation
    // manager keeps it for the requesting host.
    using ProcessReservation =
        std::function<void(const std::string& vm, const std::string& host, const std::string& type)>;

    struct Deps {
        std::function<void(int64_t delayUs, std::function<void()>)> scheduleTimer;
        Execute executeRecommendations;
        RecordRepository::Clock monotonicClock;
        std::function<std::string()> myHostId;  // this host's id in the cluster
        std::string localHostName;              // the inventory's name for this host
        // Null in tests that need no inventory: the storage handlers then do
        // nothing and failed VMs count as on ordinary storage.
        Inventory::InventoryManager* inventory = nullptr;
        PostEvent postEvent;
        // The VM state changes that go back to the inventory: unprotect
        // requests of aborted failovers and the cleared suspend-to-memory
        // marks of given-up VMs. Unset: nothing is queued.
        std::function<void(const std::vector<Quillet::Ref<Notifications::VmStateChange>>&)>
            queueVmChanges;
        // The agent's event manager, read at each HA event (unset or null:
        // the events are logged and dropped).
        std::function<EventManager*()> events;
        // An automatic state dump of the agent (unset: none).
        std::function<void(uint32_t reason)> requestDump;
    };

    // The agent's cluster event: an extended "info" event with the integer
    // arguments and no host, through events, the agent's event manager.
    static void PostClusterEventToManager(const std::string& typeId, const ClusterEventArgs& args,
                                          EventManager* events);

    explicit PlacementManager(Deps deps);

    // The module start: the logger, the agent's manager with its data
    // source, placement service and both engines, and the listeners, made
    // once per context's peers, into which it installs the manager (a later
    // Init for the same peers only installs it in placement again). Its
    // clocks are the context's (std::invalid_argument without one); it
    // installs itself in placement, the agent's links to it (null: none).
    static bool Init(Quillet::Ref<Brix::AgentContext> context,
                     Quillet::Ref<Brix::PlacementLinks> placement = nullptr);
    // The last Init's manager; null before Init. Code with a context
    // reaches its own agent's through the context's peers.
    static PlacementManager* GetInstance();

    void SetPlacementService(PlacementService& service) { _service = &service; }
    void SetDataSource(PlacementDataSource& source) { _dataSource = &source; }
    // Where recommendations go to be carried out; set when the execution
    // side is connected.
    void SetExecuteRecommendations(Execute execute);
    // The VMs whose command a host that has just left the cluster may still
    // carry out (it was told of its leaving on the connection the command
    // went on, and stands by the command until it reads that); set when the
    // execution side is connected. Unset: none.
    using HeldByRemoved = std::function<std::set<std::string>(const std::string& hostId)>;
    void SetHeldByRemovedHost(HeldByRemoved held);
    // Every VM held for a host that left the cluster, by VM: that host and
    // when its hold ends (monotonic microseconds). A VM to be placed waits
    // for that; one this master keeps being placed on that host waits for
    // the execution time-out as it is. Set with HeldByRemoved; unset: none.
    using RemovedHolds =
        std::function<std::map<std::string, std::pair<std::string, int64_t>>()>;
    void SetRemovedHolds(RemovedHolds holds);
    // A reservation placement that no host could take.
    struct FailedReservationInfo {
        std::string vm;
        uint32_t type = 0;
        bool invalidRequest = false;    // the request itself was refused
        bool resourcesUnknown = false;  // some host's resources cannot be seen
        // For an FT VM, its and its partner's inventory records; else null.
        Quillet::Ref<Inventory::Vm> record, partner;
    };
    using FailedReservation = std::function<void(const FailedReservationInfo&)>;
    void SetReservationHooks(ProcessReservation granted, FailedReservation failed) {
        _processReservation = std::move(granted);
        _failedReservation = std::move(failed);
    }
    EntrySettings& GetEntrySettings() { return _entrySettings; }
    RetrySettings& GetRetrySettings() { return _retrySettings; }

    // The timers from the configuration file.
    void ReadSettings();
    // 3 master, 1 startup/election, anything else slave.
    void SetClusterState(uint32_t state);
    void AddVmsToPlace(const std::map<std::string, uint32_t>& vms);
    // Records the VMs as due `delaySeconds` after `nowUs`.
    void AddVmsWithDelay(const std::map<std::string, uint32_t>& vms, int32_t delaySeconds);
    void AddVmsWithDelayAt(const std::map<std::string, uint32_t>& vms, int32_t delaySeconds,
                           int64_t nowUs);
    void ResetNextAttemptTimes(const std::set<std::string>& vms);
    // Drops each listed VM's record whose type is the listed one; the count.
    uint32_t RemoveVmsOfType(const std::vector<std::pair<std::string, uint32_t>>& vms);
    void GetVmsBeingPlaced(RecordRepository::ExecutionMap& out);
    bool ClearExecutionHistory(const std::string& id);

    void ReevaluateAllVms(bool fromTimer);
    // held: VMs left being placed on a failed host (HeldByRemoved).
    void ReevaluateOnHostChanges(bool capacityMayHaveIncreased,
                                 bool draloAccessibilityChanged,
                                 const std::set<std::string>& failedHosts,
                                 const std::set<std::string>& held = {});
    void ReevaluateOnHostChanges(
        const std::vector<Quillet::Ref<Notifications::HostStateChange>>& changes);
    void HandleFailedPlacement(uint32_t type, const std::string& host,
                               const std::map<std::string, std::string>& faults,
                               const RetryVmSets& sets);
    // The VMs that the inventory found inaccessible; logged until the event
    // manager takes them.
    // hosts: the host each VM failed on, where the engine named one.
    void PostNotPlacedEvents(const std::map<std::string, PlacementFault>& events,
                             const std::map<std::string, std::string>& hosts = {});

    // The notification handlers.
    // config is a Brix::ConfigInfoEx, or null.
    void ApplyClusterConfig(const Quillet::Ref<Ostik::Any>& config, const HovaOptions& options);
    void HandleCompatListChange();
    void HandleDsStateChanges(const std::vector<Quillet::Ref<Notifications::DsStateChange>>& changes);
    void Dump(Quillet::Writer& out);

    HovaOptions GetHovaOptions();
    Quillet::Ref<Ostik::Any> GetClusterConfig();

    // PlacementForExecution
    bool UpdatePendingExecution(const std::string& id, const std::string& host) override;
    bool IsExecutingOn(const std::string& id, const std::string& host) override;
    void HandleFailedPlacement(int32_t placementType, const std::string& hostId,
                               const std::map<std::string, std::string>& failed,
                               const std::string& opId) override;
    // A VM whose start the inventory never saw run (its host cut off as it
    // started it, the VM stopped since) would stay being placed until the
    // execution timed out, and past that while its host answers. Seen down
    // since its start, it is placed again at once; running, its placement
    // is over, as at the power-on; neither, it is placed again once its
    // host's word of it running had a minute to come (a host cut off as the
    // VM stopped again may never send one), unless running by then.
    void HandleStartedVms(const std::string& hostId, const std::set<std::string>& started,
                          const std::string& opId) override;
    void GetVmRestartSettings(int32_t placementType, const std::string& vmId, bool& enabled,
                              int32_t& priority) override;

    // PlacementForPolicies
    void AddVmsToPlace(const std::map<std::string, PlacementType>& vms) override;
    void RemoveVms(const std::multimap<std::string, PlacementType>& vms) override;
    void WithdrawRetries(const std::multimap<std::string, PlacementType>& vms) override;

    // PlacementSink
    bool ApplyRecommendation(PlacementResult& result) override;
    void HandleNotPlacedVms(const NotPlacedList& notPlaced) override;
    void RemoveRequest(uint32_t requestId, bool resetVms) override;
    void ExecuteRecommendations(const PlacementResult& result) override;
    bool IsMaster() override;
    std::string GetMyHostId() override { return _deps.myHostId ? _deps.myHostId() : ""; }

    // EngineSwitch
    bool MarkSimpleEngineInUse() override;
    void ClearAllExecutionHistories() override;
    // Clears the simple engine's marker; true when it was set.
    bool LeaveSimpleEngine();

    // For callers that read the records under the manager's lock.
    template <typename F>
    auto WithRecords(F&& f) {
        std::lock_guard<std::mutex> lock(_requestLock);
        return f(_records);
    }
    template <typename F>
    auto WithSettings(F&& f) {
        std::lock_guard<std::mutex> lock(_configLock);
        return f(static_cast<const PlacementPolicySettings&>(_settings));
    }

  private:
    // RemoveVmsOfType over any list of (id, type) pairs, read in place.
    template <class Pairs>
    uint32_t RemoveListedOfType(const Pairs& vms);
    void ScheduleReevaluation();
    // Without a lock: clears the suspend-to-memory marks of the removed VMs
    // and asks that the aborted ones be unprotected.
    void QueueGivenUpChanges(const std::set<std::string>& removed,
                             const std::vector<std::string>& unprotect);
    // Without a lock: one VM change per VM with its unprotect request set,
    // queued back to the inventory, which publishes the requests.
    void RequestVmsUnprotect(const std::vector<std::string>& vmIds);
    // Both locks held.
    void EvaluateFailoverEvents();
    void PostClusterEvent(const std::string& typeId, const ClusterEventArgs& args);
    EventManager* Events() const;
    void RequestDump(uint32_t reason);
    // Request lock held: the status a VM the engine could not place goes to;
    // false when it stays as it is.
    bool ApplyInsufficientResourceRule(const std::string& id, PlacementFault fault,
                                       uint32_t& newStatus);
    // Configuration lock held: the retry and entry settings follow the settings.
    void ApplySettingsLocked();

    Deps _deps;
    PlacementService* _service = nullptr;
    PlacementDataSource* _dataSource = nullptr;
    std::mutex _requestLock;  // "QelPlacementRequest"
    RecordRepository _records;
    std::mutex _configLock;  // "QelPlacementEngineConfig"
    PlacementPolicySettings _settings;
    Quillet::Ref<Ostik::Any> _clusterConfig;
    EntrySettings _entrySettings;
    RetrySettings _retrySettings;
    std::mutex _executeLock;
    Execute _execute;
    HeldByRemoved _heldByRemoved;  // under _executeLock
    RemovedHolds _removedHolds;    // under _executeLock
    ProcessReservation _processReservation;
    FailedReservation _failedReservation;
    std::atomic<uint32_t> _clusterState{1};
    std::atomic<bool> _simpleEngineInUse{false};
    bool _failedExecutionSinceLastEvaluation = false;
    // Failover events, touched only by the reevaluation under both locks.
    int32_t _lastInProgressCount = 0;
    bool _failoverInProgress = false;
};

}  // namespace Brix::Placement
