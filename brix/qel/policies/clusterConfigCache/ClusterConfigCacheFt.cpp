// The cache's record of the powered-on FT primaries, from the VM state
// changes; apart from ClusterConfigCache.cpp, whose generated types clash
// with the agent's change records.

#include "brix/public/VmChanges.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Quillet::Service::Level::Info;
using Quillet::Service::Level::Trivia;
using Quillet::Service::Level::Verbose;

namespace {
Quillet::Service::Logger* Log() { return GetPolicyLogger(); }
}  // namespace

// Carries VM state changes from the bus to ProcessVmChanges on the given queue, together with the
// inventory lookup made when tracking started.
class ClusterConfigCache::VmListener final
    : public Notifications::QueueingListener<Notifications::VmStateChange>,
      public Quillet::ObjectImpl {
  public:
    VmListener(ClusterConfigCache* cache, Brix::WorkQueue* queue, VmLookup lookup)
        : QueueingListener(queue), _cache(cache), _lookup(std::move(lookup)) {}
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes) override {
        _cache->ProcessVmChanges(changes, _lookup);
    }

  private:
    ClusterConfigCache* _cache;  // outlives its registration
    const VmLookup _lookup;
};

void ClusterConfigCache::StartVmTracking(Brix::WorkQueue* queue) {
    // Needs _peers and _bus, so Start sets them before calling this.
    Quillet::Ref<VmListener> listener(
        new VmListener(this, queue, InventoryVmLookup(*_peers)));
    _vmListener = listener.GetPtr();
    _bus->AddListener<Notifications::VmStateChange>(listener.GetPtr());
}

void ClusterConfigCache::StopVmTracking() {
    // The member has a general object type, so the cast recovers the listener that was registered.
    // It yields null when tracking never started.
    if (auto* listener = dynamic_cast<VmListener*>(_vmListener.GetPtr()))
        _bus->RemoveListener<Notifications::VmStateChange>(listener);
}

void ClusterConfigCache::ProcessVmChanges(
    const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes,
    const VmLookup& lookup) {
    QUILLET_LOG(Log(), Trivia, "Received a list of %1 changes", changes.size());
    Quillet::Ref<VmOperations::VmcpConfigProvider> provider;
    // Fetched to see whether a provider exists. The updates below go through SetFtPrimaryVm, which
    // takes _lock for each VM and writes to the provider current at that moment, so the inventory
    // lookups run without the lock.
    GetVmcpConfigProvider(provider);
    if (!provider) {
        QUILLET_LOG(Log(), Info, "VMCP not fully initialized. Ignore FT VM changes");
        return;
    }
    // Used for the log messages alone: FT primaries are recorded even while component protection
    // is disabled.
    const bool vmcpEnabled = IsVmcpEnabled();
    auto name = [](const Quillet::Ref<Inventory::Vm>& vm) {
        return vm ? vm->GetId() : std::string("Null");
    };
    for (const auto& change : changes) {
        if (!change) continue;
        Quillet::Ref<Inventory::Vm> ftVm, pairVm;
        const FtPairResult result = GetFtPair(change->id, ftVm, pairVm, lookup);
        if (result == FtPairResult::NotFtVm) {
            QUILLET_LOG(Log(), Trivia,
                        "Ignoring non-FT VM(%1) change (isVmcpEnabled:%2) ftVm %3 ftPairVm %4.",
                        change->id, vmcpEnabled, name(ftVm), name(pairVm));
            continue;
        }
        const bool isPrimary = ftVm && ftVm->vmType == Inventory::ftPrimary;
        QUILLET_LOG(Log(), Trivia,
                    "Processing FT VM (%1) change (isVmcpEnabled:%2) ftVm %3 ftPairVm %4 "
                    "isPrimary:%5",
                    change->id, vmcpEnabled, name(ftVm), name(pairVm), isPrimary);
        QUILLET_LOG(Log(), Verbose, "Processing FT VM change %1", change->Describe());
        const bool pairOn = pairVm && pairVm->globalPowerState == Inventory::poweredOn;
        // An unset power state counts as still on. A primary reported as powered off, or one
        // without pair information, gives false and is forgotten.
        bool add = result != FtPairResult::NoPairInfo &&
                   (!change->pwrState.IsSet() || *change->pwrState == Inventory::poweredOn);
        // A change of a VM that is not the primary is applied to its partner. If both are on, the
        // partner is recorded; if the changed VM went off while the partner is on, the partner is
        // forgotten.
        if (!isPrimary && pairVm) add = add && pairOn;
        // Without a powered-on partner the record stays as it is. This also guarantees that pairVm
        // is not null in the call below.
        if (!isPrimary && !pairOn) continue;
        SetFtPrimaryVm(isPrimary ? change->id : pairVm->GetId(), add);
    }
}

}  // namespace Brix::Policies
