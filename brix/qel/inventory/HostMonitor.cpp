/*
 * Turns one set of lumd property updates into at most one change record for the local host and
 * hands it to the queueHostChange source. OnUpdate moves the network configuration to the front of
 * the set, because switches and opaque networks refer to NICs by key or zone and are resolved to
 * device names through the cached configuration. The record is created by the first property with
 * something to report, so a set without one queues nothing. The cached configuration outlives the
 * set and is used without the lock, while the sources and the remembered version answer are
 * guarded by it.
 */
#include "brix/qel/inventory/HostMonitor.h"

#include <deque>

#include "bindings/zund/zund.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/InventoryObjBase.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxUtil.h"
#include "quillet/system/Logger.h"

namespace Brix {

using Brix::Inventory::Host;
using Brix::Inventory::InvtLogger;
using Brix::Notifications::HostStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;
namespace Q = Ostik::Core::PropertyCollector_;

namespace {

// Integer properties arrive boxed in the width of their declared type.
bool ReadInteger(Ostik::Any* value, int64_t& out) {
    // The cast of a null value or of another type gives null, so each line falls through to the
    // next width. When none fits, out keeps its old value and the result is false.
    if (auto* v = dynamic_cast<Ostik::Primitive<int64_t>*>(value)) return out = v->value, true;
    if (auto* v = dynamic_cast<Ostik::Primitive<int32_t>*>(value)) return out = v->value, true;
    if (auto* v = dynamic_cast<Ostik::Primitive<int16_t>*>(value)) return out = v->value, true;
    return false;
}

// An unreadable or missing value gives an unset result. Assigned to a record field, that leaves
// the field unset, which the inventory takes as "not reported" and does not store.
template <class T>
Quillet::Optional<T> Integer(Ostik::Any* value) {
    int64_t number = 0;
    if (!ReadInteger(value, number)) return {};
    return static_cast<T>(number);
}

// A limit has three states: a number, null for a limit without a value, and unset for a limit this
// set did not mention. Null has to be set explicitly, because it clears the host's has-value flag,
// while unset leaves the flag as it is.
void SetLimit(Brix::Notifications::TriState<int32_t>& field, Ostik::Any* value) {
    Quillet::Optional<int32_t> number = Integer<int32_t>(value);
    if (number.IsSet())
        field.Set(number.GetValue());
    else
        field.SetNull();
}

// Whether path lies below collection: one of its elements or their fields.
bool IsBelow(const std::string& path, const std::string& collection) {
    // With the collection "config.network.proxySwitch", the path
    // "config.network.proxySwitch[3].pnic" is below it, while the collection itself and a longer
    // name such as "config.network.proxySwitches" are not. The size test comes first so that
    // path[n] is a character of the path.
    const size_t n = collection.size();
    return path.size() > n && path.compare(0, n, collection) == 0 &&
           (path[n] == '.' || path[n] == '[');
}

// The network must not be null, but its NIC list and the entries may be. The result points into
// the configuration, so it is good only while that configuration is held.
const Zund::Host::PhysicalNic* FindPnic(Zund::Host::NetworkInfo* network, const std::string& key) {
    for (size_t i = 0; network->pnic && i < network->pnic->GetLength(); ++i) {
        const Zund::Host::PhysicalNic* nic = network->pnic->Get(i);
        if (nic && nic->key.IsSet() && nic->key.GetValue() == key) return nic;
    }
    return nullptr;
}

// The devices of the NICs whose keys are listed, in list order; keys that
// name no NIC of the configuration are left out.
void AppendDevices(Zund::Host::NetworkInfo* network, const Ostik::Array<std::string>* keys,
                   const std::function<void(const std::string&)>& add) {
    // A null key list adds nothing. The callback lets HandleProxySwitch collect into a set and
    // HandleOpaqueNetwork into an ordered list from the same walk.
    for (size_t i = 0; keys && i < keys->elements.size(); ++i) {
        if (const Zund::Host::PhysicalNic* nic = FindPnic(network, keys->elements[i]))
            add(nic->device);
        else
            QUILLET_LOG(InvtLogger(), Level::Verbose, "No physical NIC with key %1",
                        keys->elements[i]);
    }
}

// The opaque switch that carries the network: every NIC zone of the network
// is one of the switch's.
const Zund::Host::OpaqueSwitch* SwitchOf(Zund::Host::NetworkInfo* network,
                                        Zund::Host::OpaqueNetworkInfo* opaque) {
    // The first switch that covers the zones wins. For a network with zones a and b, a switch with
    // only a passes the first round and fails the second, so the search moves on. A network that
    // lists no zones is covered by the first non-null switch.
    for (size_t s = 0; network->opaqueSwitch && s < network->opaqueSwitch->GetLength(); ++s) {
        const Zund::Host::OpaqueSwitch* candidate = network->opaqueSwitch->Get(s);
        if (!candidate) continue;
        bool covers = true;
        for (size_t z = 0; covers && opaque->pnicZone && z < opaque->pnicZone->elements.size();
             ++z) {
            // Each zone has to prove itself anew. Without this reset, one matching zone would
            // vouch for those after it; the loop condition stops at the first zone that is not
            // found.
            covers = false;
            for (size_t k = 0; candidate->pnicZone && k < candidate->pnicZone->GetLength(); ++k) {
                const auto* zone = candidate->pnicZone->Get(k);
                if (zone && zone->key == opaque->pnicZone->elements[z]) covers = true;
            }
        }
        if (covers) return candidate;
    }
    return nullptr;
}

}  // namespace

// The lambda holds a reference to the connection, so the connection lives at least as long as any
// copy of these sources. The version is asked for on each call and is unset while there is no
// about information. Records given to this queueHostChange are dropped, so a monitor that should
// feed the inventory needs another one through SetSources.
HalHostMonitor::Sources HalHostMonitor::ConnectionSources(HalConnection& held) {
    Sources sources;
    sources.productVersion = [connection = Ref<HalConnection>(&held)]()
        -> Quillet::Optional<std::string> {
        Ref<Zund::AboutInfo> about = connection->GetAboutInfo();
        if (!about) return {};
        return about->version;
    };
    sources.queueHostChange = [](HostStateChange*) {};
    return sources;
}

HalHostMonitor::HalHostMonitor(Sources sources)
    // The same name as the datastore monitor's lock: the two never nest.
    : _lock(new KvxMutex("HalDsMonitor", kHostMonitorLockRank)), _sources(std::move(sources)) {}

// A ZEZ answer already remembered is kept when the sources change. An OnUpdate that has taken its
// copy of the old sources still queues through them.
void HalHostMonitor::SetSources(Sources sources) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _sources = std::move(sources);
}

