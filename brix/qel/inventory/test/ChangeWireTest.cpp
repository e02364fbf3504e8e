// The change messages 7 to 11 and 28 against qelwire.py, a codec written
// apart from this code: its frames parse here into the records it was
// given, the same records built here give its bytes, and frames built here
// parse there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/MsgHex.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "brix/qel/inventory/ChangeMessages.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/test/ChangeSamples.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/crypto/test/OpensslTool.h"

namespace {

using namespace Brix::Notifications;
using Brix::Inventory::Host;
using Brix::Inventory::Vm;
using MsgLib::Msg;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

// The counted text of a whole frame given in hex.
std::string TextOfHex(const std::string& hex, uint32_t& type) {
    // The type is taken from the message before the text is decoded, so the caller gets it even
    // when decoding fails. The check below is an EXPECT, which does not stop the test: after a
    // failure the text is returned as it stands.
    Ref<Msg> msg = QelTest::FromHex(hex);
    type = msg->GetType();
    std::string text;
    uint64_t expected = 0;
    EXPECT_EQ(Brix::Cluster::DecodeCountedText(*msg, text, expected),
              Brix::Cluster::CountedTextStatus::Ok);
    return text;
}

// The way out that TextOfHex reverses: the record serializes itself to text, the text is wrapped
// in a message under the record's own type number, and the whole message is turned into hex.
std::string Frame(const Change& change) {
    std::string text;
    change.Serialize(text);
    Ref<Msg> msg;
    Brix::Cluster::EncodeCountedText(change.GetMsgType(), text, msg);
    return QelTest::Hex(*msg);
}

// The records of the peer's change table, built here.
std::map<std::string, std::string> OurFrames() {
    // The keys have to be the peer's names for the same cases, since the tests pair the frames by
    // name.
    std::map<std::string, std::string> out;
    VmStateChange min("vm1");
    min.moId = "12";
    min.pwrState = Brix::Inventory::poweredOn;
    out["vm_state_min"] = Frame(min);

    out["vm_state_full"] = Frame(*InventoryTest::FullVmChange());

    VmHeartbeatStateChange hb;
    hb.vmId = "vm1";
    hb.guestHB = 1;
    hb.appHB = 2;
    hb.toolsStatus = 3;
    out["vm_heartbeat"] = Frame(hb);
    VmAppStateChange app;
    app.vmId = "vm1";
    app.appState = 1;
    out["vm_app_state"] = Frame(app);

    // The empty last argument leaves out the head partition path, which the LockError record below
    // does carry.
    DsStateChange added("/tarvo/volumes/ds1", DsStateChange::Added, DsStateChange::Tarvo,
                        {});
    added.lumdMoId = std::string("datastore-11");
    added.accessible = true;
    out["ds_added"] = Frame(added);
    DsStateChange head("/tarvo/volumes/my ds", DsStateChange::LockError,
                       DsStateChange::Dralo, std::string("/dev/disks/naa.1:1"));
    head.draloDsType = DsStateChange::DraloRemote;
    head.accessible = false;
    out["ds_head"] = Frame(head);

    // Only the CPU load is set, so this frame shows how a host change with a single field is
    // written, next to the full one.
    HostStateChange cpu("h");
    cpu.cpuLoadMHz = 1200;
    out["host_cpu"] = Frame(cpu);
    out["host_full"] = Frame(*InventoryTest::FullHostChange());

    VmReservationRequest r;
    // Given here with vm-12 first, yet the peer's listing is expected to show "vm 3" first: in
    // byte order a space (0x20) sorts before a hyphen (0x2D).
    r.placementTypes = {{"vm-12", 2}, {"vm 3", 0}};
    r.hostId = "host-7";
    r.issueTime = 123;
    out["reservation"] = Frame(r);
    return out;
}

std::map<std::string, std::string> PeerFrames() {
    return QelTest::PeerCases(kPeer, "changes");
}

class ChangeWire : public ::testing::Test {
  protected:
    void SetUp() override { KvxTest::ConfigPath(); }
};

// Equal sizes, together with each of our names being found at the peer, make the two sets of names
// equal, so a case added on one side alone fails. The count() check comes before at(), which would
// throw on a missing name.
TEST_F(ChangeWire, OurFramesAreThePeersBytes) {
    const auto peer = PeerFrames();
    const auto ours = OurFrames();
    ASSERT_EQ(peer.size(), ours.size());
    for (const auto& [name, hex] : ours) {
        ASSERT_TRUE(peer.count(name)) << name;
        EXPECT_EQ(hex, peer.at(name)) << name;
    }
}

// Each block takes one peer frame through TextOfHex and the record's Create. Those calls are under
// ASSERT because the lines after them dereference the record that Create fills in. The one type
// variable is overwritten by each TextOfHex call, so it has to be checked before the next block.
TEST_F(ChangeWire, ThePeersFramesParseIntoTheirRecords) {
    const auto peer = PeerFrames();
    uint32_t type = 0;

    Ref<VmStateChange> vm;
    ASSERT_TRUE(VmStateChange::Create(TextOfHex(peer.at("vm_state_full"), type), vm));
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(vm->id, "/tarvo/volumes/ds 1/vm one/vm.tqx");
    EXPECT_TRUE(vm->memRes.IsNull());
    EXPECT_EQ(vm->dvsSwitchMap->at(4000).first, "port 1");
    EXPECT_EQ(vm->vnicResInfo->at(4000)->reservation, 100);
    EXPECT_EQ(vm->vmFaultDomainId.GetValue(), "fd 1");
    EXPECT_EQ(vm->stmVMFailoverPreferredHostId.GetValue(), "host-9");
    EXPECT_EQ(vm->datastoresInUse->size(), 2u);
    EXPECT_TRUE(vm->pmemFailoverEnabled.GetValue());

    Ref<VmHeartbeatStateChange> hb;
    ASSERT_TRUE(
        VmHeartbeatStateChange::Create(TextOfHex(peer.at("vm_heartbeat"), type), hb));
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(hb->appHB.GetValue(), 2);
    // The peer's heartbeat case leaves this field out, and it must come back as not set rather
    // than as false.
    EXPECT_FALSE(hb->guestKernelCrashed.IsSet());

    Ref<VmAppStateChange> app;
    ASSERT_TRUE(VmAppStateChange::Create(TextOfHex(peer.at("vm_app_state"), type), app));
    EXPECT_EQ(type, 9u);
    EXPECT_EQ(app->appState.GetValue(), 1);

    Ref<DsStateChange> ds;
    ASSERT_TRUE(DsStateChange::Create(TextOfHex(peer.at("ds_head"), type), ds));
    EXPECT_EQ(type, 10u);
    EXPECT_EQ(ds->path, "/tarvo/volumes/my ds");
    EXPECT_EQ(ds->changeType, DsStateChange::LockError);
    EXPECT_EQ(ds->headPartitionPath.GetValue(), "/dev/disks/naa.1:1");
    EXPECT_FALSE(ds->accessible.GetValue());

    Ref<HostStateChange> host;
    ASSERT_TRUE(HostStateChange::Create(TextOfHex(peer.at("host_full"), type), host));
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(host->dvsSwitchInfoMap->at("key-1")->uuid, "dvs uuid");
    // A network without adapters keeps its key and an empty list; at() would throw if the entry
    // had been dropped.
    EXPECT_TRUE(host->pelkanNetworkInfoMap->at("net-b").empty());
    EXPECT_TRUE(host->maxVm.IsNull());
    EXPECT_EQ(host->maxVCpu.GetValue(), 768);
    EXPECT_EQ(host->physicalNicInfoMap->at("tpnic0")->availBandwidth, 1000);
    EXPECT_EQ(host->totalMemoryBytes.GetValue(), 1LL << 40);

    Ref<VmReservationRequest> r;
    ASSERT_TRUE(VmReservationRequest::Create(TextOfHex(peer.at("reservation"), type), r));
    EXPECT_EQ(type, 28u);
    EXPECT_EQ(r->placementTypes.at("vm 3"), 0);
    EXPECT_EQ(r->hostId, "host-7");
    EXPECT_EQ(r->issueTime, 123);
}

// The opposite direction: our frames go to a file as lines of name and hex, the peer parses them
// and prints a line of name, field and value for each field, and the test looks for chosen lines
// in that output.
TEST_F(ChangeWire, OurFramesParseInThePeer) {
    const std::string file = KvxTest::TempDir() + "/change-frames";
    {
        // The inner scope closes the stream, which flushes the file before the shell command reads
        // it.
        std::ofstream out(file);
        for (const auto& [name, hex] : OurFrames()) out << name << " " << hex << "\n";
    }
    const std::string fields =
        QelTest::Shell("python3 " + kPeer + " parse-changes < " + file);
    EXPECT_EQ(fields.find("ERROR"), std::string::npos) << fields;
    // Each expected text ends in a newline, so the value must match to its end: "cpuRes=-7\n" is
    // not found in a line that says cpuRes=-70. In vnicResInfo the 2 is the number of the pelkan
    // value given to the reservation in the sample.
    for (const char* line : {
             "vm_state_full id='/tarvo/volumes/ds 1/vm one/vm.tqx'\n",
             "vm_state_full cpuRes=-7\n",
             "vm_state_full vnicResInfo={4000:['net-1',100,2]}\n",
             "vm_heartbeat toolsStatus=3\n",
             "vm_app_state appState=1\n",
             "ds_added lumdMoId='datastore-11'\n",
             "ds_head headPartitionPath='/dev/disks/naa.1:1'\n",
             "host_cpu cpuLoadMHz=1200\n",
             "host_full maxVm=null\n",
             "host_full physicalNicInfoMap={tpnic0:[1000,['vm-14000']]}\n",
             "reservation entries={vm 3:0,vm-12:2}\n",
             "reservation issueTime=123\n",
         })
        EXPECT_NE(fields.find(line), std::string::npos) << line << fields;
}

// The complete state a slave sends a new master, read back by the peer.
TEST_F(ChangeWire, TheCompleteStateParsesInThePeerAsTheInventoryHoldsIt) {
    using namespace Brix::Inventory;
    Ref<InventoryManagerImpl> inv(new InventoryManagerImpl(Brix::MakeProcessAgentContext()));
    Ref<Brix::Inventory::Vm> vm(new Brix::Inventory::Vm("/tarvo/volumes/ds1/vm/vm.tqx"));
    vm->globalPowerState = poweredOn;
    vm->numCpu = 2;
    vm->memRes = 512;
    vm->ftPairCfg = std::string("/tarvo/volumes/ds1/pair/pair.tqx");
    Ref<Datastore> ds(new Datastore("/tarvo/volumes/ds1"));
    ds->lumdMoId = "datastore-11";
    ds->dsType = 3;
    // The local host is put in both sets, and the datastore's frame is expected to say
    // accessible=1.
    ds->hosts.insert(kLocalHostKey);
    ds->accessibleHosts.insert(kLocalHostKey);
    std::vector<Ref<VmStateChange>> vms;
    std::vector<Ref<DsStateChange>> datastores;
    std::vector<Ref<HostStateChange>> hosts;
    {
        // One hold of the inventory lock covers filling the inventory, changing the live host and
        // VM records, and collecting the state, so the three lists describe one moment. It ends
        // with the scope, before any frame is built or the peer is run.
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->AddVmToHost(vm, kLocalHostKey, "vm-12");
        vm->localLumdMoId = "vm-12";
        std::vector<Ref<Datastore>> list{ds};
        inv->AddDatastoresToHost(list, kLocalHostKey);
        Ref<Host> local = inv->GetHost(kLocalHostKey);
        local->state = Brix::SlaveInfo::Live;
        local->cpuLoadMHz = 1200;
        local->version = "8.0.3";
        inv->GetAllState(vms, datastores, hosts);
    }
    // These stop the test on a wrong count, because element 0 of each list is used below.
    ASSERT_EQ(vms.size(), 1u);
    ASSERT_EQ(datastores.size(), 1u);
    ASSERT_EQ(hosts.size(), 1u);  // a slave knows only itself
    const std::string file = KvxTest::TempDir() + "/complete-state";
    {
        std::ofstream out(file);
        out << "vm " << Frame(*vms[0]) << "\n"
            << "ds " << Frame(*datastores[0]) << "\n"
            << "host " << Frame(*hosts[0]) << "\n";
    }
    // The peer labels its output with the first word of each input line, hence the prefixes "vm",
    // "ds" and "host" in the expected lines.
    const std::string fields = QelTest::Shell("python3 " + kPeer + " parse-changes < " + file);
    EXPECT_EQ(fields.find("ERROR"), std::string::npos) << fields;
    for (const char* line : {
             "vm msgType=7\n",
             "vm id='/tarvo/volumes/ds1/vm/vm.tqx'\n",
             "vm moId='vm-12'\n",
             "vm pwrState=0\n",
             "vm memRes=512\n",
             "vm numCpu=2\n",
             "vm ftPaircfg='/tarvo/volumes/ds1/pair/pair.tqx'\n",
             "vm removed=0\n",
             "ds msgType=10\n",
             "ds changeType=2\n",
             "ds lumdMoId='datastore-11'\n",
             "ds dsType=3\n",
             "ds accessible=1\n",
             "host msgType=11\n",
             "host cpuLoadMHz=1200\n",
             "host version='8.0.3'\n",
         })
        EXPECT_NE(fields.find(line), std::string::npos) << line << fields;
}

// The update queue as the transport's threads reach it.
class WaitingQueue : public Brix::Inventory::ChangeQueue {
  public:
    Brix::ClusterInfo::ClusterState GetClusterState() override {
        return Brix::ClusterInfo::Master;
    }
    // The host is recorded beside the id because the sender's name is not known to the peer's
    // record: the test sees here that the receiving side filled it in.
    void QueueVmChange(VmStateChange* c) override { Add("vm " + c->id + " " + c->host); }
    void QueueVmHeartbeatChange(VmHeartbeatStateChange* c) override {
        Add("hb " + c->vmId);
    }
    void QueueVmAppStateChange(VmAppStateChange* c) override { Add("app " + c->vmId); }
    void QueueDsChange(DsStateChange* c) override {
        Add("ds " + c->path + " " + c->hostId);
    }
    void QueueHostChange(HostStateChange* c) override { Add("host " + c->hostId); }
    void QueueVmReservationRequest(VmReservationRequest* r) override {
        Add("reservation " + r->hostId);
    }
    // The predicate is tested under the lock before any waiting, so changes that came in before
    // the call count as well. Returns false if fewer than count have arrived after ten seconds;
    // more than count also satisfies it.
    bool Wait(size_t count) {
        std::unique_lock<std::mutex> hold(_lock);
        return _changed.wait_for(hold, std::chrono::seconds(10),
                                 [&] { return seen.size() >= count; });
    }
    // The test reads this without _lock, which is why it first waits for the nine entries and for
    // the connection's end.
    std::vector<std::string> seen;

