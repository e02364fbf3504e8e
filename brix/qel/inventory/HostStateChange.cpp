/*
 * Writes a host change as text, reads it back, and applies it to an inventory. The text has no
 * field names, so Serialize and Deserialize must handle the same fields in the same order; the
 * last four may be missing from the end. Apply finds or adds the host, compares each field that is
 * set with what the host holds, stores the differences and returns whether there were any. On the
 * way it also alters the change itself, raising capacityIncreased when the host may now have room
 * for more.
 */
#include "brix/public/HostStateChange.h"

#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/ChangeText.h"
#include "quillet/system/Logger.h"

namespace Brix::Notifications {

using Brix::Inventory::ChangeTextReader;
using Brix::Inventory::ChangeTextWriter;
using Brix::Inventory::Host;
using Brix::Inventory::InvtLogger;
namespace Level = Quillet::Service::Level;

bool HostStateChange::Create(const std::string& text,
                             Quillet::Ref<HostStateChange>& out) {
    return Brix::Inventory::CreateFrom(text, out);
}

// The host's id, its state, fromSlave and draloVmAccessibility are not written, so they do not
// survive a round trip and whoever reads the text has to supply them.
void HostStateChange::Serialize(std::string& out) const {
    ChangeTextWriter w(out);
    w.Number(removed);
    w.Opt(reservedMem);
    w.Opt(reservedCpu);
    w.Opt(unreservedMem);
    w.Opt(unreservedCpu);
    w.Number(capacityIncreased);
    w.Opt(lumdHttpPort);
    // A flag comes before the count to keep two cases apart: an unset map writes only a false
    // flag, while a set but empty one writes a true flag and the count 0, which clears the host's
    // switches when applied.
    w.Number(dvsSwitchInfoMap.IsSet());
    if (dvsSwitchInfoMap.IsSet()) {
        w.Number(static_cast<int32_t>(dvsSwitchInfoMap->size()));
        // The map and the NIC set are unordered, so two equal records may give different texts.
        // Compare records by their fields, not by their text.
        for (const auto& [key, info] : *dvsSwitchInfoMap) {
            w.String(key);
            w.String(info->uuid);
            w.Number(info->ports);
            w.Number(static_cast<int32_t>(info->pnics.size()));
            for (const std::string& pnic : info->pnics) w.String(pnic);
        }
    }
    w.Number(pelkanNetworkInfoMap.IsSet());
    if (pelkanNetworkInfoMap.IsSet()) {
        w.Number(static_cast<int32_t>(pelkanNetworkInfoMap->size()));
        for (const auto& [network, pnics] : *pelkanNetworkInfoMap) {
            w.String(network);
            w.Number(static_cast<int32_t>(pnics.size()));
            for (const std::string& pnic : pnics) w.String(pnic);
        }
    }
    w.Opt(version);
    w.Tri(maxVm);
    w.Tri(maxVCpu);
    w.Opt(inMaintenanceMode);
    w.Number(physicalNicInfoMap.IsSet());
    if (physicalNicInfoMap.IsSet()) {
        w.Number(static_cast<int32_t>(physicalNicInfoMap->size()));
        for (const auto& [device, info] : *physicalNicInfoMap) {
            w.String(device);
            w.Number(info->availBandwidth);
            w.Number(static_cast<int32_t>(info->vnics.size()));
            for (const std::string& vnic : info->vnics) w.String(vnic);
        }
    }
    w.Opt(cpuLoadMHz);
    w.Opt(memLoadMB);
    w.Opt(cpuFrequencyHz);
    w.Opt(numCpuCores);
    w.Opt(totalMemoryBytes);
    // Last, and only when set: a record without it is the bytes an agent
    // that never sends it writes, and a reader that stops before it leaves
    // it unset.
    const bool starting = startingVms.IsSet();
    // The reader goes by position, so a field that is set forces out all those before it. With
    // only endsVmReport set, ends and loaded are both true: lumdAnswering and vmsLoaded are
    // written as unset, then endsVmReport, and nothing for startingVms. With none of the four set,
    // nothing is added at all.
    const bool ends = endsVmReport.IsSet() || starting;
    const bool loaded = vmsLoaded.IsSet() || ends;
    if (lumdAnswering.IsSet() || loaded) w.Opt(lumdAnswering);
    if (loaded) w.Opt(vmsLoaded);
    if (ends) w.Opt(endsVmReport);
    if (starting) {
        // An empty set is written too, with the count 0. It tells the reader that no power-on is
        // under way any more, which an unset field would not.
        w.Number(true);
        w.Number(static_cast<int32_t>(startingVms.GetValue().size()));
        for (const std::string& vm : startingVms.GetValue()) w.String(vm);
    }
}

namespace {

// On failure out keeps the names read so far; the callers give up the whole map or set then, so a
// partial list is not used.
bool ReadNames(ChangeTextReader& r, int32_t count, std::vector<std::string>& out) {
    for (int32_t i = 0; i < count; ++i) {
        std::string name;
        if (!r.String(name)) return false;
        out.push_back(std::move(name));
    }
    return true;
}

// Strict about length: if the text ends before the announced number of switches, the read fails
// and the whole record is refused. A key that occurs twice keeps its last entry.
bool ReadDvsMap(ChangeTextReader& r, HostStateChange::ProxySwitchMap& map) {
    int32_t count = 0;
    if (!r.Count(count)) return false;
    for (int32_t i = 0; i < count; ++i) {
        std::string key;
        Quillet::Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
        int32_t pnics = 0;
        std::vector<std::string> names;
        if (!r.String(key) || !r.String(info->uuid) || !r.Number(info->ports) ||
            !r.Count(pnics) || !ReadNames(r, pnics, names))
            return false;
        info->pnics.insert(names.begin(), names.end());
        map[key] = info;
    }
    return true;
}

bool ReadPelkanMap(ChangeTextReader& r, HostStateChange::OpaqueNetworkMap& map) {
    int32_t count = 0;
    if (!r.Count(count)) return false;
    for (int32_t i = 0; i < count; ++i) {
        std::string network;
        int32_t pnics = 0;
        std::vector<std::string> names;
        if (!r.String(network) || !r.Count(pnics) || !ReadNames(r, pnics, names))
            return false;
        // The list keeps the order of the text. That matters, because Apply compares these lists
        // element by element and would take another order for a change.
        map[network] = std::move(names);
    }
    return true;
}

// An entry list cut short by the end of the text keeps what was read.
bool ReadPnicMap(ChangeTextReader& r, HostStateChange::PhysicalNicMap& map) {
    int32_t count = 0;
    if (!r.Count(count)) return false;
    // With a count of 3 and a text that ends after two complete entries, the map gets those two
    // and the read succeeds. The two strict readers above would fail on the same text.
    for (int32_t i = 0; i < count && !r.AtEnd(); ++i) {
        std::string device;
        Quillet::Ref<Host::PhysicalNicInfo> info(new Host::PhysicalNicInfo);
        int32_t vnics = 0;
        if (!r.String(device) || !r.Number(info->availBandwidth) || !r.Count(vnics))
            return false;
        // If the text ends among the virtual NICs, the NIC is still stored with those read so far.
        for (int32_t v = 0; v < vnics && !r.AtEnd(); ++v) {
            std::string vnic;
            if (!r.String(vnic)) return false;
            info->vnics.insert(std::move(vnic));
        }
        map[device] = info;
    }
    return true;
}

}  // namespace

// Most fields are read straight into this object, so after a false return it may be partly filled
// and should be discarded.
bool HostStateChange::Deserialize(const std::string& text) {
    ChangeTextReader r(text);
    Quillet::Service::Logger* log = InvtLogger();
    r.Number(removed);
    r.Opt(reservedMem);
    r.Opt(reservedCpu);
    r.Opt(unreservedMem);
    r.Opt(unreservedCpu);
    r.Number(capacityIncreased);
    // The six reads above are judged together here instead of one by one.
    if (r.Failed()) {
        QUILLET_LOG(log, Level::Error, "Invalid input stream: capacityIncreased");
        return false;
    }
    r.Opt(lumdHttpPort);
    bool set = false;
    if (r.Number(set) && set) {
        ProxySwitchMap map;
        // The map is built aside and moved in only once it has been read completely, so a failed
        // read does not leave half a map in the record.
        map.max_load_factor(1.0f);
        if (!ReadDvsMap(r, map)) {
            QUILLET_LOG(log, Level::Error,
                        "Error deserializing dvsSwitchInfoMap: data=%1", text);
            return false;
        }
        dvsSwitchInfoMap = std::move(map);
    }
    set = false;
    if (r.Number(set) && set) {
        OpaqueNetworkMap map;
        if (!ReadPelkanMap(r, map)) {
            QUILLET_LOG(log, Level::Error,
                        "Error deserializing pelkanNetworkInfoMap: data=%1", text);
            return false;
        }
        pelkanNetworkInfoMap = std::move(map);
    }
    if (!r.Opt(version)) {
        QUILLET_LOG(log, Level::Error, "Error deserializing version: data=%1", text);
        return false;
    }
    r.Tri(maxVm);
    r.Tri(maxVCpu);
    r.Opt(inMaintenanceMode);
    set = false;
    if (r.Number(set) && set) {
        PhysicalNicMap map;
        map.max_load_factor(1.0f);
        if (!ReadPnicMap(r, map)) {
            QUILLET_LOG(log, Level::Error,
                        "Error deserializing physicalNicInfoMap: data=%1", text);
            return false;
        }
        physicalNicInfoMap = std::move(map);
    }
    r.Opt(cpuLoadMHz);
    r.Opt(memLoadMB);
    r.Opt(cpuFrequencyHz);
    r.Opt(numCpuCores);
    r.Opt(totalMemoryBytes);
    // A text may end before any of the last four fields, and those not reached stay unset. One
    // that ends after lumdAnswering, for example, leaves vmsLoaded, endsVmReport and startingVms
    // unset, and Apply then takes the first two as true.
    if (!r.AtEnd()) r.Opt(lumdAnswering);
    if (!r.AtEnd()) r.Opt(vmsLoaded);
    if (!r.AtEnd()) r.Opt(endsVmReport);
    if (!r.AtEnd()) {
        bool set = false;
        int32_t count = 0;
        std::vector<std::string> vms;
        // The count and names follow only a true flag. A false flag is valid and leaves the field
        // unset, unlike a true flag with the count 0, which sets an empty set.
        if (!r.Number(set) || (set && (!r.Count(count) || !ReadNames(r, count, vms)))) {
            QUILLET_LOG(log, Level::Error, "Error deserializing startingVms: data=%1", text);
            return false;
        }
        // The set drops repeated names and gives the names an order, so it can be compared
        // directly with the host's.
        if (set) startingVms = std::set<std::string>(vms.begin(), vms.end());
    }
    return true;
}

}  // namespace Brix::Notifications