// Returns a copy so that the caller can run the callbacks after the lock is released. Called under
// the lock, queueHostChange would nest its own locks inside this one.
HalHostMonitor::Sources HalHostMonitor::GetSources() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _sources;
}

void HalHostMonitor::OnUpdate(ObjectUpdates* updates) {
    Quillet::Service::Logger* log = InvtLogger();
    // The network configuration goes first: the switches and opaque
    // networks of the same set are named through it.
    std::deque<Q::Change*> changes;
    // The list holds plain pointers into the update set, which stays alive for the length of the
    // call. Null updates and null changes are passed over.
    for (size_t i = 0; updates && i < updates->GetLength(); ++i) {
        Q::ObjectUpdate* update = updates->Get(i);
        for (size_t c = 0; update && update->changeSet && c < update->changeSet->GetLength(); ++c) {
            Q::Change* change = update->changeSet->Get(c);
            if (!change) continue;
            // A set that arrives as proxySwitch, then network, is handled as network, then
            // proxySwitch. Otherwise the switch would be resolved through the previous
            // configuration, or through none at all on the first update.
            if (change->name == "config.network")
                changes.push_front(change);
            else
                changes.push_back(change);
        }
    }
    Ref<HostStateChange> record;
    // Creates the record on first use. A branch that calls fill() therefore causes a record to be
    // queued, even if the value it stores turns out to be unset.
    auto fill = [&]() -> HostStateChange& {
        if (!record) record = new HostStateChange(Brix::Inventory::kLocalHostKey);
        return *record;
    };
    for (Q::Change* change : changes) {
        const std::string& name = change->name;
        Ostik::Any* value = change->val.GetPtr();
        if (name == "hardware.cpuInfo.hz") {
            fill().cpuFrequencyHz = Integer<int64_t>(value);
        } else if (name == "hardware.cpuInfo.numCpuCores") {
            fill().numCpuCores = Integer<int16_t>(value);
        } else if (name == "hardware.memorySize") {
            fill().totalMemoryBytes = Integer<int64_t>(value);
        } else if (name == "summary.runtime.cpu.reservationUsedForVm") {
            fill().reservedCpu = Integer<int64_t>(value);
        } else if (name == "summary.runtime.cpu.unreservedForVm") {
            fill().unreservedCpu = Integer<int64_t>(value);
        } else if (name == "summary.runtime.memory.reservationUsedForVm") {
            fill().reservedMem = Integer<int64_t>(value);
        } else if (name == "summary.runtime.memory.unreservedForVm") {
            fill().unreservedMem = Integer<int64_t>(value);
        } else if (name == "config.network") {
            // Only the cache changes here, so a set with nothing but this property queues no
            // record. A value that is null or of another type empties the cache, and from then on
            // switches are reported without NICs until a new configuration comes.
            _networkInfo = dynamic_cast<Zund::Host::NetworkInfo*>(value);
        } else if (name == "config.network.proxySwitch") {
            // The map replaces the host's whole switch map. A null or empty list still sets the
            // field, to an empty map, which says that the host has no switches rather than that
            // nothing was reported.
            HostStateChange::ProxySwitchMap switches;
            switches.max_load_factor(1.0f);
            auto* list = dynamic_cast<Ostik::DataArray<Zund::Host::HostProxySwitch>*>(value);
            for (size_t i = 0; list && i < list->GetLength(); ++i)
                if (Zund::Host::HostProxySwitch* proxy = list->Get(i))
                    switches[proxy->key] = HandleProxySwitch(proxy);
            fill().dvsSwitchInfoMap = switches;
        } else if (name == "config.network.opaqueNetwork") {
            HostStateChange::OpaqueNetworkMap networks;
            auto* list = dynamic_cast<Ostik::DataArray<Zund::Host::OpaqueNetworkInfo>*>(value);
            // Indexing the map creates the entry before the NICs are looked up, so a network whose
            // NICs cannot be found is still listed, with an empty NIC list. Two entries with the
            // same id but different types add their NICs to one list.
            for (size_t i = 0; list && i < list->GetLength(); ++i)
                if (Zund::Host::OpaqueNetworkInfo* network = list->Get(i))
                    HandleOpaqueNetwork(network, networks[network->opaqueNetworkId]);
            fill().pelkanNetworkInfoMap = networks;
        } else if (IsBelow(name, "config.network.proxySwitch") ||
                   IsBelow(name, "config.network.opaqueNetwork")) {
            // The filter asks for whole values only; a part of one cannot
            // be merged, so it is refused rather than guessed at.
            QUILLET_LOG(log, Level::Error, "[HalHostMonitor] Ignoring partial update of %1", name);
        } else if (name == "summary.config.product.version") {
            // Unset also takes back a version that an earlier change of the same set may have
            // stored, so the last change decides.
            if (auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(value))
                fill().version = text->value;
            else
                fill().version.Unset();
        } else if (name == "capability.maxHostSupportedVcpus") {
            SetLimit(fill().maxVCpu, value);
        } else if (name == "capability.maxHostRunningVms") {
            SetLimit(fill().maxVm, value);
        } else if (name == "runtime.inMaintenanceMode") {
            if (auto* flag = dynamic_cast<Ostik::Primitive<bool>*>(value))
                fill().inMaintenanceMode = flag->value;
            else
                fill().inMaintenanceMode.Unset();
        } else if (name == "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo") {
            HostStateChange::PhysicalNicMap nics;
            nics.max_load_factor(1.0f);
            auto* list = dynamic_cast<
                Ostik::DataArray<Zund::Host::RuntimeInfo_::PnicNetworkResourceInfo>*>(value);
            for (size_t i = 0; list && i < list->GetLength(); ++i) {
                auto* resource = list->Get(i);
                if (!resource) continue;
                // A new object is built for each report instead of updating an old one, because
                // hosts and their copies share these objects and count on them not changing.
                Ref<Host::PhysicalNicInfo> info(new Host::PhysicalNicInfo);
                // A NIC without a bandwidth figure counts as having none to give.
                info->availBandwidth = resource->availableBandwidthForVMTraffic.GetValueOr(0);
                for (size_t v = 0;
                     resource->placedVirtualNics && v < resource->placedVirtualNics->GetLength();
                     ++v) {
                    auto* placed = resource->placedVirtualNics->Get(v);
                    // A VM with the id 12 and a virtual NIC with the key 4000 give "124000". A
                    // placed NIC without a VM is left out, as it would have no id to start with.
                    if (placed && placed->vm)
                        info->vnics.insert(placed->vm->GetId() + placed->vnicKey);
                }
                nics[resource->pnicDevice] = info;
            }
            fill().physicalNicInfoMap = nics;
        } else if (name == "runtime.draloRuntimeInfo.membershipList" ||
                   name == "runtime.draloRuntimeInfo.accessGenNo") {
            // This may ask the source for the product version the first time. On a ZEZ host the
            // change is dropped and creates no record; on others the record only says that access
            // may have changed, and Apply decides whether that matters.
            if (IsZezSupported()) {
                QUILLET_LOG(log, Level::Verbose,
                            "Ignoring the propertyUpdate %1 on the host as FSS DRALO_ZEZ is "
                            "enabled",
                            name);
            } else {
                QUILLET_LOG(log, Level::Verbose,
                            "[HalHostMonitor] VM Access affected by propertyPath %1 on host %2",
                            name, Brix::Inventory::kLocalHostKey);
                fill().draloVmAccessibility = true;
            }
        }
    }
    if (!record) return;
    // Queued once, after the whole set has been read, so the inventory gets all of the set's
    // changes together.
    Sources sources = GetSources();
    if (sources.queueHostChange) sources.queueHostChange(record.GetPtr());
}

