// The inventory's answers to placement and the policies: the compatibility
// matrix, storage access and component health, the kind of distributed-
// storage datastores, the protection filters and the flattened shares.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "bindings/zund/zund.dralo.host.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxConstants.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// DetermineDraloDsType answers with one of these four kinds, and HasDraloKind compares the stored
// draloDsType with them. Unknown means the question could not be settled; none means the datastore
// is of another type altogether.
constexpr uint32_t kDraloUnknown = 0;
constexpr uint32_t kDraloNone = 1;
constexpr uint32_t kDraloLocal = 2;
constexpr uint32_t kDraloRemote = 3;
// Values of a datastore's dsType, a different numbering from the kinds above: 4 here is a
// datastore type, never a kind.
constexpr uint32_t kDsTypeDralo = 4;
constexpr uint32_t kDsTypePmem = 5;

using HostArray = Ostik::Array<std::string>;

// Bits count from the low end of each byte: bit 10 is bit 2 of byte 1. There is no range check, so
// the caller keeps bit between 0 and the mask's bit count, as the loop in GetCompatHosts does.
bool BitSet(const std::vector<unsigned char>& mask, int64_t bit) {
    return (mask[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1;
}

// Both halves of a pair count, so FilterProtectedVms can let either one inherit protection from
// the other.
bool IsFtRole(const Vm& vm) {
    return vm.vmType == ftPrimary || vm.vmType == ftSecondary;
}

// Lets two spellings of one UUID compare equal when they differ only in where the hyphens stand:
// "52ab-cd" and "52a-bcd" both become "52abcd". Letter case is kept and still matters.
std::string WithoutHyphens(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

// A new mask replaces the VM's old one as a whole and is not ORed into it, so a host missing from
// the new mask is gone. VMs without an entry in compat keep what they had. A mask of 2 bytes gets
// 16 bits, for host numbers 0 to 15.
void MergeMasks(const std::vector<VmMetadataUtils::CompatEntry>& compat,
                std::unordered_map<int32_t, InventoryManagerImpl::CompatMaskEntry>& masks) {
    for (const VmMetadataUtils::CompatEntry& entry : compat) {
        auto& mask = masks[entry.index];
        mask.bytes = entry.compatMask;
        mask.bits = 8 * static_cast<int64_t>(entry.compatMask.size());
    }
}

// Shares of an allocation, 0 without one.
int64_t SharesOf(const Ref<Zund::ResourceAllocationInfo>& allocation) {
    return allocation && allocation->shares ? allocation->shares->shares : 0;
}

// Sets the shares of allocation to size x rate, truncated; true when that
// changed them.
bool Rescale(const Ref<Zund::ResourceAllocationInfo>& allocation, int64_t size, double rate,
             const char* what, const char* nullMessage, const std::string& vmId) {
    Quillet::Service::Logger* log = InvtLogger();
    // Without an allocation or its shares there is nothing to scale: the error is logged and the
    // caller leaves this resource out of the spec.
    if (!allocation || !allocation->shares) {
        QUILLET_LOG(log, Level::Error, nullMessage, vmId);
        return false;
    }
    // A size of 2 at a rate of 1000.75 gives 2001.5 and so 2001 shares. The clamp must come before
    // the cast, because converting a double beyond the int32_t range is undefined behaviour.
    double scaled = std::trunc(static_cast<double>(size) * rate);
    scaled = std::clamp(scaled, 0.0, static_cast<double>(std::numeric_limits<int32_t>::max()));
    int32_t shares = static_cast<int32_t>(scaled);
    // Equal shares count as no change, which keeps FlattenVmShares from putting an allocation into
    // the spec that would alter nothing.
    if (shares == allocation->shares->shares) return false;
    QUILLET_LOG(log, Level::Verbose, what, allocation->shares->shares, shares);
    allocation->shares->shares = shares;
    return true;
}

}  // namespace

// ---- compatibility matrix ----

void InventoryManagerImpl::QueueVmCompatMatrixChange(
    const VmMetadataUtils::CompatMatrixChange& change,
    VmMetadataUtils::QuickDictionary* dictionary, bool complete) {
    // The task runs later, so it owns what it needs: a reference that keeps the manager alive,
    // another on the dictionary and a copy of the change. The caller's change may go away as soon
    // as this returns.
    Ref<InventoryManagerImpl> self(this);
    Ref<VmMetadataUtils::QuickDictionary> held(dictionary);
    PostUpdate([self, change, held, complete] {
        self->UpdateCompatMatrix(change, held.GetPtr(), complete);
    });
}

// Applies one change in a fixed order: empty the matrix if the change is complete, take out
// deleted VMs and hosts, then merge the new masks. Deletions come first so that a number deleted
// and given out again within the same change keeps its new mask. All of it happens under one hold
// of the inventory lock, so a query sees the matrix either before or after the change.
void InventoryManagerImpl::UpdateCompatMatrix(const VmMetadataUtils::CompatMatrixChange& change,
                                              VmMetadataUtils::QuickDictionary* dictionary,
                                              bool complete) {
    Quillet::Service::Logger* log = InvtLogger();
    QUILLET_LOG(log, Level::Verbose, "%1 the existing compat matrix",
                complete ? "Replacing" : "Updating");
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // A complete change starts from an empty matrix, so VMs it does not name lose their masks.
        // A partial one leaves them in place.
        if (complete) _compatMatrix = CompatMatrix();
        if (change.deletedVms) {
            for (const VmMetadataUtils::DictionaryName& entry : *change.deletedVms) {
                // Masks are keyed by the VM's dictionary number, not by its id. Both maps are
                // cleared, since a VM may have a mask in either.
                _compatMatrix.restartMasks.erase(entry.index);
                _compatMatrix.travinMasks.erase(entry.index);
            }
            QUILLET_LOG(log, Level::Verbose, "Removed %1 VMs from the compatibility matrix",
                        change.deletedVms->size());
        }
        if (change.deletedHosts) {
            for (const VmMetadataUtils::DictionaryName& entry : *change.deletedHosts) {
                QUILLET_LOG(log, Level::Verbose,
                            "Removing host %1 (index %2) from the compatibility sets for all VMs",
                            entry.name, entry.index);
                // A number beyond a mask is already clear in it.
                const int64_t bit = entry.index;
                // Host 10 is bit 2 of byte 1, so that byte is ANDed with 0xFB and the other hosts
                // stay as they are. A one-byte mask holds only bits 0 to 7 and is skipped; without
                // the range test the write would go past its end.
                for (auto* masks : {&_compatMatrix.restartMasks, &_compatMatrix.travinMasks})
                    for (auto& [vm, mask] : *masks)
                        if (bit >= 0 && bit < mask.bits)
                            mask.bytes[bit / 8] &= static_cast<unsigned char>(~(1u << (bit % 8)));
            }
            QUILLET_LOG(log, Level::Verbose, "Removed %1 hosts from the compatibility matrix",
                        change.deletedHosts->size());
        }
        // The dictionary is replaced on partial changes too, because the numbers in the masks mean
        // something only through it. It changes under the same lock as the masks, so that no query
        // reads new masks with old numbers.
        _compatMatrix.quickDictionary = dictionary;
        MergeMasks(change.restartCompat, _compatMatrix.restartMasks);
        MergeMasks(change.travinCompat, _compatMatrix.travinMasks);
    }
    using Brix::Notifications::CompatListChange;
    // Sent after the lock is released, so listeners do not run under the inventory lock and one
    // that queries the matrix finds the finished state.
    Ref<Brix::Notifications::Notification<CompatListChange>> notification(
        new Brix::Notifications::Notification<CompatListChange>(new CompatListChange));
    notification->NotifyListeners(NotificationBus());
}

void InventoryManagerImpl::GetRestartCompatHosts(const std::set<std::string>& vmIds,
                                                 CompatHosts& out) {
    GetCompatHosts(vmIds, false, out);
}

void InventoryManagerImpl::GetTravinCompatHosts(const std::set<std::string>& vmIds,
                                                CompatHosts& out) {
    GetCompatHosts(vmIds, true, out);
}

// Turns each VM's mask into host ids and then drops the hosts that fail the storage check. A VM
// without a dictionary number or without a mask gets no entry in out at all, so callers must allow
// for a missing key as well as for an empty array.
void InventoryManagerImpl::GetCompatHosts(const std::set<std::string>& vmIds, bool travin,
                                          CompatHosts& out) {
    Quillet::Service::Logger* log = InvtLogger();
    out.clear();
    // Fetched before the inventory lock is taken, so that the call is not made while holding it.
    const std::string ownId = GetClusterHostId();
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    const auto& masks = travin ? _compatMatrix.travinMasks : _compatMatrix.restartMasks;
    const VmMetadataUtils::QuickDictionary* dictionary = _compatMatrix.quickDictionary.GetPtr();
    // VMs with the same mask share one decoded array: if a hundred VMs have equal masks, the bits
    // are walked once. Since the array is shared, it must not be changed for a single VM; the
    // storage check below builds a new one instead.
    std::map<std::vector<unsigned char>, Ref<HostArray>> cache;
    PmemSwitchRead pmemSwitch;
    for (const std::string& vmId : vmIds) {
        int32_t number = -1;
        if (!dictionary || !dictionary->GetVmNumber(vmId, number) || number < 0) {
            QUILLET_LOG(log, Level::Warning,
                        "VM %1 isn't in compat dictionary, return empty compat set", vmId);
            continue;
        }
        auto found = masks.find(number);
        if (found == masks.end()) {
            QUILLET_LOG(log, Level::Error, "VM %1 isn't in compat map, return empty compat set",
                        vmId);
            continue;
        }
        const CompatMaskEntry& mask = found->second;
        Ref<HostArray>& cached = cache[mask.bytes];
        if (!cached) {
            cached = new HostArray();
            for (int64_t bit = 0; bit < mask.bits; ++bit) {
                if (!BitSet(mask.bytes, bit)) continue;
                std::string hostId = dictionary->GetHostId(bit);
                // The inventory keeps its own host under kLocalHostKey, so the real id has to be
                // swapped before GetHost and accessibleHosts are asked about it. The test for an
                // empty ownId keeps an empty host id from being taken for the local host.
                if (!ownId.empty() && hostId == ownId) hostId = kLocalHostKey;
                cached->elements.push_back(std::move(hostId));
            }
        }
        // The unfiltered array is the answer until the storage check below finds a host to drop.
        out[vmId] = cached;

        Ref<Vm> vm = GetVmRef(vmId);
        std::string checked = vmId;
        // For a Travin query on an FT primary the storage of its secondary is what counts, so the
        // check is made with the secondary's id. An unset isCptFt is treated like true; only an
        // explicit false keeps the primary's own id.
        if (travin && vm && vm->vmType == ftPrimary &&
            !(vm->isCptFt.IsSet() && !vm->isCptFt.GetValue())) {
            if (vm->ftPairCfg.IsSet()) {
                checked = vm->ftPairCfg.GetValue();
                QUILLET_LOG(log, Level::Verbose,
                            "Get the secondary VM (%1) for SMP-FT primary VM which is queried "
                            "for Travin compat set",
                            checked);
            } else {
                QUILLET_LOG(log, Level::Error,
                            "SMP-FT primary VM %1 has no ftPairConfig. Empty Travin compat set "
                            "will be returned",
                            vmId);
                // An empty id skips the storage check, so filtered stays empty and replaces the
                // cached array, unless that was empty already.
                checked.clear();
            }
        }
        Ref<HostArray> filtered(new HostArray());
        std::string text;
        if (!checked.empty()) {
            std::set<std::string> passed;
            CollectHostsWithStorageAccess(cached->elements, checked, true, passed, text,
                                          &pmemSwitch);
            // When no host passes with the FT peer's config counted in, the check is repeated
            // without that condition. A host that reaches the VM's own storage is then still
            // offered, rather than none.
            if (passed.empty() && vm && vm->ftPairCfg.IsSet()) {
                text.clear();
                CollectHostsWithStorageAccess(cached->elements, checked, false, passed, text,
                                              &pmemSwitch);
            }
            // In the mask's order, as the cached array has them.
            for (const std::string& hostId : cached->elements)
                if (passed.count(hostId)) filtered->elements.push_back(hostId);
        }
        QUILLET_LOG(log, Level::Verbose, "Compat list for %1: %2", vmId, text);
        // filtered is picked from cached in order, so equal sizes mean equal contents and the
        // shared array can stay in out. Of 8 hosts with 6 passing, the VM gets its own array of 6
        // and the log says 2 were excluded.
        if (filtered->elements.size() != cached->elements.size()) {
            out[vmId] = filtered;
            QUILLET_LOG(log, Level::Info, "%1 hosts excluded due to component failures",
                        cached->elements.size() - filtered->elements.size());
        }
    }
}

// A null dictionary means no compatibility data has been applied yet, and the answer is false just
// as for a VM without a number. Callers can't tell the two apart from the result.
bool InventoryManagerImpl::IsVmInCompatDictionary(const std::string& vmId) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    if (!_compatMatrix.quickDictionary) {
        QUILLET_LOG(InvtLogger(), Level::Verbose,
                    "Dictionary is null. Wait for compatInfo to be updated");
        return false;
    }
    int32_t number = -1;
    return _compatMatrix.quickDictionary->GetVmNumber(vmId, number) && number >= 0;
}