namespace Brix::Notifications {

namespace {

// The table follows the numeric order of SlaveState, Live at 0 to Isolated at 4. A new state needs
// a name here and a higher bound, or it is logged as an empty string.
const char* SlaveStateName(uint32_t state) {
    static const char* const names[] = {"Live", "QELUnreachable", "Dead", "Partitioned",
                                        "Isolated"};
    return state < 5 ? names[state] : "";
}

std::string Names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += name + " ";
    return out;
}

// Compares which objects the maps hold, not what is in them, which is enough as the objects do not
// change once built. A map rebuilt with equal values, as each read from text gives, therefore
// counts as different. With equal sizes, finding each of our keys in the other map proves that it
// has no extra ones.
template <class Map>
bool SameObjects(const Map& ours, const Map& theirs) {
    if (ours.size() != theirs.size()) return false;
    for (const auto& [key, value] : ours) {
        auto found = theirs.find(key);
        if (found == theirs.end() || found->second.GetPtr() != value.GetPtr())
            return false;
    }
    return true;
}

// A new NIC, more bandwidth, or a virtual NIC that left a NIC.
bool NicCapacityIncreased(const HostStateChange::PhysicalNicMap& reported,
                          const HostStateChange::PhysicalNicMap& held) {
    // Say the host holds a NIC with bandwidth 1000 and virtual NICs a and b. A report of 1000 with
    // only a gives true, since b left; a report of 900 with a, b and c gives false. A NIC that is
    // missing from the report frees nothing and is not looked at.
    for (const auto& [device, info] : reported) {
        auto found = held.find(device);
        if (found == held.end()) return true;
        if (info->availBandwidth > found->second->availBandwidth) return true;
        for (const std::string& vnic : found->second->vnics)
            if (!info->vnics.count(vnic)) return true;
    }
    return false;
}

std::string TriText(const TriState<int32_t>& value) {
    if (!value.IsSet()) return "unset";
    if (value.IsNull()) return "null";
    return std::to_string(value.GetValue());
}

// Steps 12 of maxVm and maxVCpu: the host's value and has-value flag.
bool ApplyLimit(const TriState<int32_t>& reported, int32_t& value, bool& hasValue,
                bool& capacityIncreased, const char* line, const std::string& key) {
    // Unset means the limit was not reported, so the host keeps its own.
    if (!reported.IsSet()) return false;
    const bool reportedHas = !reported.IsNull();
    // When both sides lack a value they are equal, and the number is not compared, as it means
    // nothing then.
    if (reportedHas == hasValue && (!reportedHas || reported.GetValue() == value))
        return false;
    QUILLET_LOG(InvtLogger(), Level::Verbose, line, key, TriText(reported));
    // Only a rise between two known limits counts, such as from 100 to 120. The flag is raised
    // here and not lowered, so a rise found in another field stays. The test has to come before
    // the two assignments below, which overwrite the old limit.
    if (reportedHas && hasValue && reported.GetValue() > value) capacityIncreased = true;
    hasValue = reportedHas;
    value = reportedHas ? reported.GetValue() : 0;
    return true;
}

// Converts to the host's type before comparing, so the value compared is the one that would be
// stored. An unset field and an equal value both return false and leave the host alone.
template <class T, class U>
bool Store(const Quillet::Optional<T>& reported, U& held) {
    if (!reported.IsSet() || static_cast<U>(reported.GetValue()) == held) return false;
    held = static_cast<U>(reported.GetValue());
    return true;
}

}  // namespace

