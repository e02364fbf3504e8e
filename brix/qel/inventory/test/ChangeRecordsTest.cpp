// The change records' text forms (round trips, the exact bytes of known
// records, malformed texts) and the VM record's accessors.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/NotificationSetup.h"
#include "brix/qel/inventory/Vm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/TempenSupport.h"
#include "brix/qel/inventory/test/ChangeSamples.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Notifications;
using Brix::Inventory::Vm;
using InventoryTest::FullHostChange;
using InventoryTest::FullVmChange;
using Quillet::Ref;

const VmTextSwitches kBothOn{true, true};

class ChangeText : public ::testing::Test {
  protected:
    void SetUp() override { KvxTest::ConfigPath(); }
};

template <class Record>
std::string Text(const Record& record) {
    std::string text;
    record.Serialize(text);
    return text;
}

// VM state

TEST_F(ChangeText, VmStateOfAPoweredOnVmHasItsKnownBytes) {
    VmStateChange c("vm1");
    c.moId = "12";
    c.pwrState = Brix::Inventory::poweredOn;
    std::string text;
    c.Serialize(text, kBothOn);
    EXPECT_EQ(text, "3 vm12 12 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0 0");
}

TEST_F(ChangeText, VmStateRoundTripKeepsEverySentFieldAndNulls) {
    Ref<VmStateChange> sent = FullVmChange();
    sent->host = "host-3";
    sent->pwrLocalHost = true;
    sent->isProtected = true;
    sent->desireProtected = true;
    sent->unProtectReq = true;
    sent->cnxState = 3;
    std::string text;
    sent->Serialize(text, kBothOn);
    VmStateChange got;
    ASSERT_TRUE(got.Deserialize(text, kBothOn));
    std::string again;
    got.Serialize(again, kBothOn);
    EXPECT_EQ(again, text);
    EXPECT_EQ(got.id, "/tarvo/volumes/ds 1/vm one/vm.tqx");
    EXPECT_TRUE(got.memRes.IsNull());
    EXPECT_TRUE(got.cleanPwrOff.IsNull());
    EXPECT_EQ(got.cpuRes.GetValue(), -7);
    EXPECT_EQ(got.dvsSwitchMap->at(-2).second, "uuid-b");
    EXPECT_EQ(got.vnicResInfo->at(4000)->switchType, Brix::Inventory::pelkan);
    EXPECT_EQ(got.datastoresInUse->begin()->first->GetString(), "/tarvo/volumes/a");
    EXPECT_EQ(got.stmStartTimeUSecs.GetValue(), 99);
    EXPECT_TRUE(got.pmemFailoverEnabled.GetValue());
    // The fields that stay on the reporting host keep the receiver's defaults.
    EXPECT_EQ(got.host, "");
    EXPECT_FALSE(got.pwrLocalHost.IsSet());
    EXPECT_FALSE(got.isProtected.IsSet());
    EXPECT_FALSE(got.desireProtected.IsSet());
    EXPECT_FALSE(got.unProtectReq.IsSet());
    EXPECT_FALSE(got.cnxState.IsSet());
}

TEST_F(ChangeText, AnEmptyDatastoreMapIsWrittenAsZeroAndReadAsNoMap) {
    VmStateChange c("vm");
    c.datastoresInUse = std::make_shared<VmStateChange::DatastoreMap>();
    std::string text;
    c.Serialize(text, kBothOn);
    EXPECT_EQ(text, "2 vm0  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0 0");
    VmStateChange got;
    ASSERT_TRUE(got.Deserialize(text, kBothOn));
    EXPECT_EQ(got.datastoresInUse, nullptr);
}

