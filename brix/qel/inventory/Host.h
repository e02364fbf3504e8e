#pragma once
// The inventory's record of one host (this agent's own under the key
// "__localhost__") and the two records its network maps share. A copy holds
// the same values and shares the ProxySwitchInfo and PhysicalNicInfo
// objects, which never change once built.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brix/qel/inventory/InventoryObjBase.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::SlaveInfo {
enum SlaveState : uint32_t {
    Live = 0,
    QELUnreachable = 1,
    Dead = 2,
    Partitioned = 3,
    Isolated = 4
};
}

namespace Brix::Inventory {

class Host : public InventoryObjBase {
  public:
    // A distributed-switch proxy on the host.
    class ProxySwitchInfo : public Quillet::ObjectImpl {
      public:
        std::string uuid;
        int32_t ports = 0;  // free ports
        std::unordered_set<std::string> pnics;
    };
    // One physical NIC: bandwidth for VM traffic and the virtual NICs on it,
    // each a VM's managed-object id immediately followed by the NIC's key.
    class PhysicalNicInfo : public Quillet::ObjectImpl {
      public:
        int64_t availBandwidth = 0;
        std::unordered_set<std::string> vnics;
    };
    using ProxySwitchMap = std::unordered_map<std::string, Quillet::Ref<ProxySwitchInfo>>;
    using OpaqueNetworkMap = std::map<std::string, std::vector<std::string>>;
    using PhysicalNicMap = std::unordered_map<std::string, Quillet::Ref<PhysicalNicInfo>>;

    // A host unknown until now: unreachable and in maintenance mode until
    // its records say otherwise.
    explicit Host(std::string hostId) : hostId(std::move(hostId)) {
        proxySwitches.max_load_factor(1.0f);
        physicalNics.max_load_factor(1.0f);
    }
    Host(const Host&) = default;

    const std::string& GetId() const override { return hostId; }
    void SetId(const std::string& id) override { hostId = id; }

    std::string hostId;
    std::string hostName;
    uint32_t state = SlaveInfo::QELUnreachable;
    int64_t unreservedMem = 0;
    int64_t unreservedCpu = 0;
    int64_t reservedMem = 0;
    int64_t reservedCpu = 0;
    int64_t cpuLoadMHz = 0;
    int64_t memLoadMB = 0;
    int32_t lumdHttpPort = -1;
    ProxySwitchMap proxySwitches;
    OpaqueNetworkMap opaqueNetworkPnics;
    PhysicalNicMap physicalNics;
    uint64_t partitionVersion = 0;
    std::string version;
    int32_t maxVCpu = 0;
    bool hasMaxVCpu = true;
    int32_t maxVm = 0;
    bool hasMaxVm = true;
    int64_t cpuFrequencyHz = 0;
    uint16_t numCpuCores = 0;
    int64_t totalMemoryBytes = 0;
    uint8_t inMaintenanceMode = 1;
    // Whether the host's lumd answers its agent's calls; a host whose lumd
    // hangs starts no VM until it answers again.
    bool lumdAnswering = true;
    // The VMs whose power-on has gone out to the host's lumd and not ended.
    std::set<std::string> startingVms;
    // Master: the slave has sent its own host record, which it sends after
    // all its VMs; until then a VM no host reported may still run there.
    bool vmsReported = false;
    // When the host last became live (monotonic); a slave that sends nothing
    // for a while after counts as having reported, so that no VM waits for
    // it for good.
    int64_t liveSinceUs = 0;
};

}  // namespace Brix::Inventory