// ---- storage access and component health ----

bool InventoryManagerImpl::PmemSwitchRead::Get() {
    // The switch is read on first use and then kept for the life of this object. One object passed
    // through a whole query gives every VM and host in it the same answer, even if the switch
    // flips midway.
    if (!_state) _state = Ostik::IsFeatureEnabled("PMemHA_V1");
    return *_state;
}

bool InventoryManagerImpl::CanHostAccessVmStorage(const std::string& hostId,
                                                  const std::string& vmId, bool checkFtPeer) {
    PmemSwitchRead pmemSwitch;
    return CanHostAccessVmStorage(hostId, vmId, checkFtPeer, pmemSwitch);
}

// Decides from the inventory's records alone, without a call to the host. It takes no lock of its
// own; GetCompatHosts holds the inventory lock around it. A host or VM that is not in the
// inventory gives false, and the first datastore out of reach ends the check.
bool InventoryManagerImpl::CanHostAccessVmStorage(const std::string& hostId,
                                                  const std::string& vmId, bool checkFtPeer,
                                                  PmemSwitchRead& pmemSwitch) {
    Quillet::Service::Logger* log = InvtLogger();
    Ref<Host> host = GetHost(hostId);
    if (!host) {
        QUILLET_LOG(log, Level::Warning, "Host (%1) doesn't exist. Return false", hostId);
        return false;
    }
    // The storage records are consulted only for live hosts. A host in any other state passes here
    // and stays in a compat list, so true does not mean that it can run the VM now.
    if (host->state != SlaveInfo::Live) return true;
    Ref<Vm> vm = GetVmRef(vmId);
    if (!vm) {
        QUILLET_LOG(log, Level::Warning, "VM (%1) doesn't exist. Return false", vmId);
        return false;
    }
    const bool swapOnlyCheck = KvxConfig::GetBool(true, "qel.enableSwapOnlyCheck");
    // Holding the shared pointer keeps this map alive through the loop below, even if the VM is
    // given another map meanwhile.
    const std::shared_ptr<const Vm::DatastoreMap> inUse = vm->datastoresInUse;
    const bool haveInUse = inUse && !inUse->empty();
    // The home datastore is tested by itself in two cases: when swap-only entries are about to be
    // skipped, and when no datastores in use are recorded. In the second case it decides alone.
    // With the option off and a filled map, only the map's entries are tested.
    if (swapOnlyCheck || !haveInUse) {
        Ref<Datastore> home = GetDatastore(Brix::GetDatastorePath(vm->id));
        if (!home || !home->accessibleHosts.count(hostId)) {
            QUILLET_LOG(log, Level::Verbose, "Host %1 cannot access VM's home datastore: %2 %3 ",
                        hostId, Brix::GetDatastorePath(vm->id),
                        home ? "" : "as the datastore isn't in inventory");
            return false;
        }
        if (!haveInUse) return true;
    }
    for (const auto& [key, swapOnly] : *inUse) {
        if (swapOnlyCheck && swapOnly) continue;
        auto found = _datastoresByMoId.find(key->GetString());
        // A datastore the inventory doesn't know counts as out of reach, so an incomplete
        // inventory excludes hosts rather than admitting them.
        if (found == _datastoresByMoId.end()) {
            QUILLET_LOG(log, Level::Verbose, "Can't find datastore with moId %1 on host %2 for VM %3",
                        key->GetString(), hostId, vmId);
            return false;
        }
        const Datastore& ds = *found->second;
        // The switch is asked last, so it is read only when a VM with PMem failover really has
        // such a datastore. Skipping the entry means that a PMem datastore does not tie the VM to
        // the hosts that see it.
        if (vm->pmemFailoverEnabled && ds.dsType == kDsTypePmem && pmemSwitch.Get()) {
            QUILLET_LOG(log, Level::Verbose,
                        "Skipped checking accessibility of PMem datastore: %1; host %2; VM %3",
                        ds.path, hostId, vmId);
            continue;
        }
        if (!ds.accessibleHosts.count(hostId)) {
            QUILLET_LOG(log, Level::Verbose, "Datastore %1 inaccessible for host %2", ds.path,
                        hostId);
            return false;
        }
    }
    // Only the datastore holding the peer's config is tested, not the other datastores the peer
    // uses. It applies when isCptFt is explicitly true; an unset value skips it, unlike the choice
    // of the VM to check in GetCompatHosts.
    if (checkFtPeer && vm->isCptFt.IsSet() && vm->isCptFt.GetValue() && vm->ftPairCfg.IsSet()) {
        Ref<Datastore> peer = GetDatastore(Brix::GetDatastorePath(vm->ftPairCfg.GetValue()));
        if (!peer || !peer->accessibleHosts.count(hostId)) {
            QUILLET_LOG(log, Level::Verbose,
                        "Unable to access FT peer VM's config %1 on host %2 for VM %3",
                        vm->ftPairCfg.GetValue(), hostId, vmId);
            return false;
        }
    }
    return true;
}