// ApplyToInstalled supplies the inventory. The rules are all in the overload that takes one, which
// works with any ChangeTarget.
bool HostStateChange::Apply() {
    return Brix::Inventory::ApplyToInstalled(
        [this](Brix::Inventory::ChangeTarget& inventory) { return Apply(inventory); },
        "host", hostId);
}

bool HostStateChange::Apply(Brix::Inventory::ChangeTarget& inventory) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::string localKey = inventory.GetLocalHostId();
    // This host can be named by its local key or by its cluster id. Both lead to the local key, so
    // a change under the cluster id updates the existing record instead of adding a second one for
    // the same host.
    const std::string key =
        hostId == localKey || hostId == inventory.GetClusterHostId() ? localKey : hostId;
    bool changed = false;

    // A removal overrides everything else in the record, and it reports a change even if the host
    // was not in the inventory.
    if (removed) {
        inventory.RemoveHosts({key});
        QUILLET_LOG(log, Level::Verbose, "Removed host %1 from inventory", key);
        return true;
    }
    Quillet::Ref<Host> host = inventory.GetHost(key);
    if (!host) {
        // The new host starts unreachable and in maintenance mode, and the rest of this method
        // then applies the record to it. Adding it is a change in itself, so the result is true
        // even if no field differs from the defaults.
        host = new Host(key);
        inventory.AddHosts({host});
        QUILLET_LOG(log, Level::Verbose, "Added host %1 to inventory", key);
        changed = true;
    }

    // A missing endsVmReport or vmsLoaded counts as true, so a slave that sends neither is taken
    // to have reported its VMs with its first host record. One that sends vmsLoaded as false stays
    // unreported until a later record says otherwise. Once set, the flag is not looked at again
    // until a state change clears it.
    if (fromSlave && !host->vmsReported && endsVmReport.GetValueOr(true)) {
        // A slave sends its host record after its VMs, but they are all of
        // them only once its inventory has them from lumd. Its other host
        // records (lumd stopped answering) may come first, on the new
        // connection before the complete state.
        if (vmsLoaded.GetValueOr(true)) {
            QUILLET_LOG(log, Level::Verbose, "Host %1 has reported its VMs", key);
            host->vmsReported = true;
        } else {
            QUILLET_LOG(log, Level::Verbose, "Host %1 has not loaded its VMs from lumd yet",
                        key);
        }
    }
    // All of this happens only on a move to another state. A report that repeats Live neither
    // restarts liveSinceUs nor clears vmsReported.
    if (state.IsSet() && state.GetValue() != host->state) {
        QUILLET_LOG(log, Level::Info, "Host %1 changed state: %2", key,
                    SlaveStateName(state.GetValue()));
        host->state = state.GetValue();
        if (host->state == Brix::SlaveInfo::Partitioned) host->partitionVersion = 0;
        if (host->state == Brix::SlaveInfo::Live) {
            // A host that becomes live can take VMs, which counts as new capacity even if none of
            // its figures changed.
            capacityIncreased = true;
            host->liveSinceUs = inventory.MonotonicUs();
            // Taken back, the slave's VMs are unknown until it reports them
            // again; what it reported before it was lost counts no more.
            if (!fromSlave) host->vmsReported = false;
        }
        // Taken dead, its VMs went off its record: if it answers pings again
        // (its agent down or stalled) it may run them still, and what it
        // reported says nothing of that.
        if (host->state == Brix::SlaveInfo::Dead && !fromSlave) host->vmsReported = false;
        changed = true;
    }
    for (auto [reported, held] : {std::pair{&reservedMem, &host->reservedMem},
                                  std::pair{&reservedCpu, &host->reservedCpu}}) {
        // A smaller reservation means room was freed: from 4096 to 1024 raises the flag, while
        // from 1024 to 4096 is only stored. The comparison must come before Store, which
        // overwrites the held value.
        if (reported->IsSet() && reported->GetValue() < *held) capacityIncreased = true;
        // The |= runs Store even when changed is already true. With || an earlier change would
        // keep the later fields from being stored.
        changed |= Store(*reported, *held);
    }
    // The unreserved amounts are stored and count as changes, but do not raise capacityIncreased
    // themselves.
    changed |= Store(unreservedMem, host->unreservedMem);
    changed |= Store(unreservedCpu, host->unreservedCpu);
    if (Store(lumdHttpPort, host->lumdHttpPort)) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed lumd http port: %2", key,
                    host->lumdHttpPort);
        changed = true;
    }
    if (dvsSwitchInfoMap.IsSet() &&
        !SameObjects(*dvsSwitchInfoMap, host->proxySwitches)) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed dvs switch info map", key);
        for (const auto& [switchKey, info] : *dvsSwitchInfoMap) {
            std::string pnics;
            for (const std::string& pnic : info->pnics) pnics += pnic + " ";
            QUILLET_LOG(log, Level::Verbose, "%1 -> %2 (ports = %3; pnics = [%4])",
                        switchKey, info->uuid, info->ports, pnics);
        }
        // Replaces the whole map, so switches missing from the report go away. The host then
        // shares the info objects with this record, and neither may alter them.
        host->proxySwitches = *dvsSwitchInfoMap;
        changed = true;
    }
    // Compared by value, as the lists are plain strings: an equal report is no change, though the
    // same NICs in another order are.
    if (pelkanNetworkInfoMap.IsSet() &&
        *pelkanNetworkInfoMap != host->opaqueNetworkPnics) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed pelkan network info map", key);
        for (const auto& [network, pnics] : *pelkanNetworkInfoMap)
            QUILLET_LOG(log, Level::Verbose, "%1 (pnics = [%2])", network, Names(pnics));
        host->opaqueNetworkPnics = *pelkanNetworkInfoMap;
        changed = true;
    }
    if (physicalNicInfoMap.IsSet() &&
        !SameObjects(*physicalNicInfoMap, host->physicalNics)) {
        capacityIncreased = NicCapacityIncreased(*physicalNicInfoMap, host->physicalNics);
        host->physicalNics = *physicalNicInfoMap;
        std::string text = " pnic=";
        for (const auto& [device, info] : *physicalNicInfoMap) {
            text += "[" + device + " : " + std::to_string(info->availBandwidth) + " :";
            for (const std::string& vnic : info->vnics) text += " " + vnic;
            text += "] ";
        }
        QUILLET_LOG(log, Level::Verbose, "Host %1 pnicCapInc=%2 %3", key,
                    capacityIncreased, text);
        changed = true;
    }
    if (Store(version, host->version)) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed version: %2", key,
                    host->version);
        changed = true;
    }
    // The host's limit and its has-value flag are updated together, so that a limit reported as
    // null is not later read as a real limit of 0.
    changed |= ApplyLimit(maxVm, host->maxVm, host->hasMaxVm, capacityIncreased,
                          "Host %1 changed maxVm: %2", key);
    changed |= ApplyLimit(maxVCpu, host->maxVCpu, host->hasMaxVCpu, capacityIncreased,
                          "Host %1 changed maxVCpu: %2", key);
    if (inMaintenanceMode.IsSet() &&
        static_cast<uint8_t>(inMaintenanceMode.GetValue()) != host->inMaintenanceMode) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed inMaintenanceMode: %2", key,
                    inMaintenanceMode.GetValue());
        host->inMaintenanceMode = inMaintenanceMode.GetValue() ? 1 : 0;
        changed = true;
    }
    if (lumdAnswering.IsSet() && lumdAnswering.GetValue() != host->lumdAnswering) {
        QUILLET_LOG(log, Level::Info, "Host %1 changed lumdAnswering: %2", key,
                    lumdAnswering.GetValue());
        host->lumdAnswering = lumdAnswering.GetValue();
        // While lumd hangs the host starts no VMs, so its first answer afterwards makes room just
        // as a freed reservation does. When it stops answering, only the change is noted.
        if (host->lumdAnswering) capacityIncreased = true;
        changed = true;
    }
    // The reported set replaces the held one, so a VM whose power-on has ended disappears by being
    // left out, and an empty set clears them all.
    if (startingVms.IsSet() && startingVms.GetValue() != host->startingVms) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed the VMs it powers on: %2 of them", key,
                    startingVms.GetValue().size());
        host->startingVms = startingVms.GetValue();
        changed = true;
    }
    if (draloVmAccessibility.IsSet() && draloVmAccessibility.GetValue()) {
        // Nothing is stored in the host for this, so on the master each such report counts as a
        // change. On any other agent the flag is taken back, so that whoever reads this record
        // after Apply does not act on it.
        if (inventory.GetClusterState() == Brix::ClusterInfo::Master) {
            QUILLET_LOG(log, Level::Verbose, "Host %1 changed DraloVmAccessibility", key);
            changed = true;
        } else {
            draloVmAccessibility = false;
        }
    }
    if (Store(cpuLoadMHz, host->cpuLoadMHz)) {
        QUILLET_LOG(log, Level::Trivia, "Host %1 changed cpuLoadMHz: %2", key,
                    host->cpuLoadMHz);
        changed = true;
    }
    if (Store(memLoadMB, host->memLoadMB)) {
        QUILLET_LOG(log, Level::Trivia, "Host %1 changed memLoadMB: %2", key,
                    host->memLoadMB);
        changed = true;
    }
    // The hardware figures are compared and stored like the loads above: a difference makes the
    // result true but does not raise capacityIncreased.
    if (Store(cpuFrequencyHz, host->cpuFrequencyHz)) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed cpuFrequencyHz: %2", key,
                    host->cpuFrequencyHz);
        changed = true;
    }
    if (Store(numCpuCores, host->numCpuCores)) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed numCpuCores: %2", key,
                    static_cast<uint32_t>(host->numCpuCores));
        changed = true;
    }
    if (Store(totalMemoryBytes, host->totalMemoryBytes)) {
        QUILLET_LOG(log, Level::Verbose, "Host %1 changed totalMemoryBytes: %2", key,
                    host->totalMemoryBytes);
        changed = true;
    }
    // True means that the inventory, or on the master a VM's access to storage, may differ from
    // before. Whether there is more room is told separately, by capacityIncreased in this record.
    return changed;
}

}  // namespace Brix::Notifications
