#pragma once
// What changed about one host (agent message 11): slave state, reservations
// and load, network layout, version, capacity limits and maintenance mode.
// The host id, the slave state and the distributed-storage hint are not in
// the text; the master sets the host id to the sending slave.

#include <cstdint>
#include <set>
#include <string>

#include "brix/public/Change.h"
#include "brix/qel/inventory/Host.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {
class ChangeTarget;
}

namespace Brix::Notifications {

class HostStateChange : public Change {
  public:
    using ProxySwitchMap = Brix::Inventory::Host::ProxySwitchMap;
    using OpaqueNetworkMap = Brix::Inventory::Host::OpaqueNetworkMap;
    using PhysicalNicMap = Brix::Inventory::Host::PhysicalNicMap;

    HostStateChange() = default;
    explicit HostStateChange(std::string hostId) : hostId(std::move(hostId)) {}

    static bool Create(const std::string& text, Quillet::Ref<HostStateChange>& out);

    void Serialize(std::string& out) const override;
    // A physical-NIC map cut short at the end of the text keeps the entries
    // read; every other short or malformed text is refused.
    bool Deserialize(const std::string& text) override;
    uint32_t GetMsgType() const override { return 11; }
    // Merges the record into the installed inventory's host record (made
    // when missing): true when something changed. It sets
    // capacityIncreased when the host can now take more than before.
    bool Apply() override;
    bool Apply(Brix::Inventory::ChangeTarget& inventory);

    std::string hostId;
    bool removed = false;
    Quillet::Optional<uint32_t> state;  // Brix::SlaveInfo::SlaveState
    Quillet::Optional<int64_t> reservedMem;
    Quillet::Optional<int64_t> reservedCpu;
    Quillet::Optional<int64_t> unreservedMem;
    Quillet::Optional<int64_t> unreservedCpu;
    Quillet::Optional<int64_t> cpuLoadMHz;
    Quillet::Optional<int64_t> memLoadMB;
    bool capacityIncreased = false;
    Quillet::Optional<int32_t> lumdHttpPort;
    Quillet::Optional<ProxySwitchMap> dvsSwitchInfoMap;
    Quillet::Optional<OpaqueNetworkMap> pelkanNetworkInfoMap;
    Quillet::Optional<std::string> version;
    TriState<int32_t> maxVCpu;
    TriState<int32_t> maxVm;
    Quillet::Optional<int64_t> cpuFrequencyHz;
    Quillet::Optional<int16_t> numCpuCores;
    Quillet::Optional<int64_t> totalMemoryBytes;
    Quillet::Optional<bool> inMaintenanceMode;
    Quillet::Optional<bool> draloVmAccessibility;
    Quillet::Optional<PhysicalNicMap> physicalNicInfoMap;
    Quillet::Optional<bool> lumdAnswering;
    // A slave's own record: whether its inventory has its VMs from lumd
    // since it last connected there; unset (from an agent that never says)
    // counts as loaded.
    Quillet::Optional<bool> vmsLoaded;
    // A slave's own record: whether it ends the slave's report of all its
    // VMs (the last record of its complete state, or the note that its VMs
    // are loaded), as a master that took the slave back counts no other
    // record as that report; unset (from an agent that never says) ends it.
    Quillet::Optional<bool> endsVmReport;
    // The VMs whose power-on has gone out to the host's lumd and not yet
    // ended: they may be running there whatever the host reports of them.
    Quillet::Optional<std::set<std::string>> startingVms;
    // Not sent: set where a slave's own report is read off its connection.
    bool fromSlave = false;
};

}  // namespace Brix::Notifications
