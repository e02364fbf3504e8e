// The host monitor's rules from lumd's host and root-pool updates to the
// host change record, and its answer on distributed-storage identities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/inventory/HostMonitor.h"
#include "brix/qel/inventory/test/UpdateSets.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using Brix::HalHostMonitor;
using Brix::Notifications::HostStateChange;
using Quillet::Ref;
using UpdateSets::Box;
using UpdateSets::Kind;
using UpdateSets::Property;

// Gives each test a monitor with a settable product version, and keeps every record it posts.
class HostMonitorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
    HalHostMonitor::Sources Sources() {
        HalHostMonitor::Sources sources;
        // Counts each question, so a test can tell a kept answer from a new one. An unset version
        // means lumd has not answered yet.
        sources.productVersion = [this] {
            ++versionReads;
            return version;
        };
        // Wraps the pointer at once, so the record lives as long as its entry in posted.
        sources.queueHostChange = [this](HostStateChange* change) { posted.emplace_back(change); };
        return sources;
    }
    // One update set of the host system holding the properties.
    void Deliver(const std::vector<Property>& properties) {
        // The monitor gets the same host and a modification each time. Only the properties differ,
        // and all of one call belong to one set.
        Ref<Ostik::MoRef> host = UpdateSets::Ref(Zund::HostSystem::_GetStaticType(), "host-0");
        monitor.OnUpdate(
            UpdateSets::Set({UpdateSets::Update(host.GetPtr(), Kind::modify, properties)}).GetPtr());
    }
    // Needs at least one posted record, so tests assert the size first. The reference stays good
    // when more records are posted, but not after posted is cleared.
    const HostStateChange& Last() { return *posted.back(); }

    Quillet::Optional<std::string> version = std::string("6.7.0");
    int versionReads = 0;
    std::vector<Ref<HostStateChange>> posted;
    // Must stay the last member: its closures use the version, the counter and the posted records
    // declared above it.
    HalHostMonitor monitor{Sources()};
};

// Eleven properties in one set must give one record. The four reservation values all differ, so
// swapped fields would show, and the memory size of 2 to the power 34 does not fit in 32 bits.
TEST_F(HostMonitorTest, EachWatchedPropertyFillsItsField) {
    Deliver({{"hardware.cpuInfo.hz", Box<int64_t>(2000000000)},
             {"hardware.cpuInfo.numCpuCores", Box<int16_t>(8)},
             {"hardware.memorySize", Box<int64_t>(1LL << 34)},
             {"summary.runtime.cpu.reservationUsedForVm", Box<int64_t>(100)},
             {"summary.runtime.cpu.unreservedForVm", Box<int64_t>(200)},
             {"summary.runtime.memory.reservationUsedForVm", Box<int64_t>(300)},
             {"summary.runtime.memory.unreservedForVm", Box<int64_t>(400)},
             {"summary.config.product.version", Box(std::string("7.0.3"))},
             {"capability.maxHostSupportedVcpus", Box<int32_t>(4096)},
             {"capability.maxHostRunningVms", Box<int32_t>(1024)},
             {"runtime.inMaintenanceMode", Box(false)}});
    ASSERT_EQ(posted.size(), 1u);
    const HostStateChange& record = Last();
    // The record names the local host by this fixed id, not by the "host-0" of the update.
    EXPECT_EQ(record.hostId, "__localhost__");
    EXPECT_EQ(record.cpuFrequencyHz.GetValueOr(0), 2000000000);
    EXPECT_EQ(record.numCpuCores.GetValueOr(0), 8);
    EXPECT_EQ(record.totalMemoryBytes.GetValueOr(0), 1LL << 34);
    EXPECT_EQ(record.reservedCpu.GetValueOr(0), 100);
    EXPECT_EQ(record.unreservedCpu.GetValueOr(0), 200);
    EXPECT_EQ(record.reservedMem.GetValueOr(0), 300);
    EXPECT_EQ(record.unreservedMem.GetValueOr(0), 400);
    // Comes from the property in the set; the fixture's own version is 6.7.0.
    EXPECT_EQ(record.version.GetValueOr(""), "7.0.3");
    EXPECT_EQ(record.maxVCpu.GetValue(), 4096);
    EXPECT_EQ(record.maxVm.GetValue(), 1024);
    // The fallback is true, so an unset field fails here too.
    EXPECT_FALSE(record.inMaintenanceMode.GetValueOr(true));
    // Fields without a property in the set stay unset, so a receiver can tell "not mentioned" from
    // "empty".
    EXPECT_FALSE(record.dvsSwitchInfoMap.IsSet());
    EXPECT_FALSE(record.draloVmAccessibility.IsSet());
}

