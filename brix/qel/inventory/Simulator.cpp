/*
 * Feeds the inventory with invented VMs and a steady stream of power and resource changes, at
 * rates taken from the settings. Apply computes the cycle, creates or destroys VMs to match the
 * wanted number and starts one work item, RunLoop, which changes randomly picked VMs in each
 * cycle. The VM list, the rates and the two flags _enabled and _running are shared under _lock,
 * which is also what the loop and WaitStopped wait on. Changes leave through Send to the sink,
 * which for a simulator made by Create is the inventory's own change queue.
 */
#include "brix/qel/inventory/Simulator.h"

#include <algorithm>
#include <cmath>

#include "brix/qel/common/LockRanks.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "kvx/common/KvxThread.h"
#include "kvx/common/KvxWorkItem.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Brix::Notifications::VmStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

constexpr int64_t kBaseOverhead = 44'040'192;   // 42 MiB
constexpr int64_t kOverheadStep = 10'485'760;   // 10 MiB
constexpr int64_t kMaxOverhead = 314'572'800;   // 300 MiB

// Made on first use; the static's initialisation runs once even when several threads get here
// together.
Quillet::Service::Logger* SimLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Simulator");
        return made;
    }();
    return logger;
}

}  // namespace

Simulator::Simulator(InventoryManager* inventory, std::function<std::string()> hostId,
                     ChangeSink sink, Ref<Brix::AgentContext> context)
    : _inventory(inventory),
      _hostId(std::move(hostId)),
      _context(std::move(context)),
      _sink(std::move(sink)),
      _lock(new KvxMutex("SimulatorLock", kSimulatorLockRank)) {}

Ref<Simulator> Simulator::Create(InventoryManagerImpl& inventory) {
    // The inventory keeps its simulator, which keeps it: both live as long
    // as the agent.
    Ref<InventoryManagerImpl> held(&inventory);
    Ref<Brix::AgentContext> context(&inventory.Context());
    // The host id is asked for at each call rather than stored, because the cluster manager may
    // not be there yet; until it is, the id is empty.
    return new Simulator(
        &inventory,
        [peers = Ref<Brix::AgentPeers>(&context->Peers())] {
            std::string id;
            if (Brix::Cluster::ClusterManager* cluster = peers->Cluster()) cluster->GetHostId(id);
            return id;
        },
        [held](const std::vector<Ref<VmStateChange>>& changes) {
            for (const Ref<VmStateChange>& change : changes) held->QueueVmChange(change.GetPtr());
        },
        context);
}

// Without a context the process's clock is used, as Timers does with the process's scheduler.
int64_t Simulator::NowUs() {
    return _context ? _context->MonotonicUs() : Quillet::System::GetMonotonicTimeUs();
}

KvxScheduler& Simulator::Timers() {
    return _context ? _context->Timers() : Brix::ProcessTimers();
}