Ref<Host::ProxySwitchInfo> HalHostMonitor::HandleProxySwitch(
    Zund::Host::HostProxySwitch* proxySwitch) {
    // The uuid and the free ports are filled in before the NICs are looked at, so a missing
    // network configuration costs only the NIC names. The result is never null, which Serialize
    // and Apply rely on when they read through it.
    Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
    info->uuid = proxySwitch->dvsUuid;
    info->ports = proxySwitch->numPortsAvailable;
    if (!proxySwitch->pnic || proxySwitch->pnic->elements.empty()) return info;
    if (!_networkInfo) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "[HalHostMonitor::HandleProxySwitch] cannot process update for switch %1 "
                    "since have no cached copy of NetworkInfo. Ignore pnic update.",
                    info->uuid);
        return info;
    }
    AppendDevices(_networkInfo.GetPtr(), proxySwitch->pnic.GetPtr(),
                  [&](const std::string& device) { info->pnics.insert(device); });
    return info;
}

void HalHostMonitor::HandleOpaqueNetwork(Zund::Host::OpaqueNetworkInfo* network,
                                         std::vector<std::string>& pnics) {
    // The entry already exists in the caller's map at this point, so returning early reports the
    // network with no NICs.
    if (!_networkInfo) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "[HalHostMonitor::HandleOpaqueNetwork] Since NetworkInfo is not cached for "
                    "pelkan opaque network %1, ignore pnic update.",
                    network->opaqueNetworkId);
        return;
    }
    Zund::Host::NetworkInfo* config = _networkInfo.GetPtr();
    Zund::Host::OpaqueNetworkInfo* known = nullptr;
    for (size_t i = 0; !known && config->opaqueNetwork && i < config->opaqueNetwork->GetLength();
         ++i) {
        Zund::Host::OpaqueNetworkInfo* entry = config->opaqueNetwork->Get(i);
        // The update serves only to identify the network; the zones come from the cached entry. Id
        // and type must both agree, as the same id may appear under another type.
        if (entry && entry->opaqueNetworkId == network->opaqueNetworkId &&
            entry->opaqueNetworkType == network->opaqueNetworkType)
            known = entry;
    }
    if (!known) return;
    if (const Zund::Host::OpaqueSwitch* carrier = SwitchOf(config, known))
        AppendDevices(config, carrier->pnic.GetPtr(),
                      [&](const std::string& device) { pnics.push_back(device); });
}