TEST_F(ChangeText, AReceiverWithoutFastUpgradeReadsTheFlaggedFieldsAndDropsThem) {
    Ref<VmStateChange> sent = FullVmChange();
    std::string text;
    sent->Serialize(text, kBothOn);
    VmStateChange got;
    ASSERT_TRUE(got.Deserialize(text, VmTextSwitches{false, true}));
    EXPECT_FALSE(got.stmVMFailoverPreferredHostId.IsSet());
    EXPECT_FALSE(got.stmStartTimeUSecs.IsSet());
    EXPECT_EQ(got.agentVmType.GetValue(), 2);  // read on past them
    EXPECT_TRUE(got.pmemFailoverEnabled.GetValue());
}

TEST_F(ChangeText, AnIdOverTheStringLimitIsWrittenButNotReadBack) {
    VmStateChange sent(std::string(2049, 'v'));
    std::string text;
    sent.Serialize(text, kBothOn);
    KvxTest::LogCapture log;
    VmStateChange got;
    EXPECT_FALSE(got.Deserialize(text, kBothOn));
    EXPECT_TRUE(log.Contains("Error deserializing vmId: "));
}

TEST_F(ChangeText, DescribeOfADefaultVmState) {
    EXPECT_EQ(VmStateChange().Describe(kBothOn), "id= host= FastUpgrade=1");
    Ref<VmStateChange> c = FullVmChange();
    const std::string line = c->Describe(kBothOn);
    EXPECT_NE(line.find(" memRes=(null) cpuRes=-7"), std::string::npos) << line;
    EXPECT_NE(line.find(" vnicResInfo= [4000 : net-1 : 100 : PELKAN]"),
              std::string::npos);
    EXPECT_NE(
        line.find(" datastoresInUse:16 /tarvo/volumes/a16 /tarvo/volumes/b SwapOnly"),
        std::string::npos);
}

TEST_F(ChangeText, HeartbeatAndApplicationStatesHaveTheirKnownBytes) {
    VmHeartbeatStateChange hb;
    hb.vmId = "vm1";
    hb.guestHB = 1;
    hb.appHB = 2;
    hb.toolsStatus = 3;
    EXPECT_EQ(Text(hb), "3 vm1 1 1 0 1 2 1 3 0");
    VmHeartbeatStateChange hbBack;
    ASSERT_TRUE(hbBack.Deserialize(Text(hb)));
    EXPECT_EQ(Text(hbBack), Text(hb));

    VmAppStateChange app;
    app.vmId = "vm1";
    app.appState = 1;
    EXPECT_EQ(Text(app), "3 vm1 1 1");
    VmAppStateChange appBack;
    ASSERT_TRUE(appBack.Deserialize("3 vm1 1 1"));
    EXPECT_EQ(appBack.appState.GetValue(), 1);
}

// Datastore state

TEST_F(ChangeText, DatastoreStatesHaveTheirKnownBytes) {
    DsStateChange added("/tarvo/volumes/ds1", DsStateChange::Added, DsStateChange::Tarvo,
                        {});
    added.lumdMoId = std::string("datastore-11");
    added.accessible = true;
    added.hostId = "host-2";
    added.inaccessibleReason.Set("gone");
    added.membershipUuid = std::string("u");
    added.accessGenNo = 3;
    EXPECT_EQ(Text(added), "18 /tarvo/volumes/ds1 1 12 datastore-11 2 1 3 0 0 1 1");

    DsStateChange plain("/p");
    EXPECT_EQ(Text(plain), "2 /p 0 9 0 0 0 0");
    DsStateChange back;
    ASSERT_TRUE(back.Deserialize("2 /p 0 9 0 0 0 0"));
    EXPECT_EQ(back.path, "/p");
    EXPECT_EQ(back.changeType, DsStateChange::Updated);
    EXPECT_FALSE(back.lumdMoId.IsSet() || back.dsType.IsSet() || back.accessible.IsSet());
}

