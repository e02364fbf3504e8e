#include "brix/public/HostStateChange.h"

#include "brix/qel/inventory/ChangeText.h"
#include "quillet/system/Logger.h"

namespace Brix::Notifications {

using Brix::Inventory::ChangeTextReader;
using Brix::Inventory::ChangeTextWriter;
using Brix::Inventory::Host;
using Brix::Inventory::InvtLogger;
namespace Level = Quillet::Service::Level;

bool HostStateChange::Create(const std::string& text, Quillet::Ref<HostStateChange>& out) {
    out = new HostStateChange;
    return out->Deserialize(text);
}

void HostStateChange::Serialize(std::string& out) const {
    ChangeTextWriter w(out);
    w.Number(removed);
    w.Opt(reservedMem);
    w.Opt(reservedCpu);
    w.Opt(unreservedMem);
    w.Opt(unreservedCpu);
    w.Number(capacityIncreased);
    w.Opt(lumdHttpPort);
    w.Number(dvsSwitchInfoMap.IsSet());
    if (dvsSwitchInfoMap.IsSet()) {
        w.Number(static_cast<int32_t>(dvsSwitchInfoMap->size()));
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
}

namespace {

bool ReadNames(ChangeTextReader& r, int32_t count, std::vector<std::string>& out) {
    for (int32_t i = 0; i < count; ++i) {
        std::string name;
        if (!r.String(name)) return false;
        out.push_back(std::move(name));
    }
    return true;
}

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
        if (!r.String(network) || !r.Count(pnics) || !ReadNames(r, pnics, names)) return false;
        map[network] = std::move(names);
    }
    return true;
}

// An entry list cut short by the end of the text keeps what was read.
bool ReadPnicMap(ChangeTextReader& r, HostStateChange::PhysicalNicMap& map) {
    int32_t count = 0;
    if (!r.Count(count)) return false;
    for (int32_t i = 0; i < count && !r.AtEnd(); ++i) {
        std::string device;
        Quillet::Ref<Host::PhysicalNicInfo> info(new Host::PhysicalNicInfo);
        int32_t vnics = 0;
        if (!r.String(device) || !r.Number(info->availBandwidth) || !r.Count(vnics)) return false;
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

bool HostStateChange::Deserialize(const std::string& text) {
    ChangeTextReader r(text);
    Quillet::Service::Logger* log = InvtLogger();
    r.Number(removed);
    r.Opt(reservedMem);
    r.Opt(reservedCpu);
    r.Opt(unreservedMem);
    r.Opt(unreservedCpu);
    r.Number(capacityIncreased);
    if (r.Failed()) {
        QUILLET_LOG(log, Level::Error, "Invalid input stream: capacityIncreased");
        return false;
    }
    r.Opt(lumdHttpPort);
    bool set = false;
    if (r.Number(set) && set) {
        ProxySwitchMap map;
        map.max_load_factor(1.0f);
        if (!ReadDvsMap(r, map)) {
            QUILLET_LOG(log, Level::Error, "Error deserializing dvsSwitchInfoMap: data=%1", text);
            return false;
        }
        dvsSwitchInfoMap = std::move(map);
    }
    set = false;
    if (r.Number(set) && set) {
        OpaqueNetworkMap map;
        if (!ReadPelkanMap(r, map)) {
            QUILLET_LOG(log, Level::Error, "Error deserializing pelkanNetworkInfoMap: data=%1",
                        text);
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
            QUILLET_LOG(log, Level::Error, "Error deserializing physicalNicInfoMap: data=%1", text);
            return false;
        }
        physicalNicInfoMap = std::move(map);
    }
    r.Opt(cpuLoadMHz);
    r.Opt(memLoadMB);
    r.Opt(cpuFrequencyHz);
    r.Opt(numCpuCores);
    r.Opt(totalMemoryBytes);
    return true;
}

}  // namespace Brix::Notifications