TEST_F(HostMonitorTest, PropertiesWithoutAValueLeaveFieldsUnsetOrNull) {
    Deliver({{"hardware.cpuInfo.hz", nullptr},
             {"summary.runtime.memory.unreservedForVm", nullptr},
             {"capability.maxHostRunningVms", nullptr},
             {"runtime.inMaintenanceMode", nullptr}});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(Last().cpuFrequencyHz.IsSet());
    EXPECT_FALSE(Last().unreservedMem.IsSet());
    // A virtual machine limit delivered without a value becomes an explicit null, while the vCPU
    // limit, absent from the set, stays unset. The other properties without a value leave their
    // fields unset.
    EXPECT_TRUE(Last().maxVm.IsNull());
    EXPECT_FALSE(Last().maxVCpu.IsSet());
    EXPECT_FALSE(Last().inMaintenanceMode.IsSet());

    // Nothing watched, nothing posted; the network alone fills no field.
    Deliver({{"config.network", new Zund::Host::NetworkInfo()}, {"summary.overallStatus", Box(1)}});
    // Still the one record from before: a set that fills no field posts nothing.
    EXPECT_EQ(posted.size(), 1u);
}

// The tables that turn NIC keys into device names. For net-1 the way is: network net-1, zone
// "zone-a", the switch holding that zone, its NIC "key-1", device "tpnic1".
Ref<Zund::Host::NetworkInfo> Network() {
    Ref<Zund::Host::NetworkInfo> network(new Zund::Host::NetworkInfo());
    for (auto [key, device] : {std::pair{"key-0", "tpnic0"}, {"key-1", "tpnic1"}}) {
        Ref<Zund::Host::PhysicalNic> nic(new Zund::Host::PhysicalNic());
        nic->key = std::string(key);
        nic->device = device;
        network->GetPnic()->Append(nic.GetPtr());
    }
    Ref<Zund::Host::OpaqueSwitch> opaque(new Zund::Host::OpaqueSwitch());
    opaque->key = "switch-1";
    // No NIC has "key-9", so it must drop out of the result without spoiling "key-1".
    opaque->GetPnic()->elements = {"key-1", "key-9"};
    Ref<Zund::Host::OpaqueSwitch_::PhysicalNicZone> zone(new Zund::Host::OpaqueSwitch_::PhysicalNicZone());
    zone->key = "zone-a";
    opaque->GetPnicZone()->Append(zone.GetPtr());
    network->GetOpaqueSwitch()->Append(opaque.GetPtr());
    Ref<Zund::Host::OpaqueNetworkInfo> known(new Zund::Host::OpaqueNetworkInfo());
    known->opaqueNetworkId = "net-1";
    known->opaqueNetworkType = "pelkan";
    known->GetPnicZone()->elements = {"zone-a"};
    network->GetOpaqueNetwork()->Append(known.GetPtr());
    return network;
}

// One proxy switch with a NIC key that Network() knows, "key-0", and one that it does not,
// "key-7".
Ref<Ostik::Any> Switches() {
    Ref<Zund::Host::HostProxySwitch> proxy(new Zund::Host::HostProxySwitch());
    proxy->key = "proxy-1";
    proxy->dvsUuid = "uuid-1";
    proxy->numPortsAvailable = 12;
    proxy->GetPnic()->elements = {"key-0", "key-7"};
    Ref<Ostik::DataArray<Zund::Host::HostProxySwitch>> list(
        Ostik::DataArray<Zund::Host::HostProxySwitch>::CreateEmpty());
    list->Append(proxy.GetPtr());
    return Ref<Ostik::Any>(list.GetPtr());
}

// These entries carry no zones of their own, so their NICs can come only from Network(), which
// knows net-1 but not net-2.
Ref<Ostik::Any> OpaqueNetworks() {
    Ref<Ostik::DataArray<Zund::Host::OpaqueNetworkInfo>> list(
        Ostik::DataArray<Zund::Host::OpaqueNetworkInfo>::CreateEmpty());
    for (const char* id : {"net-1", "net-2"}) {
        Ref<Zund::Host::OpaqueNetworkInfo> network(new Zund::Host::OpaqueNetworkInfo());
        network->opaqueNetworkId = id;
        network->opaqueNetworkType = "pelkan";
        list->Append(network.GetPtr());
    }
    return Ref<Ostik::Any>(list.GetPtr());
}