void InventoryManagerImpl::CollectHostsWithStorageAccess(const std::vector<std::string>& hostIds,
                                                         const std::string& vmId,
                                                         bool checkFtPeer,
                                                         std::set<std::string>& out,
                                                         std::string& text,
                                                         PmemSwitchRead* pmemSwitch) {
    PmemSwitchRead own;
    // A caller that checks several VMs passes its own switch object so that they share one
    // reading; with null, the reading lasts for this call only.
    PmemSwitchRead& read = pmemSwitch ? *pmemSwitch : own;
    for (const std::string& hostId : hostIds) {
        if (!CanHostAccessVmStorage(hostId, vmId, checkFtPeer, read)) continue;
        out.insert(hostId);
        text += hostId + ", ";
    }
    // Cuts the separator after the last host: "h1, h2, " becomes "h1, h2". The last two characters
    // go whatever they are, so text has to come in empty, which is why GetCompatHosts clears it
    // before its second attempt.
    if (text.size() >= 2) text.resize(text.size() - 2);
}

// Only ever turns componentHealthy off; nothing here sets it back to true. One registration on a
// missing or non-live host is enough, even when another is on a live host. It writes to the record
// it is given and accepts null, which GetFtVmPairs relies on for a VM without a partner.
void InventoryManagerImpl::ResetComponentHealth(const Ref<Vm>& vm) {
    Quillet::Service::Logger* log = InvtLogger();
    if (!vm) {
        QUILLET_LOG(log, Level::Verbose, "VM is NULL, returning");
        return;
    }
    if (vm->hostRegistrations.empty()) {
        QUILLET_LOG(log, Level::Verbose,
                    "VM (%1) is NOT on any host. Set component health to false", vm->id);
        vm->componentHealthy = false;
        return;
    }
    size_t reset = 0;
    for (const auto& [hostId, moId] : vm->hostRegistrations) {
        Ref<Host> host = GetHost(hostId);
        if (!host) {
            QUILLET_LOG(log, Level::Verbose,
                        "No valid host for hostId %1 (VM:%2). Set component health status to "
                        "false (unhealthy).",
                        hostId, vm->id);
        } else if (host->state == SlaveInfo::Live) {
            QUILLET_LOG(log, Level::Verbose,
                        "VM (%1) on live host (%2). Leaving health status as is.", vm->id, hostId);
            continue;
        } else {
            QUILLET_LOG(log, Level::Verbose,
                        "VM (%1) is associated with host %2 in state %3. Setting its component "
                        "health status to false (unhealthy)",
                        vm->id, hostId, host->state);
        }
        vm->componentHealthy = false;
        ++reset;
    }
    if (reset != 0)
        QUILLET_LOG(log, Level::Verbose,
                    "Num hosts VM (%1) was running on where health status was reset: %2", vm->id,
                    reset);
}

