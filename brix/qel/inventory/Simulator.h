#pragma once
// A load generator inside the agent: when the cluster's options switch it
// on, it invents VMs on the local host's datastores the master owns and feeds
// the inventory a steady stream of power and resource changes for them, as
// if lumd had reported them. Idle until enabled.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brix/public/VmChanges.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/Vm.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

class InventoryManager;
class InventoryManagerImpl;

class Simulator : public Quillet::ObjectImpl {
  public:
    // The cluster options "hova.sim.*".
    struct Settings {
        bool enabled = false;
        int64_t sendIntervalSec = 0;
        int64_t numVms = 0;
        int64_t powerOpsPerMinute = 0;
        int64_t resourceOpsPerMinute = 0;
    };
    using ChangeSink =
        std::function<void(const std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>&)>;

    // The VMs live on inventory's local datastores, named after hostId; the
    // changes go to sink. The run times it logs are read from context's
    // clock (null: the process's).
    Simulator(InventoryManager* inventory, std::function<std::string()> hostId,
              ChangeSink sink, Quillet::Ref<Brix::AgentContext> context = nullptr);

    // The simulator of inventory's agent: its VMs are named after that
    // agent's host id and its changes go to inventory's update queue.
    static Quillet::Ref<Simulator> Create(InventoryManagerImpl& inventory);
    void Start() {}

    // A new cluster configuration's settings.
    void Apply(const Settings& settings);
    // Waits until the loop has ended after a disabling; false on time-out.
    bool WaitStopped(int64_t timeoutMs);
    size_t GetVmCount();

  protected:
    ~Simulator() override = default;

  private:
    void CreateVm();
    void DestroyVm();
    void PowerOp(Vm& vm);
    void ResourceOp(Vm& vm);
    void RunLoop();
    void Send(const Quillet::Ref<Brix::Notifications::VmStateChange>& change);

    // The run times' clock.
    int64_t NowUs();
    // The context's, else the process's.
    KvxScheduler& Timers();

    InventoryManager* _inventory;
    std::function<std::string()> _hostId;
    const Quillet::Ref<Brix::AgentContext> _context;
    ChangeSink _sink;
    Quillet::Ref<KvxMutex> _lock;
    // Guarded by _lock.
    bool _enabled = false;
    bool _running = false;
    uint32_t _nextVmNumber = 0;
    std::vector<Quillet::Ref<Vm>> _vms;
    int32_t _waitTimeMs = 0;
    int32_t _powerOpsPerCycle = 0;
    int32_t _resourceOpsPerCycle = 0;
};

}  // namespace Brix::Inventory