// Takes new settings at any time, also while the loop runs. The log line aside, nothing changes
// until the cycle length is known to be valid.
void Simulator::Apply(const Settings& settings) {
    Quillet::Service::Logger* log = SimLogger();
    const int64_t p = settings.powerOpsPerMinute;
    const int64_t r = settings.resourceOpsPerMinute;
    const int64_t s = settings.sendIntervalSec;
    QUILLET_LOG(log, Level::Verbose,
                "Processing cluster config: numPowerOpsPerMinute=%1, numResOpsPerMinute=%2, "
                "sendInterval=%3",
                p, r, s);
    float waitTime = 0;
    // A given send interval fixes the cycle: with 10 seconds, 30 power and 12 resource operations
    // a minute, a cycle lasts 10,000 ms and holds 5 and 2 operations.
    if (s > 0) {
        waitTime = static_cast<float>(s) * 1000.0f;
    } else {
        int64_t most = std::max(p, r);
        // Without an interval the faster rate sets the cycle: 120 a minute gives 500 ms with one
        // such operation. Rates of zero or below count as 1, which avoids a division by zero and
        // gives a one-minute cycle.
        if (most < 2) most = 1;
        waitTime = 60000.0f / static_cast<float>(most);
    }
    KvxMutex::Locker hold(_lock.GetPtr());
    const double truncated = std::trunc(static_cast<double>(waitTime));
    // Above 60,000 operations a minute the cycle falls below 1 ms and truncates to 0. The settings
    // are then dropped whole and the earlier ones stay in force. Written as a negation, the test
    // would reject NaN too.
    if (!(truncated > 0)) {
        QUILLET_LOG(log, Level::Error, "waitTime is non-positive: %1", truncated);
        return;
    }
    // Limited first, as converting a double beyond the int32 range is undefined: 3,000,000 seconds
    // would be 3,000,000,000 ms.
    _waitTimeMs = static_cast<int32_t>(std::min<double>(truncated, INT32_MAX));
    const float fraction = waitTime / 60000.0f;
    _powerOpsPerCycle = static_cast<int32_t>(std::round(static_cast<float>(p) * fraction));
    _resourceOpsPerCycle = static_cast<int32_t>(std::round(static_cast<float>(r) * fraction));
    QUILLET_LOG(log, Level::Verbose, "waitTime=%1, numPowerOps=%2, numResOps=%3", _waitTimeMs,
                _powerOpsPerCycle, _resourceOpsPerCycle);
    const bool wasEnabled = _enabled;
    _enabled = settings.enabled;
    if (_enabled) {
        // Compared with the VMs that really exist: wanting 5 with 3 present creates 2, wanting 1
        // destroys 2. VMs that CreateVm could not make are tried again at the next Apply.
        const int64_t d = settings.numVms - static_cast<int64_t>(_vms.size());
        if (d > 0) {
            QUILLET_LOG(log, Level::Verbose, "Creating %1 vms", d);
            for (int64_t i = 0; i < d; ++i) CreateVm();
        } else if (d < 0) {
            QUILLET_LOG(log, Level::Verbose, "Destroying %1 vms", -d);
            for (int64_t i = 0; i < -d; ++i) DestroyVm();
        }
        // After a quick off and on, the old loop may not have ended yet. It then sees _enabled set
        // again and carries on, so no second loop is started.
        if (!wasEnabled && !_running) {
            QUILLET_LOG(log, Level::Info, "Starting simulator");
            // Set here and not in the loop, so WaitStopped also waits for a loop that is queued
            // but has not begun.
            _running = true;
            Ref<Simulator> self(this);
            Timers().RunNamedWorkItem("Simulator", [self] { self->RunLoop(); });
        }
    } else if (wasEnabled) {
        QUILLET_LOG(log, Level::Info, "Stopping simulator");
        while (!_vms.empty()) DestroyVm();
    }
    // Wakes the loop for new VMs or for the stop.
    _lock->NotifyAll();
}

// Returns whether the loop ended within the time. It does not stop the loop; that takes an Apply
// with enabled off.
bool Simulator::WaitStopped(int64_t timeoutMs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    return Timers().WaitFor(*_lock, timeoutMs * 1000, [this] { return !_running; });
}

size_t Simulator::GetVmCount() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _vms.size();
}

void Simulator::Send(const Ref<VmStateChange>& change) {
    if (_sink) _sink({change});
}

// Called from Apply with _lock held. Without a datastore to use it logs and creates nothing, so
// the number of VMs may stay below the wanted one.
void Simulator::CreateVm() {
    Quillet::Service::Logger* log = SimLogger();
    std::vector<Ref<Datastore>> datastores;
    _inventory->GetDatastoresOfHost(_inventory->GetLocalHostId(), datastores);
    if (datastores.empty()) {
        QUILLET_LOG(log, Level::Warning, "CreateVm: no datastores");
        return;
    }
    std::vector<Ref<Datastore>> owned;
    // Only datastores whose locked flag is set can receive a VM.
    for (const Ref<Datastore>& ds : datastores)
        if (ds->locked) owned.push_back(ds);
    if (owned.empty()) {
        QUILLET_LOG(log, Level::Warning, "CreateVm: no owned datastores");
        return;
    }
    const Ref<Datastore>& ds = owned[KvxUtil_Random32() % owned.size()];
    // Path "/ds1", host "host-7" and number 4 give "/ds1/host-7-4.tqx". The host id keeps hosts
    // that share a datastore apart, and the rising number keeps the id of a destroyed VM from
    // being used again.
    const std::string id = Quillet::FormatString("%1/%2-%3.tqx", ds->path, _hostId ? _hostId() : "",
                                                 _nextVmNumber++);
    QUILLET_LOG(log, Level::Verbose, "Creating fake vm %1", id);
    Ref<Vm> vm(new Vm(id));
    vm->hostRegistrations[_inventory->GetLocalHostId()] = "";
    vm->globalPowerState = poweredOn;
    vm->memRes = 0;
    vm->cpuRes = 0;
    vm->overhead = kBaseOverhead;
    vm->ftState = static_cast<int32_t>(VmFtState::disabled);
    // This is the simulator's own record, from which later operations start; the inventory learns
    // of the VM through the change below, which repeats the same values.
    _vms.push_back(vm);
    Ref<VmStateChange> change(new VmStateChange(id));
    change->pwrState = poweredOn;
    change->memRes.Set(0);
    change->cpuRes.Set(0);
    change->overhead = kBaseOverhead;
    change->ftState = static_cast<int32_t>(VmFtState::disabled);
    change->moId = id;
    Send(change);
}