TEST_F(ChangeText, DatastoreStateRoundTrip) {
    DsStateChange c("/tarvo/volumes/my ds", DsStateChange::LockError,
                    DsStateChange::Dralo, std::string("/dev/disks/naa.1:1"));
    c.draloDsType = DsStateChange::DraloRemote;
    c.accessible = false;
    DsStateChange back;
    ASSERT_TRUE(back.Deserialize(Text(c)));
    EXPECT_EQ(Text(back), Text(c));
    EXPECT_EQ(back.headPartitionPath.GetValue(), "/dev/disks/naa.1:1");
    EXPECT_FALSE(back.accessible.GetValue());
}

// Host state

TEST_F(ChangeText, AHostStateWithOnlyTheCpuLoadHasItsKnownBytes) {
    HostStateChange c("host-1");
    c.cpuLoadMHz = 1200;
    c.state = 0;
    c.draloVmAccessibility = true;
    EXPECT_EQ(Text(c), "0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1200 0 0 0 0");
}

TEST_F(ChangeText, HostStateRoundTripWithEveryMap) {
    Ref<HostStateChange> sample = FullHostChange();
    const HostStateChange& c = *sample;
    HostStateChange back;
    ASSERT_TRUE(back.Deserialize(Text(c)));
    EXPECT_EQ(Text(back), Text(c));
    EXPECT_TRUE(back.maxVm.IsNull());
    EXPECT_EQ(back.pelkanNetworkInfoMap->at("net-a").size(), 2u);
    EXPECT_EQ(back.physicalNicInfoMap->at("tpnic0")->vnics.count("vm-14000"), 1u);
}

// The records a slave adds at the end (whether lumd answers, whether its
// VMs are loaded, whether the record ends its report, the VMs it powers on)
// come back as sent, each one alone too; a record that sets none of them
// is the text an agent that knows none of them writes, and that text leaves
// them unset.
TEST_F(ChangeText, AHostStatesLastRecordsRoundTripAndAreUnsetInAnOlderText) {
    const std::string older = Text(*FullHostChange());
    using Fill = std::function<void(HostStateChange&)>;
    const std::pair<const char*, Fill> cases[] = {
        {"answering", [](HostStateChange& c) { c.lumdAnswering = false; }},
        {"loaded", [](HostStateChange& c) { c.vmsLoaded = true; }},
        {"ends the report", [](HostStateChange& c) { c.endsVmReport = false; }},
        {"powers none on", [](HostStateChange& c) { c.startingVms = std::set<std::string>{}; }},
        {"powers two on",
         [](HostStateChange& c) {
             c.startingVms = std::set<std::string>{"/vol/ds 1/a.tqx", "/vol/ds1/b.tqx"};
         }},
        {"all of them",
         [](HostStateChange& c) {
             c.lumdAnswering = true;
             c.vmsLoaded = false;
             c.endsVmReport = true;
             c.startingVms = std::set<std::string>{"/vol/ds1/a.tqx"};
         }},
    };
    for (const auto& [what, fill] : cases) {
        SCOPED_TRACE(what);
        Ref<HostStateChange> sample = FullHostChange();
        fill(*sample);
        HostStateChange back;
        ASSERT_TRUE(back.Deserialize(Text(*sample)));
        EXPECT_EQ(Text(back), Text(*sample));
        EXPECT_EQ(back.startingVms.IsSet(), sample->startingVms.IsSet());
        if (sample->startingVms.IsSet()) {
            EXPECT_EQ(back.startingVms.GetValue(), sample->startingVms.GetValue());
        }
        EXPECT_EQ(back.endsVmReport.IsSet(), sample->endsVmReport.IsSet());
        EXPECT_EQ(Text(*sample).compare(0, older.size(), older), 0);
    }
    HostStateChange back;
    ASSERT_TRUE(back.Deserialize(older));
    EXPECT_FALSE(back.lumdAnswering.IsSet() || back.vmsLoaded.IsSet() ||
                 back.endsVmReport.IsSet() || back.startingVms.IsSet());
    // A list cut short is no list.
    Ref<HostStateChange> cut = FullHostChange();
    cut->startingVms = std::set<std::string>{"/vol/ds1/a.tqx", "/vol/ds1/b.tqx"};
    const std::string text = Text(*cut);
    EXPECT_FALSE(back.Deserialize(text.substr(0, text.rfind(' '))));
}