bool HalHostMonitor::IsZezSupported() {
    Quillet::Service::Logger* log = InvtLogger();
    // The lock stays held while the source is asked, so two threads cannot both fetch the version
    // and store an answer. A slow source holds up SetSources and GetSources meanwhile.
    KvxMutex::Locker hold(_lock.GetPtr());
    if (_zezSupported.IsSet()) return _zezSupported.GetValue();
    Quillet::Optional<std::string> version =
        _sources.productVersion ? _sources.productVersion() : Quillet::Optional<std::string>();
    // This false is not remembered. The next call asks again, so a host that could not give its
    // version at first can still be found to support ZEZ.
    if (!version.IsSet()) {
        QUILLET_LOG(log, Level::Error,
                    "Could not get product version, treating as ZEZ unsupported host");
        return false;
    }
    const bool supported = KvxUtil_MatchProductVersion("7.0.1-0<", version.GetValue(), "0");
    // Both answers are remembered, not only true; the first branch tests whether an answer is set,
    // not what it is.
    _zezSupported = supported;
    QUILLET_LOG(log, Level::Verbose,
                supported ? "Found ZEZ supported host, version: %1"
                          : "Found ZEZ unsupported host, version: %1",
                version.GetValue());
    return supported;
}

}  // namespace Brix
