// The isolation response's services in the agent: the agent context's
// clock, the inventory and its operations, the cluster manager's lock checks
// and power-off files, the settings and the system pool's timer.

#include <stdexcept>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/inventory/InventoryOperationProvider.h"
#include "brix/qel/policies/LocalIsolationPolicy.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/service/QelDump.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

namespace {

using Cluster::ClusterManager;
using Inventory::InventoryManager;
using Quillet::Ref;

// Answers from the peers of the agent context, which are looked up again on each call because a
// peer may not exist yet. Without its peer a query returns false, an empty result or a fixed
// default. The three power operations differ: they return nothing that could report a missing
// inventory, so they throw.
class AgentIsolationServices final : public IsolationServices {
  public:
    explicit AgentIsolationServices(Ref<Brix::AgentContext> context)
        : _context(std::move(context)) {}

    int64_t NowUs() override { return _context->MonotonicUs(); }
    Notifications::Bus& NotificationBus() override { return _context->Notifications(); }
    // The timer takes microseconds, so SleepMs(250) becomes Sleep(250000). ScheduleOnce below
    // passes its delay on unchanged, because that is already in microseconds.
    void SleepMs(int64_t ms) override { _context->Timers().Sleep(ms * 1000); }
    void ScheduleOnce(std::function<void()> work, int64_t delayUs) override {
        _context->Timers().ScheduleGuardedTimer(std::move(work), delayUs);
    }
    // Chooses between the two configuration sources by fromStore. Both take the default first and
    // the key second, the reverse of this method's own order.
    int64_t GetLong(const char* key, int64_t defaultValue, bool fromStore) override {
        return fromStore ? QelVellumkit::GetInstance()->GetLong(defaultValue, key)
                         : KvxConfig::GetLong(defaultValue, key);
    }
    void RequestDump(uint32_t reason) override {
        Brix::Service::DumpQelState::RequestDump(_context->Peers(), reason);
    }

    void GetLocalVms(std::vector<Ref<Inventory::Vm>>& out) override {
        InventoryManager* inventory = InventoryPeer();
        if (inventory) inventory->GetHostVms(inventory->GetLocalHostId(), out);
    }
    bool GetVm(const std::string& vmId, Ref<Inventory::Vm>& out) override {
        InventoryManager* inventory = InventoryPeer();
        return inventory && inventory->GetVmCopy(vmId, out);
    }
    // Writes type only when it returns true. A missing inventory, an unknown path and a lookup
    // that succeeds with a null record all give false, so the caller must not rely on type after a
    // false.
    bool GetDatastoreType(const std::string& path, uint32_t& type) override {
        InventoryManager* inventory = InventoryPeer();
        Ref<Inventory::Datastore> datastore;
        if (!inventory || !inventory->GetDatastoreCopy(path, datastore) || !datastore)
            return false;
        type = datastore->dsType;
        return true;
    }
    bool IsMosselVm(const std::string& vmId) override {
        InventoryManager* inventory = InventoryPeer();
        return inventory && inventory->IsMosselAgentVm(vmId);
    }
    bool IsOnDraloDatastore(const std::string& vmId) override {
        InventoryManager* inventory = InventoryPeer();
        return inventory && inventory->IsDraloDatastorePath(vmId);
    }
    bool IsAgentVm(const std::string& vmId) override {
        InventoryManager* inventory = InventoryPeer();
        std::string host;
        return inventory && inventory->GetAgentVmHost(vmId, host);
    }
    // Operations() throws before the request is made when there is no inventory. In that case
    // neither done nor failed is called, so a caller that waits for one of them must handle the
    // exception too. The same holds for the two methods below.
    void PowerOffAsync(const std::string& vmId, Done done, Failed failed) override {
        Operations()->PowerOffAsync(vmId, done, failed);
    }
    void TerminateAsync(const std::string& vmId, Done done, Failed failed) override {
        Operations()->TerminateAsync(vmId, done, failed);
    }
    void ShutdownGuestAsync(const std::string& vmId, Done done, Failed failed) override {
        Operations()->ShutdownGuestAsync(vmId, done, failed);
    }

    // The lambda keeps its own copy of callback, so the caller's object may go away before the
    // check finishes. With no cluster manager the result is false and callback is neither kept nor
    // called.
    bool CheckDatastoreLock(const std::string& path, StatusCallback callback) override {
        ClusterManager* cluster = ClusterPeer();
        return cluster && cluster->CheckDatastoreLock(
                              path, [callback](const std::string& checked,
                                               ClusterManager::LockState state) {
                                  callback(checked, state);
                              });
    }
    bool CreatePowerOffFile(const std::string& vmPath, StatusCallback callback) override {
        ClusterManager* cluster = ClusterPeer();
        return cluster && cluster->CreatePowerOffFile(
                              vmPath, [callback](const std::string& path,
                                                 ClusterManager::PowerOffFileOpStatus status) {
                                  callback(path, status);
                              });
    }
    // Without a cluster manager the result is 1 and not 0, so a missing peer cannot be taken for a
    // result of 0.
    uint32_t CancelPowerOffFile(const std::string& vmPath) override {
        ClusterManager* cluster = ClusterPeer();
        return cluster ? cluster->CancelPowerOffFile(vmPath) : 1;
    }
    void RemovePowerOffFile(const std::string& vmPath) override {
        if (ClusterManager* cluster = ClusterPeer())
            cluster->RemovePowerOffFile(vmPath);
    }
    std::string GetMyHostId() override {
        std::string id;
        if (ClusterManager* cluster = ClusterPeer()) cluster->GetHostId(id);
        return id;
    }
    // A missing cluster manager counts as not isolated, so false alone does not prove that one was
    // asked.
    bool IsIsolated() override {
        ClusterManager* cluster = ClusterPeer();
        return cluster && cluster->IsIsolated();
    }

    void PostEvent(const IsolationEvent& event) override {
        Brix::PostHaEvent(_context->Peers().Events(), event.vmId, event.type, event.severity,
                          event.args);
    }

  private:
    InventoryManager* InventoryPeer() { return _context->Peers().Inventory(); }
    ClusterManager* ClusterPeer() { return _context->Peers().Cluster(); }
    // The null test has to come first, because the provider is reached through the inventory.
    Inventory::InventoryOperationProvider* Operations() {
        InventoryManager* inventory = InventoryPeer();
        if (!inventory) throw Quillet::Exception("Inventory is not initialized");
        return inventory->GetOperationProvider();
    }

    const Ref<Brix::AgentContext> _context;
};

}  // namespace

std::shared_ptr<IsolationServices> MakeAgentIsolationServices(Ref<Brix::AgentContext> context) {
    // The services use _context without testing it, so a null one is refused here, before the move
    // below empties the parameter.
    if (!context) throw std::invalid_argument("MakeAgentIsolationServices: no agent context");
    return std::make_shared<AgentIsolationServices>(std::move(context));
}

}  // namespace Brix::Policies