TEST_F(ChangeText, APhysicalNicMapCutShortKeepsTheEntriesRead) {
    // Two entries announced, the text ends inside the second one's vnics.
    const std::string text =
        "0 0 0 0 0 0 0 0 0 0 0 0 0 1 2 6 tpnic0 10 0 6 tpnic1 20 2 3 v-1";
    HostStateChange c;
    ASSERT_TRUE(c.Deserialize(text));
    ASSERT_TRUE(c.physicalNicInfoMap.IsSet());
    EXPECT_EQ(c.physicalNicInfoMap->size(), 2u);
    EXPECT_EQ(c.physicalNicInfoMap->at("tpnic1")->vnics.size(), 1u);
    EXPECT_FALSE(c.cpuLoadMHz.IsSet());
}

// Reservation request

TEST_F(ChangeText, AReservationRequestHasItsKnownBytes) {
    VmReservationRequest r;
    r.placementTypes["vm-12"] = Brix::VmReservation;
    r.hostId = "host-7";
    r.issueTime = 123;
    EXPECT_EQ(Text(r), "1 5 vm-122 6 host-7123");
    VmReservationRequest back;
    ASSERT_TRUE(back.Deserialize(Text(r)));
    EXPECT_EQ(back.placementTypes, r.placementTypes);
    EXPECT_EQ(back.hostId, "host-7");
    EXPECT_EQ(back.issueTime, 123);
    EXPECT_EQ(back.Describe(), "hostId=host-7 issueTime=123 vmId=vm-12 placementType=2");
}

// Malformed texts: each is refused with its log line, never thrown.

enum class Kind { Vm, Heartbeat, App, Ds, Host, Reservation };

bool Parse(Kind kind, const std::string& text) {
    switch (kind) {
        case Kind::Vm:
            return VmStateChange().Deserialize(text, kBothOn);
        case Kind::Heartbeat:
            return VmHeartbeatStateChange().Deserialize(text);
        case Kind::App:
            return VmAppStateChange().Deserialize(text);
        case Kind::Ds:
            return DsStateChange().Deserialize(text);
        case Kind::Host:
            return HostStateChange().Deserialize(text);
        case Kind::Reservation:
            return VmReservationRequest().Deserialize(text);
    }
    return true;
}