  private:
    // Called from the transport's threads while the test thread may be in Wait, so the entry is
    // appended and announced under the lock.
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> hold(_lock);
        seen.push_back(what);
        _changed.notify_all();
    }
    std::mutex _lock;
    std::condition_variable _changed;
};

// The peer script plays a slave that connects to a real acceptor and sends its change frames. They
// pass through the registered listeners into the queue, whose entries are then compared in order
// of arrival.
TEST_F(ChangeWire, APythonSlavesChangesReachTheUpdateQueueOverTheTransport) {
    MsgLib::Init(false);
    WaitingQueue queue;
    // The listeners keep the address of a local queue, so they must be replaced before the test
    // returns. The callback stands in for the lookup of the sending slave: it runs the post at
    // once with the name "slave-py" and reports success.
    Brix::Inventory::RegisterChangeMessageListeners(
        MsgLib::ProcessListeners(), &queue,
        [](MsgConnection*, const Brix::Inventory::SlaveRecordPost& post) {
            post("slave-py");
            return true;
        });
    QelTransportTest::Recorder recorder;
    // Declared after the queue and the recorder, so it is destroyed before them.
    QelTransportTest::TestAcceptor acceptor(recorder);
    // Has to exist before the peer sends, or the message looked for at the end would not be
    // captured.
    KvxTest::LogCapture log;
    const std::string out = QelTest::Shell("python3 " + kPeer + " send-changes --port " +
                                           std::to_string(acceptor.Port()));
    // Ten frames are sent but nine entries are awaited: one datastore change is refused, logged as
    // invalid and never queued.
    EXPECT_NE(out.find("SENT 10"), std::string::npos) << out;
    ASSERT_TRUE(queue.Wait(9));
    ASSERT_TRUE(recorder.WaitDead());  // the connection ended after the last frame
    // The vm, ds and host entries carry the name the callback posted. The reservation shows
    // host-7, the host named in the request itself, and the heartbeat and application entries
    // record only the VM id.
    EXPECT_EQ(queue.seen, (std::vector<std::string>{
                              "vm vm1 slave-py",
                              "vm /tarvo/volumes/ds 1/vm one/vm.tqx slave-py",
                              "hb vm1",
                              "app vm1",
                              "ds /tarvo/volumes/ds1 slave-py",
                              "ds /tarvo/volumes/my ds slave-py",
                              "host slave-py",
                              "host slave-py",
                              "reservation host-7",
                          }));
    EXPECT_TRUE(log.Contains("Invalid datastore state change data"));
    // Message listeners are registered process-wide, so the six types get an empty handler before
    // the queue goes out of scope.
    for (uint32_t type : {7u, 8u, 9u, 10u, 11u, 28u})
        MsgLib::RegisterMsgTypeListener(type, {});
}

}  // namespace