// Takes the VM created last. Its id is copied into the change before the record is dropped.
void Simulator::DestroyVm() {
    if (_vms.empty()) return;
    Ref<VmStateChange> change(new VmStateChange(_vms.back()->id));
    change->removed = true;
    _vms.pop_back();
    Send(change);
}

// Switches the VM to the opposite power state. Switching off is flagged as clean, so it can be
// told from a failure.
void Simulator::PowerOp(Vm& vm) {
    Ref<VmStateChange> change(new VmStateChange(vm.id));
    if (vm.globalPowerState == poweredOn) {
        change->pwrState = poweredOff;
        change->cleanPwrOff.Set(true);
    } else {
        change->pwrState = poweredOn;
    }
    // Remembered here, so the next operation on this VM goes the other way.
    vm.globalPowerState = change->pwrState.GetValue();
    Send(change);
}

// Moves the overhead 10 MiB up or down at random and keeps it in bounds. Downwards, 42 MiB goes to
// 32, 22, 12 and 2, and the next step would be negative and returns to 42. Upwards, 292 becomes
// 302, which is over 300 and is halved to 151.
void Simulator::ResourceOp(Vm& vm) {
    const int64_t step = (KvxUtil_Random32() & 1) ? kOverheadStep : -kOverheadStep;
    int64_t overhead = vm.overhead + step;
    if (overhead < 0) overhead = kBaseOverhead;
    else if (overhead > kMaxOverhead) overhead /= 2;
    Ref<VmStateChange> change(new VmStateChange(vm.id));
    change->overhead = overhead;
    vm.overhead = overhead;
    Send(change);
}

// Runs until disabled. The lock is held while operations are made and given up in the waits, which
// is when Apply and the other methods get in.
void Simulator::RunLoop() {
    Quillet::Service::Logger* log = SimLogger();
    for (;;) {
        KvxMutex::Locker hold(_lock.GetPtr());
        if (!_enabled) {
            // Cleared under the lock together with the wake-up, which is what WaitStopped looks
            // for.
            _running = false;
            _lock->NotifyAll();
            return;
        }
        // Woken by Apply; a disabling ends the wait too.
        KvxScheduler& timers = Timers();
        // With no VMs there is nothing to change, so this waits without a limit instead of
        // spinning.
        timers.WaitFor(*_lock, KvxScheduler::kNoTimeoutUs,
                       [this] { return !_vms.empty() || !_enabled; });
        // The cycles are paced by waits through the agent's scheduler: on
        // the process's clock but for a simulated one (a stepped agent clock
        // would never wake them); the run time logged is the agent's.
        const int64_t startUs = NowUs();
        int64_t powerOps = 0, resourceOps = 0;
        while (_enabled && !_vms.empty()) {
            // The same VM may be picked more than once in a cycle. The test for an empty list also
            // protects the modulo from a zero divisor.
            for (int32_t i = 0; i < _powerOpsPerCycle && !_vms.empty(); ++i)
                PowerOp(*_vms[KvxUtil_Random32() % _vms.size()]);
            for (int32_t i = 0; i < _resourceOpsPerCycle && !_vms.empty(); ++i)
                ResourceOp(*_vms[KvxUtil_Random32() % _vms.size()]);
            // Disabling ends this wait early. New rates do not, but as the members are read again,
            // they hold from the next cycle on.
            timers.WaitFor(*_lock, _waitTimeMs * 1000LL, [this] { return !_enabled; });
            powerOps += _powerOpsPerCycle;
            resourceOps += _resourceOpsPerCycle;
        }
        // Logged once per run of cycles, when the simulator is disabled or its last VM is gone.
        QUILLET_LOG(log, Level::Verbose, "Runtime=%1s, Power ops=%2, Resource ops=%3",
                    (NowUs() - startUs) / 1'000'000, powerOps,
                    resourceOps);
    }
}

}  // namespace Brix::Inventory
