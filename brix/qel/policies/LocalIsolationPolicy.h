#pragma once
// The isolation response on the agent's own host. When the cluster manager
// reports the host isolated, the policy waits a grace period, picks for each
// powered-on VM of the host a response (power off, shut the guest down, or
// none), waits per datastore until the lock on its protected-list file shows
// that another host took the VMs over (or cannot be checked), and only then
// writes each VM's power-off file and carries the response out, so that the
// master on the other side restarts the VM. A VM that no longer runs here by
// then (its user powered it off) gets no file, and one found off once its
// file is written has the file removed instead. It stops as soon as the host
// is no longer isolated.
//
// Threads: Handle on the notifying thread; the isolation handling on one
// timer thread, which it blocks with sleeps until it ends; the callbacks of
// lock checks, file operations and VM operations on their services' threads.
// "LocalIsolationPolicy" guards every field and is never held across a call
// to another service; each callback holds a counted reference to the policy.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/Vm.h"
#include "brix/qel/policies/Policy.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Policies {

class ClusterConfigCache;

// An HA event as the policy would post it: its type (an event class or an
// extended event id), severity ("" for a typed event), VM and arguments.
struct IsolationEvent {
    std::string type;
    std::string severity;
    std::string vmId;
    std::vector<std::pair<std::string, std::string>> args;
};

// What the isolation response asks of the rest of the agent. The agent's own
// by default; tests give the policy their own with a fake clock.
class IsolationServices {
  public:
    using Done = std::function<void()>;
    using Failed = std::function<void(Quillet::Exception*)>;
    using StatusCallback = std::function<void(const std::string&, uint32_t)>;

    virtual ~IsolationServices() = default;
    // Monotonic microseconds; the blocking sleep of the handling; a one-shot
    // timer of the system pool.
    virtual int64_t NowUs() = 0;
    virtual void SleepMs(int64_t ms) = 0;
    virtual void ScheduleOnce(std::function<void()> work, int64_t delayUs) = 0;
    // An agent setting: from the host configuration store when fromStore,
    // else from the agent's configuration file.
    virtual int64_t GetLong(const char* key, int64_t defaultValue, bool fromStore) = 0;
    virtual void RequestDump(uint32_t reason) = 0;

    // The inventory.
    virtual void GetLocalVms(std::vector<Quillet::Ref<Inventory::Vm>>& out) = 0;
    virtual bool GetVm(const std::string& vmId, Quillet::Ref<Inventory::Vm>& out) = 0;
    // False for a datastore the inventory does not know.
    virtual bool GetDatastoreType(const std::string& path, uint32_t& type) = 0;
    virtual bool IsMosselVm(const std::string& vmId) = 0;
    virtual bool IsOnDraloDatastore(const std::string& vmId) = 0;
    virtual bool IsAgentVm(const std::string& vmId) = 0;
    // Throw when the request cannot be issued; else exactly one callback.
    virtual void PowerOffAsync(const std::string& vmId, Done done, Failed failed) = 0;
    virtual void TerminateAsync(const std::string& vmId, Done done, Failed failed) = 0;
    virtual void ShutdownGuestAsync(const std::string& vmId, Done done, Failed failed) = 0;

    // The cluster manager; the statuses are its LockState and
    // PowerOffFileOpStatus values.
    virtual bool CheckDatastoreLock(const std::string& path, StatusCallback callback) = 0;
    virtual bool CreatePowerOffFile(const std::string& vmPath, StatusCallback callback) = 0;
    virtual uint32_t CancelPowerOffFile(const std::string& vmPath) = 0;
    virtual void RemovePowerOffFile(const std::string& vmPath) = 0;
    virtual std::string GetMyHostId() = 0;
    // Whether the cluster manager holds the host isolated now.
    virtual bool IsIsolated() { return false; }

    virtual void PostEvent(const IsolationEvent& event) = 0;
    // Where the policy listens; the process bus unless the services say.
    virtual Notifications::Bus& NotificationBus() { return Notifications::ProcessBus(); }
};