TEST_F(ChangeText, MalformedTextsAreRefusedWithTheirLogLine) {
    struct Case {
        Kind kind;
        std::string text;
        std::string log;  // empty: nothing in particular
    };
    const Case cases[] = {
        {Kind::Vm, "", "Error deserializing vmId: "},
        {Kind::Vm, "3 vm1", "Error deserializing lumdMoId: "},
        {Kind::Vm, "3 vm12 12 1 0 0 0 1 0 9999 x", "Error deserializing ftPairCfg: "},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 1 -1",
         "Error deserializing dvsSwitchMap. data="},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 1 1 4000 3000 x",
         "Error deserializing dvsSwitchMap. data="},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 0 1 1 4000 3 net x 1",
         "Error deserializing vnic reservation list, data="},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 5000 x",
         "Error deserializing vmFdId. data="},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
         "Error deserializing FastUpgrade. data="},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 0 3000 h",
         "Error deserializing stmVMFailoverPreferredHostId. data="},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 2 3 ds1",
         "Error deserializing datastoresInUse: 1, "},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0",
         "Error deserializing vm state message: "},
        // A flag other than 0 or 1 fails the stream; the next field that logs says so.
        {Kind::Vm, "3 vm10  2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0 0",
         "Error deserializing ftPairCfg: "},
        {Kind::Vm, "3 vm10  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0 7",
         "Error deserializing vm state message: "},
        {Kind::Heartbeat, "", "Error deserializing vmId from VmHeartbeatChange : "},
        {Kind::Heartbeat, "3 vm1 1 1",
         "Error deserializing VmHeartbeatStateChange message: "},
        {Kind::App, "9 vm1", "Error deserializing vmId from VmAppStateChange : "},
        {Kind::App, "3 vm1 1", "Error deserializing VmAppStateChange message: "},
        {Kind::Ds, "5000 /p", "Error deserializing datastore path: "},
        {Kind::Ds, "2 /p 1 99999 x", "Error deserializing datastore lumdMoId: <unset> "},
        {Kind::Ds, "2 /p 0 x", "Invalid input stream: changeType"},
        {Kind::Ds, "2 /p 0 42 0 0 0 0", "Invalid datastore change type 42 for /p"},
        {Kind::Ds, "2 /p 0 9 0 0 1 9999 x",
         "Error deserializing datastore headPartitionPath: "},
        {Kind::Host, "0 0 0 0", "Invalid input stream: capacityIncreased"},
        {Kind::Host, "0 0 0 0 0 0 0 1 -1", "Error deserializing dvsSwitchInfoMap: data="},
        {Kind::Host, "0 0 0 0 0 0 0 1 1 1 k 1 u 3 -1",
         "Error deserializing dvsSwitchInfoMap: data="},
        {Kind::Host, "0 0 0 0 0 0 0 0 1 1 1 n -2",
         "Error deserializing pelkanNetworkInfoMap: data="},
        {Kind::Host, "0 0 0 0 0 0 0 0 0 1 9999 v", "Error deserializing version: data="},
        {Kind::Host, "0 0 0 0 0 0 0 0 0 0 0 0 0 1 -3",
         "Error deserializing physicalNicInfoMap: data="},
        {Kind::Reservation, "0 6 host-7123", ""},
        {Kind::Reservation, "-1 6 host-7123", ""},
        {Kind::Reservation, "1 9999 vm", ""},
        {Kind::Reservation, "1 5 vm-122", ""},
    };
    for (const Case& c : cases) {
        KvxTest::LogCapture log;
        bool parsed = true;
        EXPECT_NO_THROW(parsed = Parse(c.kind, c.text)) << c.text;
        EXPECT_FALSE(parsed) << c.text;
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log)) << c.text << "\n" << log.Get();
        }
    }
}

TEST_F(ChangeText, AHeartbeatCutAfterTheGuestHeartbeatFails) {
    VmHeartbeatStateChange c;
    EXPECT_FALSE(c.Deserialize("3 vm1 1 1 0"));
    EXPECT_TRUE(c.Deserialize("3 vm1 1 1 0 0 0 0"));
}

// Three-state values

TEST(TriState, ReadingAnUnsetOrNullValueThrows) {
    TriState<int32_t> value;
    EXPECT_THROW(value.GetValue(), Quillet::NotInitializedException);
    EXPECT_THROW(value.ToOptional(), Quillet::NotInitializedException);
    EXPECT_THROW(value.Equals(Quillet::Optional<int32_t>()),
                 Quillet::NotInitializedException);
    value.SetNull();
    EXPECT_THROW(value.GetValue(), Quillet::NotInitializedException);
    EXPECT_TRUE(value.Equals(Quillet::Optional<int32_t>()));
    value.Set(4);
    EXPECT_EQ(value.GetValue(), 4);
    EXPECT_FALSE(value.Equals(Quillet::Optional<int32_t>(5)));
}

// The VM record

