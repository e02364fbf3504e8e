#pragma once
// VM and application monitoring of this host's VMs: turns what the inventory
// reports about guest heartbeats, application heartbeats and states and
// guest kernel crashes into heartbeat reports and immediate-reset requests
// for its VM operations manager, whose states own the failure timers, the
// reset budget and the resets themselves.
//
// A red guest heartbeat is reported only once the host's quick statistics
// confirm it (no heartbeat in the sample, enough uptime); incomplete
// statistics count as green, so a VM is never reset on missing data.
//
// All work runs on the policy manager's queue; OnEnable and OnDisable only
// queue. The statistics callback runs on the statistics provider's thread
// and only queues.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/vmOperations/ConfigProviders.h"
#include "brix/qel/policies/vmOperations/vmOpStates/State.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Exception.h"

namespace Brix::Inventory {
class QuickStats;
}

namespace Brix::Policies {

class ClusterConfigCache;
namespace VmOperations {
class VmOperationsManager;
}

class LocalVmMonitoringPolicy
    : public Policy,
      public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
      public Notifications::QueueingListener<Notifications::VmHeartbeatStateChange>,
      public Notifications::QueueingListener<Notifications::VmAppStateChange>,
      public Notifications::QueueingListener<Notifications::HostAgentCnxChange>,
      public Notifications::QueueingListener<Notifications::VmStateChange>,
      public Notifications::QueueingListener<Notifications::DsStateChange>,
      public virtual Quillet::ObjectImpl {
  public:
    // Listens on bus.
    LocalVmMonitoringPolicy(Brix::WorkQueue* workQueue,
                            VmOperations::VmOperationsManager* vmOpManager,
                            ClusterConfigCache* clusterConfigCache,
                            Notifications::Bus& bus = Notifications::ProcessBus());
    ~LocalVmMonitoringPolicy() override;

    void StartClusterConfigListener();
    void StopClusterConfigListener();

    void Print(Quillet::Writer& writer, int indentation) override;

    // One batch of each kind, on the work queue.
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::ClusterConfigChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::VmHeartbeatStateChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::VmAppStateChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::HostAgentCnxChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::DsStateChange>>& changes) override;

    // The statistics provider's delivery for a subscribed VM; any thread.
    void QueueQuickStats(const std::shared_ptr<bool>& alive, const std::string& vmId,
                         Inventory::QuickStats* stats, Quillet::Exception* error);

    // What a delivery of quick statistics reports for a red guest
    // heartbeat.
    enum class QuickStatsVerdict { NoReport, Green, Red };
    QuickStatsVerdict EvaluateQuickStats(const std::string& vmId, Inventory::QuickStats* stats);

  protected:
    bool OnEnable() override;
    bool OnDisable() override;

  private:
    using Settings = VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings;

    void EnableStep();
    void DisableStep();
    void UpdateConfigProvider();
    void ProcessVmMonitoringChange();
    void InitializeVmMonitoring();
    void ProcessAccessibleDatastores(const std::unordered_set<std::string>& datastores);
    // The gates of the heartbeat, application and VM changes; false, with
    // the line given, while monitoring is off or lumd is away.
    bool MayProcess(const char* disconnectedText);
    // A provider is held and it has VM or application monitoring on.
    bool IsMonitoringOn();
    std::shared_ptr<Settings> GetSettings(const std::string& vmId);

    bool SubscribeForQuickStats(const std::string& vmId);
    bool UnsubscribeFromStats(const std::string& vmId);
    void ProcessQuickStats(const std::shared_ptr<bool>& alive, const std::string& vmId,
                           const Quillet::Ref<Inventory::QuickStats>& stats,
                           const std::string& error, bool failed);
    void StopMonitoringGuestHeartbeat(const std::string& vmId);
    void StopMonitoringAppHeartbeat(const std::string& vmId);
    void MoveAllVmsToHeartbeatState(VmOperations::HeartbeatValue value, bool crashed);
    void StopMonitoringAll();
    void SetMonitoringListeners(bool on);

    Quillet::Ref<Brix::WorkQueue> _workQueue;
    Quillet::Ref<VmOperations::VmOperationsManager> _vmOpManager;
    Quillet::Ref<ClusterConfigCache> _clusterConfigCache;
    const Quillet::Ref<Notifications::Bus> _bus;
    bool _isEnabled = false;
    bool _isConnected = false;
    Quillet::Ref<VmOperations::VmMonitoringConfigProvider> _configProvider;
    Quillet::Ref<KvxMutex> _lock;
    std::unordered_map<std::string, std::shared_ptr<bool>> _statsSubscriptions;
    std::unordered_set<std::string> _inaccessibleDatastores;
};

}  // namespace Brix::Policies