// The agent's services on context's clock (std::invalid_argument without a
// context); events are logged on "Policy" where they would be posted.
std::shared_ptr<IsolationServices> MakeAgentIsolationServices(
    Quillet::Ref<AgentContext> context);

class VmIsolationInfo : public Quillet::ObjectImpl {
  public:
    VmIsolationInfo(Quillet::Ref<Inventory::Vm> vm, std::string response)
        : vm(std::move(vm)), response(std::move(response)) {}
    const Quillet::Ref<Inventory::Vm> vm;
    const std::string response;  // "powerOff" or "shutdown"
};

class DatastoreIsolationInfo : public Quillet::ObjectImpl {
  public:
    int64_t lastLockCheck = 0;
    uint32_t type = 0;  // 1 NFS, 2 Ombrel, 3 TARVO, 4 Dralo, 5 PMEM, 0 unknown
    std::vector<Quillet::Ref<VmIsolationInfo>> vms;
};

class IsolationResponseInfo : public Quillet::ObjectImpl {
  public:
    std::unordered_map<std::string, Quillet::Ref<DatastoreIsolationInfo>> datastores;
};

class VmShutdownInfo : public Quillet::ObjectImpl {
  public:
    VmShutdownInfo(Quillet::Ref<Inventory::Vm> vm, int64_t startTime)
        : vm(std::move(vm)), startTime(startTime) {}
    const Quillet::Ref<Inventory::Vm> vm;
    const int64_t startTime;
    std::atomic<bool> failed{false};
};

class LocalIsolationPolicy : public Policy,
                             public Notifications::NotificationHandler<Notifications::IsolationChange>,
                             public Quillet::ObjectImpl {
  public:
    LocalIsolationPolicy(Quillet::Ref<Brix::WorkQueue> queue,
                         Quillet::Ref<ClusterConfigCache> cache,
                         std::shared_ptr<IsolationServices> services);

    void Handle(const Notifications::Notification<Notifications::IsolationChange>* n) override;
    void Dump(Quillet::Writer& writer, bool brief, int indentation);

    // A VM's response ("powerOff", "shutdown", "none", or what its settings
    // name); restartDisabled tells that a restart priority of "disabled"
    // turned an action into "none".
    std::string ComputeResponse(const Inventory::Vm& vm, bool& restartDisabled);
    // The isolation handling, as the timer runs it.
    void RunIsolationHandling();

  protected:
    bool OnEnable() override;
    bool OnDisable() override;

  private:
    ~LocalIsolationPolicy() override = default;

    bool CheckDone(bool finish);
    void HandleIsolated(bool isolated);
    Quillet::Ref<IsolationResponseInfo> BuildResponses();
    bool ProcessDatastore(const std::string& path, DatastoreIsolationInfo& info);
    void TerminateVms(const std::vector<Quillet::Ref<VmIsolationInfo>>& vms);
    void WritePowerOffFiles(const std::vector<Quillet::Ref<VmIsolationInfo>>& listed);
    void PowerOff(const Quillet::Ref<Inventory::Vm>& vm, bool afterShutdown);
    void Terminate(const Quillet::Ref<Inventory::Vm>& vm);
    void ShutdownGuest(const Quillet::Ref<Inventory::Vm>& vm);
    void CheckShutdowns();
    bool CheckPendingWork();
    void PostIsolationEvent(const std::string& type, const std::string& vmId,
                            const std::string& shutdownResult);

    const Quillet::Ref<Brix::WorkQueue> _workQueue;
    const Quillet::Ref<ClusterConfigCache> _clusterConfigCache;
    const std::shared_ptr<IsolationServices> _services;

    Quillet::Ref<KvxMutex> _lock;  // every field below
    bool _isolated = false;
    bool _scheduled = false;
    std::unordered_map<std::string, uint32_t> _datastoreMap;  // 0: check outstanding
    std::unordered_set<std::string> _pendingPowerOffFiles;
    std::unordered_map<std::string, Quillet::Ref<VmShutdownInfo>> _shutdowns;
};

}  // namespace Brix::Policies