TEST(VmRecord, PowerOnCountAndRegisteredHosts) {
    Vm vm("vm");
    vm.hostRegistrations = {{"local", "1"}, {"other", "2"}};
    EXPECT_EQ(vm.GetPowerOnCount(), 0u);  // unknown in the cluster
    vm.globalPowerState = Brix::Inventory::poweredOn;
    EXPECT_EQ(vm.GetPowerOnCount(), 2u);
    vm.localPowerState = Brix::Inventory::poweredOff;
    EXPECT_EQ(vm.GetPowerOnCount(), 1u);
    std::unordered_set<std::string> hosts{"stale"};
    vm.GetRegisteredHosts(hosts, "local");
    EXPECT_EQ(hosts, (std::unordered_set<std::string>{"other"}));
    EXPECT_TRUE(vm.IsRegisteredOn("local"));
    EXPECT_FALSE(vm.IsRegisteredOn("third"));
}

// A powered-on VM seen off locally and registered nowhere counts no power-on
// rather than wrapping below zero.
TEST(VmRecord, APowerOnCountNeverWraps) {
    Vm vm("vm");
    vm.globalPowerState = Brix::Inventory::poweredOn;
    vm.localPowerState = Brix::Inventory::poweredOff;
    EXPECT_EQ(vm.GetPowerOnCount(), 0u);
}

TEST(VmRecord, ACopySharesTheMapsAndIsHealthy) {
    Ref<Vm> vm(new Vm("vm"));
    vm->componentHealthy = false;
    vm->dvsSwitchMap = std::make_shared<Vm::DvsSwitchMap>();
    vm->hostRegistrations["h"] = "1";
    EXPECT_FALSE(vm->IsInaccessible());
    vm->cnxState = 3;
    Ref<Vm> copy(new Vm(*vm));
    EXPECT_TRUE(copy->componentHealthy);
    EXPECT_EQ(copy->dvsSwitchMap, vm->dvsSwitchMap);
    EXPECT_EQ(copy->hostRegistrations, vm->hostRegistrations);
    EXPECT_TRUE(copy->IsInaccessible());
    EXPECT_EQ(copy->agentVmType.GetValue(), 0);
}

// A record's runtime-state connection (over the stand-in library, which
// counts a VM running while another open file locks its configuration file)
// is made once, is the record's own and goes with DetachTempen.
TEST(VmRecord, ARuntimeStateAttachmentIsMadeOnceAndNeverCopied) {
    KvxTest::ConfigPath();
    const std::string path = KvxTest::TempDir() + "/attached.tqx";
    std::ofstream(path) << "displayName = vm\n";
    const int running = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
    // With no VM to connect, the library stays loaded until Close.
    TempenSupport::SetInventory({});
    TempenSupport::SetLibraryPath(QEL_TEMPEN_LIBRARY);
    const Ref<HalConnection> connection(new HalConnection(Brix::MakeProcessAgentContext()));
    EXPECT_FALSE(TempenSupport::Init(*connection));
    ASSERT_TRUE(TempenSupport::IsLoaded());
    Vm vm(path);
    ASSERT_TRUE(vm.AttachTempen());
    TempenSupport* attachment = vm.tempenSupport.get();
    ASSERT_NE(attachment, nullptr);
    EXPECT_TRUE(attachment->IsConnected());
    EXPECT_FALSE(vm.AttachTempen());
    EXPECT_EQ(vm.tempenSupport.get(), attachment);
    Vm copy(vm);
    EXPECT_EQ(copy.tempenSupport, nullptr);
    vm.DetachTempen();
    EXPECT_EQ(vm.tempenSupport, nullptr);
    EXPECT_TRUE(TempenSupport::Close());
    ::close(running);
}

TEST_F(ChangeText, TheNotificationsSetUpLogsOnItsOwnLogger) {
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    const int32_t level = root->GetLevel();
    root->SetLevel(Quillet::Service::Level::Verbose);
    KvxTest::LogCapture log;
    EXPECT_TRUE(Brix::Notifications::Init());
    root->SetLevel(level);
    EXPECT_TRUE(log.Contains("sub=Notifications] Setting up the notifications subsystem"))
        << log.Get();
}

}  // namespace