// ---- distributed-storage datastore kind ----

uint32_t InventoryManagerImpl::DetermineDraloDsType(const Zund::Datastore_::Info* info,
                                                    uint32_t dsType) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::string name = info ? info->name : std::string();
    QUILLET_LOG(log, Level::Verbose, "Determining Dralo type for datastore: %1 (%2)", name,
                dsType);
    // Comes before the type test, so without ZEZ support every datastore is unknown, including
    // those of other types that would otherwise be none.
    if (!IsZezSupported()) return kDraloUnknown;
    if (dsType != kDsTypeDralo) return kDraloNone;
    if (!info || !info->aliasOf.IsSet()) {
        QUILLET_LOG(log, Level::Warning,
                    "aliasOf not found in Datastore of %1; Returning DRALO_UNKNOWN", name);
        return kDraloUnknown;
    }
    Ref<Zund::Host::ConfigInfo> config;
    try {
        // The configuration comes through a replaceable function that may be unset, may throw or
        // may leave config null. All three end as unknown, so no exception from this read reaches
        // the caller.
        if (_hostReads.hostConfig) _hostReads.hostConfig(config);
    } catch (const std::exception& e) {
        QUILLET_LOG(log, Level::Error,
                    "Failed while getting config with expection: %1; Returning DRALO_UNKNOWN",
                    e.what());
        return kDraloUnknown;
    }
    if (!config) {
        QUILLET_LOG(log, Level::Warning, "config not found in HostSystem; Returning DRALO_UNKNOWN");
        return kDraloUnknown;
    }
    const Zund::Dralo::Host::ConfigInfo* dralo = config->draloHostConfig.GetPtr();
    if (!dralo) {
        QUILLET_LOG(log, Level::Warning,
                    "Dralo HostConfig not found in ConfigInfo; Returning DRALO_UNKNOWN");
        return kDraloUnknown;
    }
    // With Dralo not enabled, this host belongs to no such cluster of its own, so the datastore
    // must come from another one. That is settled before clusterInfo is looked at, which may then
    // be absent without making the answer unknown.
    if (dralo->enabled != 1) {
        QUILLET_LOG(log, Level::Verbose, "%1 host config info not enabled; Returning DRALO_REMOTE",
                    name);
        return kDraloRemote;
    }
    if (!dralo->clusterInfo) {
        QUILLET_LOG(log, Level::Warning,
                    "clusterInfo not found in Dralo HostConfig; Returning DRALO_UNKNOWN");
        return kDraloUnknown;
    }
    if (!dralo->clusterInfo->uuid.IsSet()) {
        QUILLET_LOG(log, Level::Warning,
                    "UUID not found in Dralo HostConfigInfo ClusterInfo; Returning DRALO_UNKNOWN");
        return kDraloUnknown;
    }
    // The datastore is local when its alias names the cluster this host belongs to, and remote for
    // any other cluster.
    if (WithoutHyphens(dralo->clusterInfo->uuid.GetValue()) ==
        WithoutHyphens(info->aliasOf.GetValue())) {
        QUILLET_LOG(log, Level::Verbose, "%1 is a local Dralo datastore", name);
        return kDraloLocal;
    }
    QUILLET_LOG(log, Level::Verbose, "%1 is a remote Dralo datastore", name);
    return kDraloRemote;
}

