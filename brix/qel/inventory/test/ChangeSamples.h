/*
 * Two inline builders each allocate a new record, fill it field by field and hand it back in a
 * Ref, so a caller can alter its record without touching another test's. The values mix nulls,
 * negatives, an empty string, paths with spaces and numbers beyond 32 bits. The wire test compares
 * the serialized records byte for byte with the peer script's, so a value changed here must change
 * there too.
 */
#pragma once
// Records with every field that travels set, shared by the text and the
// wire tests so that both speak of the same values.

#include <memory>

#include "brix/public/HostStateChange.h"
#include "brix/public/VmChanges.h"
#include "quillet/system/Ref.h"

namespace InventoryTest {

using namespace Brix::Notifications;
using Brix::Inventory::Vm;
using Quillet::Ref;

inline Ref<VmStateChange> FullVmChange() {
    Ref<VmStateChange> c(new VmStateChange("/tarvo/volumes/ds 1/vm one/vm.tqx"));
    c->moId = "12";
    c->pwrState = Brix::Inventory::poweredOff;
    c->pwrStateReason = qelPowerOff;
    c->ftState = 5;
    c->ftPaircfg.Set("/tarvo/volumes/ds2/pair.tqx");
    c->type = Brix::Inventory::ftPrimary;
    c->isCptFt = true;
    // Null is a state of its own on the wire: the wire test reads memRes back and expects
    // IsNull().
    c->cleanPwrOff.SetNull();
    c->memRes.SetNull();
    c->cpuRes.Set(-7);
    // Needs 37 bits, so a path that narrows it to 32 bits would change the bytes.
    c->overhead = 123456789012LL;
    c->removed = false;
    auto dvs = std::make_shared<VmStateChange::DvsSwitchMap>();
    (*dvs)[4000] = {"port 1", "uuid-a"};
    (*dvs)[-2] = {"", "uuid-b"};
    c->dvsSwitchMap = dvs;
    c->dvsSwitchMapSet = true;
    auto vnic = std::make_shared<VmStateChange::VnicResMap>();
    (*vnic)[4000] = new Vm::VnicReservation("net-1", 100, Brix::Inventory::pelkan);
    c->vnicResInfo = vnic;
    c->vnicResInfoSet = true;
    c->numCpu = 4;
    c->configuredMemoryMB = 2048;
    c->vmFaultDomainId = std::string("fd 1");
    c->stmVMFailoverPreferredHostId.Set("host-9");
    c->stmStartTimeUSecs.Set(99);
    // Inserted as b, then a; the order in which the map is written out shows in the compared
    // bytes.
    auto ds = std::make_shared<VmStateChange::DatastoreMap>();
    (*ds)[std::make_shared<Brix::StringKey>("/tarvo/volumes/b")] = true;
    (*ds)[std::make_shared<Brix::StringKey>("/tarvo/volumes/a")] = false;
    c->datastoresInUse = ds;
    c->agentVmType.Set(2);
    c->pmemFailoverEnabled = true;
    return c;
}

inline Ref<HostStateChange> FullHostChange() {
    Ref<HostStateChange> c(new HostStateChange("h"));
    c->reservedMem = 1;
    c->unreservedCpu = -1;
    c->capacityIncreased = true;
    c->lumdHttpPort = 80;
    Ref<Brix::Inventory::Host::ProxySwitchInfo> sw(
        new Brix::Inventory::Host::ProxySwitchInfo);
    sw->uuid = "dvs uuid";
    sw->ports = 12;
    sw->pnics = {"tpnic0"};
    c->dvsSwitchInfoMap = HostStateChange::ProxySwitchMap{{"key-1", sw}};
    c->pelkanNetworkInfoMap =
        HostStateChange::OpaqueNetworkMap{{"net-a", {"tpnic1", "tpnic2"}}, {"net-b", {}}};
    c->version = std::string("8.0.3");
    c->maxVm.SetNull();
    c->maxVCpu.Set(768);
    c->inMaintenanceMode = false;
    Ref<Brix::Inventory::Host::PhysicalNicInfo> nic(
        new Brix::Inventory::Host::PhysicalNicInfo);
    nic->availBandwidth = 1000;
    nic->vnics = {"vm-14000"};
    c->physicalNicInfoMap = HostStateChange::PhysicalNicMap{{"tpnic0", nic}};
    c->numCpuCores = 32;
    // 1099511627776; the LL is needed, since shifting a 32-bit int by 40 is undefined.
    c->totalMemoryBytes = 1LL << 40;
    return c;
}

}  // namespace InventoryTest