TEST_F(HostMonitorTest, SwitchesAndOpaqueNetworksNameTheirNicsThroughTheNetworkOfTheSameSet) {
    // Before any network configuration: the NICs stay unnamed.
    Deliver({{"config.network.proxySwitch", Switches()},
             {"config.network.opaqueNetwork", OpaqueNetworks()}});
    ASSERT_EQ(posted.size(), 1u);
    // Refers into the first record, which posted keeps alive through the later deliveries.
    const auto& early = Last().dvsSwitchInfoMap.GetValue();
    ASSERT_EQ(early.count("proxy-1"), 1u);
    EXPECT_EQ(early.at("proxy-1")->uuid, "uuid-1");
    EXPECT_EQ(early.at("proxy-1")->ports, 12);
    // With no network known, the switch is still reported with its uuid and ports; just the NIC
    // names are missing.
    EXPECT_TRUE(early.at("proxy-1")->pnics.empty());
    EXPECT_TRUE(Last().pelkanNetworkInfoMap.GetValue().at("net-1").empty());

    // The network comes after the switches in the set and still counts.
    Deliver({{"config.network.proxySwitch", Switches()},
             {"config.network.opaqueNetwork", OpaqueNetworks()},
             {"config.network", Network()}});
    ASSERT_EQ(posted.size(), 2u);
    const auto& proxy = *Last().dvsSwitchInfoMap.GetValue().at("proxy-1");
    // "key-0" becomes "tpnic0" and the unknown "key-7" is left out. The monitor must therefore
    // take the network from the set before it names any NIC, whatever the order of the properties.
    EXPECT_EQ(proxy.pnics, (std::unordered_set<std::string>{"tpnic0"}));
    const auto& networks = Last().pelkanNetworkInfoMap.GetValue();
    EXPECT_EQ(networks.at("net-1"), (std::vector<std::string>{"tpnic1"}));
    // An unknown network is still listed, with no NICs, and not dropped.
    EXPECT_TRUE(networks.at("net-2").empty());

    // A part of a switch list is refused, not merged.
    Deliver({{"config.network.proxySwitch[\"proxy-1\"].numPortsAvailable", Box<int32_t>(3)}});
    // The property path points inside one switch. Nothing is posted, because a single port count
    // cannot stand for the whole switch map.
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(HostMonitorTest, PhysicalNicsCarryTheirBandwidthAndPlacedVirtualNics) {
    using Resource = Zund::Host::RuntimeInfo_::PnicNetworkResourceInfo;
    Ref<Ostik::DataArray<Resource>> list(Ostik::DataArray<Resource>::CreateEmpty());
    Ref<Resource> busy(new Resource());
    busy->pnicDevice = "tpnic0";
    busy->availableBandwidthForVMTraffic = 1000;
    Ref<Zund::Host::RuntimeInfo_::PlacedVirtualNicIdentifier> placed(
        new Zund::Host::RuntimeInfo_::PlacedVirtualNicIdentifier());
    // The id of a placed virtual NIC is the machine's id followed directly by the NIC key: "vm-4"
    // and "4000" give "vm-44000".
    placed->vm = UpdateSets::Ref(Zund::VirtualMachine::_GetStaticType(), "vm-4");
    placed->vnicKey = "4000";
    busy->GetPlacedVirtualNics()->Append(placed.GetPtr());
    // Has neither bandwidth nor placed NICs. It must still appear, with zero and an empty set.
    Ref<Resource> idle(new Resource());
    idle->pnicDevice = "tpnic1";
    list->Append(busy.GetPtr());
    list->Append(idle.GetPtr());
    Deliver({{"runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo", list}});
    ASSERT_EQ(posted.size(), 1u);
    const auto& nics = Last().physicalNicInfoMap.GetValue();
    EXPECT_EQ(nics.at("tpnic0")->availBandwidth, 1000);
    EXPECT_EQ(nics.at("tpnic0")->vnics, (std::unordered_set<std::string>{"vm-44000"}));
    EXPECT_EQ(nics.at("tpnic1")->availBandwidth, 0);
    EXPECT_TRUE(nics.at("tpnic1")->vnics.empty());
}

TEST_F(HostMonitorTest, TheZezAnswerIsAskedUntilLumdSaysAndThenKept) {
    // While the version is unknown the answer is no, but it is not kept: two questions cost two
    // reads.
    version.Unset();
    EXPECT_FALSE(monitor.IsZezSupported());
    EXPECT_FALSE(monitor.IsZezSupported());
    EXPECT_EQ(versionReads, 2);
    struct Case {
        const char* version;
        bool supported;
    };
    // 7.0.0 and 7.0.1 lie on either side of the limit.
    for (const Case& c : {Case{"7.0.1", true}, Case{"8.0.0", true}, Case{"7.0.0", false},
                          Case{"6.7.0", false}}) {
        // A new monitor for each version, because a known answer is kept for good. It shares the
        // fixture's version and posted records through Sources().
        HalHostMonitor probe(Sources());
        version = std::string(c.version);
        EXPECT_EQ(probe.IsZezSupported(), c.supported) << c.version;
        // Swaps in a version that would give the opposite answer, so the second check passes only
        // if the first answer was kept.
        version = std::string(c.supported ? "6.0.0" : "9.0.0");
        EXPECT_EQ(probe.IsZezSupported(), c.supported) << c.version;

        // Only hosts without it hear of distributed-storage access changes.
        posted.clear();
        // Goes to the probe and not through Deliver, which feeds the fixture's monitor.
        probe.OnUpdate(UpdateSets::Set({UpdateSets::Update(
                                            UpdateSets::Ref(Zund::HostSystem::_GetStaticType(),
                                                            "host-0")
                                                .GetPtr(),
                                            Kind::modify,
                                            {{"runtime.draloRuntimeInfo.accessGenNo", Box(3)}})})
                           .GetPtr());
        if (c.supported) {
            EXPECT_TRUE(posted.empty()) << c.version;
        } else {
            ASSERT_EQ(posted.size(), 1u) << c.version;
            // The new generation number is not copied into the record; it just sets this flag.
            EXPECT_TRUE(posted[0]->draloVmAccessibility.GetValueOr(false)) << c.version;
        }
    }
}

}  // namespace