// Works the kind out afresh from the host's datastore info, unlike HasDraloKind, which reads the
// kind stored in the inventory. The inventory is asked first, so an id it doesn't know costs no
// host read.
uint32_t InventoryManagerImpl::GetDraloDsTypeOfDatastore(const std::string& moId,
                                                         uint32_t dsType) {
    Quillet::Service::Logger* log = InvtLogger();
    Ref<Datastore> ds;
    if (!GetDatastoreByMoId(moId, ds)) {
        QUILLET_LOG(log, Level::Error, "Unable to find %1 in the inventory", moId);
        return kDraloUnknown;
    }
    Ref<Zund::Datastore_::Info> info;
    if (!_hostReads.datastoreInfo || !_hostReads.datastoreInfo(moId, info) || !info) {
        QUILLET_LOG(log, Level::Error, "Unable to find ds info for %1 (%2)", moId, ds->path);
        return kDraloUnknown;
    }
    return DetermineDraloDsType(info.GetPtr(), dsType);
}

bool InventoryManagerImpl::IsLocalDraloDatastore(const std::string& moId) {
    return HasDraloKind(moId, kDraloLocal);
}

bool InventoryManagerImpl::IsRemoteDraloDatastore(const std::string& moId) {
    return HasDraloKind(moId, kDraloRemote);
}

// False covers three cases: no ZEZ support, a datastore not in the inventory, and a different
// stored kind. IsLocalDraloDatastore and IsRemoteDraloDatastore can therefore both be false for
// one datastore, and neither may be taken as the opposite of the other.
bool InventoryManagerImpl::HasDraloKind(const std::string& moId, uint32_t kind) {
    if (!IsZezSupported()) {
        QUILLET_LOG(InvtLogger(), Level::Error, "ZEZ is not enabled (or is an older host) %1",
                    moId);
        return false;
    }
    Ref<Datastore> ds;
    return GetDatastoreByMoId(moId, ds) && ds->draloDsType == kind;
}

// ---- placement and protection ----

bool InventoryManagerImpl::IsVmHostUnknown(const std::string& vmId) {
    return IsVmHostUnknownBesides(vmId, {});
}

// Tells whether the VM may be running on a host other than hostId. A powered-on VM registered on
// another host settles it at once; IsVmHostUnknownBesides would say false there, because that host
// is known. The lock is released before that call, which has to read the cluster peers without it.
bool InventoryManagerImpl::MayRunElsewhere(const std::string& vmId, const std::string& hostId) {
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        Ref<Vm> vm = GetVmRef(vmId);
        if (!vm) return false;
        // The master holds another host's registration of a VM while that
        // host reports it running (its own, while it is on here).
        if (vm->globalPowerState == poweredOn) {
            std::unordered_set<std::string> registered;
            vm->GetRegisteredHosts(registered, kLocalHostKey);
            registered.erase(hostId);
            if (!registered.empty()) return true;
        }
    }
    return IsVmHostUnknownBesides(vmId, hostId);
}

// The map is replaced as a whole, so a VM missing from hostOfVm loses its earlier entry.
// IsVmHostUnknownBesides uses it to pass over one host per VM.
void InventoryManagerImpl::SetLeftHostsOfVms(std::map<std::string, std::string> hostOfVm) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    _leftHostOfVm = std::move(hostOfVm);
}

// True means the VM may be running where the inventory can't see it. The tests run from the most
// specific to the most general: a power-on under way, a registration awaiting its report, any
// other known registration (which gives false), then peers and hosts not heard from yet. The order
// matters, since the known registration would otherwise hide the first two. The host named by
// except is left out throughout, and a VM not in the inventory gives false.
bool InventoryManagerImpl::IsVmHostUnknownBesides(const std::string& vmId,
                                                  const std::string& except) {
    // Read before the inventory lock: the cluster manager takes its own.
    const std::vector<std::string> peers =
        _hostReads.clusterPeers ? _hostReads.clusterPeers() : std::vector<std::string>();
    // A slave sends its VMs within moments of becoming one.
    constexpr int64_t kReportWaitUs = 120'000'000;
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    Ref<Vm> vm = GetVmRef(vmId);
    if (!vm) return false;
    const int64_t now = MonotonicUs();
    // The wait is 120 seconds from the moment the host went live: with liveSinceUs at
    // 1,000,000,000 it ends when now reaches 1,120,000,000. The limit keeps a slave that never
    // reports from holding a VM back forever.
    auto awaited = [&](const std::string& key, const Host& host) {
        return key != kLocalHostKey && key != except && !host.vmsReported &&
               host.state == SlaveInfo::Live &&
               now - host.liveSinceUs < kReportWaitUs;
    };
    // A power-on sent to a live slave's lumd may bring the VM on there any
    // moment until it ends, however the slave reports the VM now.
    for (const auto& [key, host] : _hosts) {
        if (key == kLocalHostKey || key == except || host->state != SlaveInfo::Live ||
            !host->startingVms.count(vmId))
            continue;
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Vm %1 is being powered on on host %2", vmId,
                    key);
        return true;
    }
    // Registered on a slave taken back that has not reported its VMs since:
    // it may run there still, whatever it was marked.
    for (const auto& [key, moId] : vm->hostRegistrations) {
        auto host = _hosts.find(key);
        if (host == _hosts.end() || !awaited(key, *host->second)) continue;
        QUILLET_LOG(InvtLogger(), Level::Verbose,
                    "Vm %1 is on host %2, which has not reported its VMs yet", vmId, key);
        return true;
    }
    // A VM registered only where it is off (the local host's registration
    // stays after a power-off) runs nowhere that is known: it is as unknown
    // as one registered nowhere.
    std::unordered_set<std::string> registered;
    vm->GetRegisteredHosts(registered, kLocalHostKey);
    registered.erase(except);
    // Another host is known to have the VM, so its place is not unknown, and hosts that have yet
    // to report need not be waited for.
    if (!registered.empty()) return false;
    // The host that left the cluster that the VM was left to, back in the
    // list but not yet a slave, stops again what it starts: its report is
    // not waited for.
    auto leftHost = _leftHostOfVm.find(vmId);
    // Without an entry for the VM this falls back to except, which the loops below pass over
    // anyway, so nothing more is left out.
    const std::string& left = leftHost == _leftHostOfVm.end() ? except : leftHost->second;
    // A new master learns of the hosts that never said hello a host time-out
    // after it became master; until then each may run anything.
    for (const std::string& peer : peers) {
        if (peer == except || peer == left || _hosts.count(peer)) continue;
        QUILLET_LOG(InvtLogger(), Level::Verbose,
                    "Vm %1 is on no known host and host %2 is not in the inventory yet", vmId,
                    peer);
        return true;
    }
    for (const auto& [key, host] : _hosts) {
        if (key == kLocalHostKey || key == except || key == left) continue;
        const char* why = nullptr;
        switch (host->state) {
            case SlaveInfo::Live:
                // The same 120-second limit as above, here for any live host, since none is known
                // to have the VM.
                if (!host->vmsReported && now - host->liveSinceUs < kReportWaitUs)
                    why = "live";
                break;
            // A host that answers pings but whose agent does not (an ex-master
            // whose agent crashed) may still run what no one has reported.
            case SlaveInfo::QELUnreachable:
                if (!host->vmsReported) why = "unreachable";
                break;
            // Its power-on list on storage says what it runs, once read; what
            // it reported while live is stale once it was lost (taken dead,
            // its VMs went off its record, though it may run them still).
            case SlaveInfo::Partitioned:
            case SlaveInfo::Isolated:
                if (host->partitionVersion == 0) why = "partitioned";
                break;
            // Hosts in the remaining states do not hold the answer up, whether they have reported
            // or not.
            default:
                break;
        }
        if (!why) continue;
        QUILLET_LOG(InvtLogger(), Level::Verbose,
                    "Vm %1 is on no known host and %2 host %3 has not reported its VMs yet", vmId,
                    why, key);
        return true;
    }
    return false;
}

// Adds the VMs to keep to out with their values and does not clear out first. A remote lock on the
// home datastore outweighs protection, so it is tested first; a home datastore missing from the
// inventory does not block the VM.
void InventoryManagerImpl::FilterProtectedVms(const std::map<std::string, int32_t>& in,
                                              std::map<std::string, int32_t>& out) {
    Quillet::Service::Logger* log = InvtLogger();
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const auto& [id, value] : in) {
        Ref<Vm> vm = GetVmRef(id);
        if (!vm) {
            QUILLET_LOG(log, Level::Warning, "VM ID %1: not in inventory, dropping %2 from list",
                        id, value);
            continue;
        }
        // Partitioned masters share the VMs out by datastore lock: the one
        // that holds it restarts them, and a start here would be a second.
        Ref<Datastore> home = GetDatastore(Brix::GetDatastorePath(id));
        if (home && home->lockedRemotely) {
            QUILLET_LOG(log, Level::Warning,
                        "VM ID %1: datastore %2 is locked by another agent, dropping %3 from "
                        "list",
                        id, home->path, value);
            continue;
        }
        if (vm->desireProtected) {
            out[id] = value;
            continue;
        }
        if (IsFtRole(*vm)) {
            // A pair that names the VM itself is treated as invalid, as it could tell nothing new
            // about protection. Such a VM, and one whose partner is missing or unprotected, falls
            // through to the final warning and is dropped.
            if (vm->ftPairCfg.IsSet() && vm->ftPairCfg.GetValue() != id) {
                Ref<Vm> partner = GetVmRef(vm->ftPairCfg.GetValue());
                if (partner && partner->desireProtected) {
                    QUILLET_LOG(log, Level::Warning,
                                "VM ID %1: not protected, but its FT pair %2 is protected. "
                                "Assuming VM is protected",
                                id, vm->ftPairCfg.GetValue());
                    out[id] = value;
                    continue;
                }
            } else {
                QUILLET_LOG(log, Level::Warning,
                            "VM ID %1 is an FT VM but it has an invalid ftPairConfig: %2", id,
                            vm->ftPairCfg.IsSet() ? vm->ftPairCfg.GetValue() : std::string());
            }
        }
        QUILLET_LOG(log, Level::Warning, "VM ID %1: not protected, dropping %2 from list", id,
                    value);
    }
}

// Besides filling out, this lowers componentHealthy on the records themselves, so the pairs carry
// the health as of this call. If both VMs of a pair are in _ftVms, each gets its own entry with
// the other as partner. emplace keeps an entry that out already has for an id.
void InventoryManagerImpl::GetFtVmPairs(FtVmPairs& out) {
    Quillet::Service::Logger* log = InvtLogger();
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    size_t inserted = 0;
    for (const auto& [id, vm] : _ftVms) {
        if (!vm) {
            QUILLET_LOG(log, Level::Verbose, "Skipping FT VM (%1) with empty VM ref.", id);
            continue;
        }
        const std::string partnerId = vm->ftPairCfg.IsSet() ? vm->ftPairCfg.GetValue() : "";
        // Null when no pair is set or the partner is not in the inventory. The VM still gets its
        // entry, so readers of out must test the second half.
        Ref<Vm> partner = partnerId.empty() ? nullptr : GetVmRef(partnerId);
        ResetComponentHealth(vm);
        ResetComponentHealth(partner);
        out.emplace(id, std::make_pair(vm, partner));
        QUILLET_LOG(log, Level::Verbose, "Inserted %1 FT VM and pair %2 into the map", id,
                    partnerId);
        ++inserted;
    }
    QUILLET_LOG(log, Level::Verbose, "Inserted %1 FT VMs into the map", inserted);
}

// An empty id and a VM not in the inventory both give false, as does an unset agentVmType; only
// the value 1 counts.
bool InventoryManagerImpl::IsMosselAgentVm(const std::string& vmId) {
    bool answer = false;
    if (!vmId.empty()) {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        Ref<Vm> vm = GetVmRef(vmId);
        answer = vm && vm->agentVmType.IsSet() && vm->agentVmType.GetValue() == 1;
    }
    QUILLET_LOG(InvtLogger(), Level::Verbose,
                "[mossel-ha] Check for MOSSEL VM returned %1 for Vm %2.", answer, vmId);
    return answer;
}

// out is replaced only when the VM, its fault domain id and that domain's hosts are all found. In
// every other case it keeps what the caller put in, so a caller that needs an empty set for "not
// found" has to pass one.
void InventoryManagerImpl::GetFaultDomainHosts(const std::string& vmId,
                                               std::set<std::string>& out) {
    Ref<Vm> vm;
    if (!GetVmCopy(vmId, vm)) {
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Vm %1 is not in inventory, skip", vmId);
        return;
    }
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    QUILLET_LOG(InvtLogger(), Level::Trivia, "Fd Id for VM %1 is %2", vmId,
                vm->vmFaultDomainId.IsSet() ? vm->vmFaultDomainId.GetValue() : "null");
    if (!vm->vmFaultDomainId.IsSet()) return;
    auto found = _faultDomainHosts.find(vm->vmFaultDomainId.GetValue());
    if (found != _faultDomainHosts.end()) out = found->second;
}

// Takes over the complete map from fault domain id to hosts; domains that are not in it are gone
// afterwards.
void InventoryManagerImpl::SetFaultDomainHosts(std::map<std::string, std::set<std::string>> hosts) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    _faultDomainHosts = std::move(hosts);
}

// ---- flattened shares ----

void InventoryManagerImpl::SetFlattenSharesEnabled(bool enabled) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    _flattenSharesEnabled = enabled;
}

// Averages the shares of this host's powered-on VMs into a rate per vCPU and per MB, which
// FlattenVmShares then applies to single VMs. Two VMs with 2 and 6 vCPUs and 4000 shares each give
// 8000 / 8 = 1000 per vCPU. Both rates are 0 when flattening is off or there is nothing to
// average, and 0 tells FlattenVmShares to leave that resource alone.
void InventoryManagerImpl::ComputeShareRates(double& cpuPerVcpu, double& memPerMb) {
    Quillet::Service::Logger* log = InvtLogger();
    cpuPerVcpu = 0;
    memPerMb = 0;
    std::vector<Ref<Vm>> vms;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // The lock covers only the reading of the switch, so the configuration reads below, which
        // may go to the host, do not hold up the inventory.
        if (!_flattenSharesEnabled) return;
    }
    GetHostVms(GetLocalHostId(), vms);
    int64_t sumCpu = 0, sumMem = 0, sumCpuShares = 0, sumMemShares = 0;
    for (const Ref<Vm>& vm : vms) {
        if (vm->globalPowerState != poweredOn) continue;
        Ref<Zund::Vm::ConfigInfo> config;
        if (_hostReads.vmConfig) _hostReads.vmConfig(vm->id, config);
        // A VM without configuration is left out of sizes and shares alike, so it does not skew
        // the averages.
        if (!config || !config->hardware) {
            QUILLET_LOG(log, Level::Error,
                        "VM config or hardware is null. Cannot compute its shares (vmid %1)",
                        vm->id);
            continue;
        }
        sumCpu += config->hardware->numCPU;
        sumMem += config->hardware->memoryMB;
        sumCpuShares += SharesOf(config->cpuAllocation);
        sumMemShares += SharesOf(config->memoryAllocation);
    }
    // Both rates are set together or not at all: a zero in any of the four sums leaves both at 0.
    // This also rules out a division by zero.
    if (sumMemShares >= 1 && sumCpu > 0 && sumMem > 0 && sumCpuShares >= 1) {
        cpuPerVcpu = static_cast<double>(sumCpuShares) / static_cast<double>(sumCpu);
        memPerMb = static_cast<double>(sumMemShares) / static_cast<double>(sumMem);
    }
    if (log->IsEnabled(Level::Verbose))
        QUILLET_LOG(log, Level::Verbose,
                    "Shares per VCPU=%1, Shares Per MB=%2, sumMem=%3, sumCpu=%4, "
                    "sumMemShares=%5, sumCpuShares=%6",
                    cpuPerVcpu, memPerMb, sumMem, sumCpu, sumMemShares, sumCpuShares);
}

// Gives the VM the shares its size earns at the common rates: at 1000 per vCPU, a VM with 2 vCPUs
// and 4000 shares goes to 2000. True means that spec received at least one allocation and is worth
// sending; on false it is as it came in.
bool InventoryManagerImpl::FlattenVmShares(const std::string& vmId, double cpuPerVcpu,
                                           double memPerMb, Zund::Vm::ConfigSpec* spec) {
    Quillet::Service::Logger* log = InvtLogger();
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        if (!_flattenSharesEnabled) return false;
    }
    if (!spec) return false;
    Ref<Zund::Vm::ConfigInfo> config;
    try {
        if (_hostReads.vmConfig) _hostReads.vmConfig(vmId, config);
    } catch (const std::exception& e) {
        QUILLET_LOG(log, Level::Error, "Failed to compute flattened shares for VM id %1: %2", vmId,
                    e.what());
        return false;
    }
    if (!config || !config->hardware) {
        // With both rates at 0 nothing would have been changed anyway, so the missing
        // configuration is not logged as an error.
        if (cpuPerVcpu > 0 || memPerMb > 0)
            QUILLET_LOG(log, Level::Error,
                        "Vm config or hardware is null. Cannot change shares (vmid %1)", vmId);
        return false;
    }
    bool changed = false;
    if (cpuPerVcpu > 0 &&
        Rescale(config->cpuAllocation, config->hardware->numCPU, cpuPerVcpu,
                "Changing cpu shares from %1 to %2", "Cpu allocation is null (vmid %1)", vmId)) {
        // Rescale has already put the new shares into this allocation, so its other settings
        // travel along unchanged. An allocation that needs no change is not put into the spec.
        spec->cpuAllocation = config->cpuAllocation;
        changed = true;
    }
    if (memPerMb > 0 &&
        Rescale(config->memoryAllocation, config->hardware->memoryMB, memPerMb,
                "Changing memory shares from %1 to %2", "Memory allocation is null (vmid %1)",
                vmId)) {
        spec->memoryAllocation = config->memoryAllocation;
        changed = true;
    }
    return changed;
}

// ---- thumbprints for fault tolerance ----

void InventoryManagerImpl::PushFtThumbprints(const std::unordered_set<std::string>& add,
                                             const std::unordered_set<std::string>& remove) {
    Quillet::Service::Logger* log = InvtLogger();
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // The connection state is read under the lock, which is released before lumd is called.
        // When not connected, the method returns without keeping the two sets.
        if (_hostAgentConnectState != Connected) {
            QUILLET_LOG(log, Level::Warning,
                        "Connection to lumd is not ready yet, it will be retried once the "
                        "connection is established");
            return;
        }
    }
    Ref<Zund::Host::SslThumbprintInfo> info(new Zund::Host::SslThumbprintInfo());
    info->principal = KvxConst::ServiceAccount;
    info->ownerTag = "Tolvex.Hova.Ft";
    QUILLET_LOG(log, Level::Verbose, "Push thumbprints using add(%1)/remove(%2) semantic",
                add.size(), remove.size());
    // Additions go out before removals, in two separate calls, and an empty set causes no call.
    // Both use the same info object with its array exchanged in between, so principal and owner
    // tag are the same for both.
    for (const auto& [set, action] : {std::pair{&add, "add"}, std::pair{&remove, "remove"}}) {
        if (set->empty() || !_hostReads.updateThumbprints) continue;
        info->sslThumbprints = new Ostik::Array<std::string>(
            std::vector<std::string>(set->begin(), set->end()));
        _hostReads.updateThumbprints(info.GetPtr(), action);
    }
}

// ---- what the queries read ----

void InventoryManagerImpl::SetHostReads(HostReads reads) {
    // Replaces all the functions at once. The assignment is made without the inventory lock, so it
    // should not run alongside queries. The queries here test each function before calling it, so
    // one left unset counts as "no answer".
    _hostReads = std::move(reads);
}

// Builds the reads that go to the real host through _hostConnection. The functions that need the
// manager capture it by plain pointer, so they must not outlive it. clusterPeers stays unset here,
// and until it is supplied IsVmHostUnknownBesides sees no peers.
InventoryManagerImpl::HostReads InventoryManagerImpl::DefaultHostReads() {
    HostReads reads;
    reads.vmConfig = [this](const std::string& vmId, Ref<Zund::Vm::ConfigInfo>& out) {
        std::string moId;
        {
            KvxMutex::Locker hold(_inventoryLock.GetPtr());
            Ref<Vm> vm = GetVmRef(vmId);
            // Only a VM registered on this host has a usable local id. For any other, moId stays
            // empty, no call is made and out is left as it was, which the share methods see as a
            // missing configuration.
            if (vm && vm->IsRegisteredOn(kLocalHostKey)) moId = vm->localLumdMoId;
        }
        // Runs after the lock's scope has ended, so a slow answer from the host does not block the
        // inventory.
        if (!moId.empty()) HalVm::GetConfig(*_hostConnection, moId, out);
    };
    reads.datastoreInfo = [this](const std::string& moId, Ref<Zund::Datastore_::Info>& out) {
        Ref<Ostik::MoRef> reference = Ostik::MoRef::Create(
            Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), moId);
        return HalDatastore::GetInfo(*_hostConnection, reference.GetPtr(), out);
    };
    reads.hostConfig = [this](Ref<Zund::Host::ConfigInfo>& out) {
        Ref<Ostik::MoRef> host = _hostConnection->GetEntry(HalCnx::Entry::HostSystem);
        // Without a host entry out stays null, which DetermineDraloDsType turns into unknown.
        if (!host) return;
        _hostConnection->GetStub<Zund::HostSystemStub>(Zund::HostSystem::_GetStaticType(), host.GetPtr())
            ->GetConfig(out);
    };
    reads.usedForHeartbeat = [](const std::string&) { return false; };
    reads.updateThumbprints = [this](Zund::Host::SslThumbprintInfo* info,
                                     const std::string& action) {
        Ref<Ostik::MoRef> host = _hostConnection->GetEntry(HalCnx::Entry::HostSystem);
        // Without a host entry the update is skipped silently; the caller gets no sign that
        // nothing was sent.
        if (!host) return;
        _hostConnection->GetStub<Zund::HostSystemStub>(Zund::HostSystem::_GetStaticType(), host.GetPtr())
            ->UpdateSslThumbprintInfo(info, Quillet::Optional<std::string>(action));
    };
    return reads;
}

}  // namespace Brix::Inventory
