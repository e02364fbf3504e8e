// The master's receiving of change messages 7 to 11 and 28 and the slave's
// sending of a change to its master.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/inventory/ChangeMessages.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/MasterConnection.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Brix::Notifications;
using Brix::Cluster::EncodeCountedText;
using MsgLib::Msg;
using Quillet::Ref;

class FakeConnection : public MsgConnection, public Quillet::ObjectImpl {
  public:
    void Send(Msg*) override {}
    void AsyncRead() override {}
    void CloseAndWait() override {}
    void Close() override {}
    bool IsClosed() override { return false; }
    void SetTimeout(int32_t) override {}
    void GetPeerAddress(std::string& address, int& port) override {
        ++peerReads;
        address = "127.0.0.9";
        port = 8182;
    }
    void SetName(const std::string&) override {}
    std::string GetName() override { return "slave"; }
    void GetPeerBindingInfo(Ref<Quillet::System::SSLBindingInfo>&) override {}

    size_t peerReads = 0;
};

class FakeQueue : public Brix::Inventory::ChangeQueue {
  public:
    Brix::ClusterInfo::ClusterState GetClusterState() override { return state; }
    void QueueVmChange(VmStateChange* c) override { vm.emplace_back(c); }
    void QueueSlaveVmChange(VmStateChange* c) override {
        ++fromSlave;
        QueueVmChange(c);
    }
    void QueueVmHeartbeatChange(VmHeartbeatStateChange* c) override {
        hb.emplace_back(c);
    }
    void QueueVmAppStateChange(VmAppStateChange* c) override { app.emplace_back(c); }
    void QueueDsChange(DsStateChange* c) override { ds.emplace_back(c); }
    void QueueHostChange(HostStateChange* c) override { host.emplace_back(c); }
    void QueueVmReservationRequest(VmReservationRequest* r) override {
        reservation.emplace_back(r);
    }
    size_t Total() const {
        return vm.size() + hb.size() + app.size() + ds.size() + host.size() +
               reservation.size();
    }

    Brix::ClusterInfo::ClusterState state = Brix::ClusterInfo::Master;
    std::vector<Ref<VmStateChange>> vm;
    std::vector<Ref<VmHeartbeatStateChange>> hb;
    std::vector<Ref<VmAppStateChange>> app;
    std::vector<Ref<DsStateChange>> ds;
    std::vector<Ref<HostStateChange>> host;
    std::vector<Ref<VmReservationRequest>> reservation;
    size_t fromSlave = 0;  // VM records queued as a slave's
};

// The cluster manager's side for a connection that is id's slave's,
// taken in (its records posted at once); empty: of no slave.
Brix::Inventory::ConnectionSlave SlaveNamed(std::string id) {
    return [id](MsgConnection*, const Brix::Inventory::SlaveRecordPost& post) {
        if (id.empty()) return false;
        post(id);
        return true;
    };
}

class ChangeMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        connection = new FakeConnection;
    }
    void Receive(const Msg& msg) {
        if (msg.GetType() == Brix::Cluster::QEL_VM_RESERVATION_REQUEST_MSG)
            Brix::Inventory::ProcessVmReservationRequestMsg(queue, connection.GetPtr(),
                                                            msg);
        else
            Brix::Inventory::ProcessStateUpdateMsg(queue, SlaveNamed("slave-A"),
                                                   connection.GetPtr(), msg);
    }
    void Receive(uint32_t type, const std::string& text) {
        Ref<Msg> msg;
        EncodeCountedText(type, text, msg);
        Receive(*msg);
    }

    FakeQueue queue;
    Ref<FakeConnection> connection;
};

std::string TextOf(const Change& change) {
    std::string text;
    change.Serialize(text);
    return text;
}

TEST_F(ChangeMessages, EachTypeReachesItsQueueAndSlaveRecordsTakeTheSendersId) {
    VmStateChange vm("vm1");
    vm.host = "written-by-sender";
    Receive(7, TextOf(vm));
    VmHeartbeatStateChange hb;
    hb.vmId = "vm2";
    Receive(8, TextOf(hb));
    VmAppStateChange app;
    app.vmId = "vm3";
    Receive(9, TextOf(app));
    DsStateChange ds("/p");
    ds.hostId = "written-by-sender";
    Receive(10, TextOf(ds));
    Receive(11, TextOf(HostStateChange("written-by-sender")));
    VmReservationRequest r;
    r.placementTypes["vm"] = 1;
    r.hostId = "host-7";
    Receive(28, TextOf(r));

    ASSERT_EQ(queue.Total(), 6u);
    EXPECT_EQ(queue.vm[0]->id, "vm1");
    EXPECT_EQ(queue.vm[0]->host, "slave-A");
    EXPECT_EQ(queue.fromSlave, 1u);
    EXPECT_EQ(queue.hb[0]->vmId, "vm2");
    EXPECT_EQ(queue.app[0]->vmId, "vm3");
    EXPECT_EQ(queue.ds[0]->hostId, "slave-A");
    EXPECT_EQ(queue.host[0]->hostId, "slave-A");
    EXPECT_TRUE(queue.host[0]->fromSlave);  // the slave's own report, after its VMs
    EXPECT_EQ(queue.reservation[0]->hostId, "host-7");  // kept as sent
    // Only a refusal's line names the peer: an accepted record leaves the
    // connection's address unread.
    EXPECT_EQ(connection->peerReads, 0u);
}

// A connection that is no slave's must not pass its records off as the
// master's own host's.
TEST_F(ChangeMessages, StateMessagesFromAConnectionOfNoSlaveAreDropped) {
    KvxTest::LogCapture log;
    for (uint32_t type : {7u, 10u, 11u}) {
        std::string text = type == 7    ? TextOf(VmStateChange("vm1"))
                           : type == 10 ? TextOf(DsStateChange("/p"))
                                        : TextOf(HostStateChange("h"));
        Ref<Msg> msg;
        EncodeCountedText(type, text, msg);
        Brix::Inventory::ProcessStateUpdateMsg(queue, SlaveNamed(""), connection.GetPtr(),
                                               *msg);
    }
    EXPECT_EQ(queue.Total(), 0u);
    EXPECT_EQ(log.Count("from a connection of no slave. Ignore"), 3u) << log.Get();
}

// The cluster manager may hold a record until the master has taken the
// slave's hello in: posted then, each reaches its queue under the id given.
TEST_F(ChangeMessages, RecordsHeldForTheSlavesHelloArePostedLaterUnderItsId) {
    std::vector<Brix::Inventory::SlaveRecordPost> held;
    const Brix::Inventory::ConnectionSlave holding =
        [&held](MsgConnection*, const Brix::Inventory::SlaveRecordPost& post) {
            held.push_back(post);
            return true;
        };
    VmHeartbeatStateChange hb;
    hb.vmId = "vm2";
    for (const auto& [type, text] : std::vector<std::pair<uint32_t, std::string>>{
             {7, TextOf(VmStateChange("vm1"))},
             {8, TextOf(hb)},
             {10, TextOf(DsStateChange("/p"))},
             {11, TextOf(HostStateChange("h"))}}) {
        Ref<Msg> msg;
        EncodeCountedText(type, text, msg);
        Brix::Inventory::ProcessStateUpdateMsg(queue, holding, connection.GetPtr(), *msg);
    }
    EXPECT_EQ(queue.Total(), 0u);
    ASSERT_EQ(held.size(), 4u);
    for (const auto& post : held) post("slave-B");
    ASSERT_EQ(queue.Total(), 4u);
    EXPECT_EQ(queue.vm[0]->host, "slave-B");
    EXPECT_EQ(queue.fromSlave, 1u);
    EXPECT_EQ(queue.hb[0]->vmId, "vm2");
    EXPECT_EQ(queue.ds[0]->hostId, "slave-B");
    EXPECT_EQ(queue.host[0]->hostId, "slave-B");
    EXPECT_TRUE(queue.host[0]->fromSlave);
}

TEST_F(ChangeMessages, FramesThatDoNotHoldTheirTextAreDropped) {
    struct Case {
        uint32_t type;
        uint32_t payload;
        uint32_t count;
        std::string log;
    };
    const Case cases[] = {
        {7, 0, 0, "Short QELStateUpdateMsg from 127.0.0.9"},
        {10, 3, 0, "Short QELStateUpdateMsg from 127.0.0.9"},
        {28, 3, 0, "Short QELVmReservationRequestMsg from 127.0.0.9. Ignore"},
        {11, 10, 7, "Expected 10 got 11 from 127.0.0.9"},
        {11, 10, 5, "Expected 10 got 9 from 127.0.0.9"},
        {7, 10, 0xFFFFFFFF, "Expected 10 got 4294967299 from 127.0.0.9"},
        {28, 8, 100, "Expected 8 got 104 from 127.0.0.9. Ignore"},
    };
    for (const Case& c : cases) {
        Ref<Msg> msg(new Msg(c.payload, c.type));
        if (c.payload >= 4) std::memcpy(msg->GetPayload(), &c.count, 4);
        KvxTest::LogCapture log;
        Receive(*msg);
        EXPECT_TRUE(log.Contains(c.log)) << c.log << "\n" << log.Get();
    }
    EXPECT_EQ(queue.Total(), 0u);
}

TEST_F(ChangeMessages, AnEmptyCountedTextReachesTheParser) {
    KvxTest::LogCapture log;
    Receive(7, "");
    EXPECT_TRUE(log.Contains("Error deserializing vmId: "));
    EXPECT_TRUE(log.Contains("Invalid vm state change data"));
    EXPECT_FALSE(log.Contains("Short"));
}

TEST_F(ChangeMessages, RecordsThatDoNotParseAreDroppedWithTheirLine) {
    const std::pair<uint32_t, const char*> cases[] = {
        {7, "Invalid vm state change data"},
        {8, "Invalid Vm heartbeat state change data"},
        {9, "Invalid Vm App state change data"},
        {10, "Invalid datastore state change data"},
        {11, "Invalid host state change data"},
        {28, "Invalid VM reservation request data. Ignore"},
    };
    for (const auto& [type, line] : cases) {
        KvxTest::LogCapture log;
        Receive(type, "x");
        EXPECT_TRUE(log.Contains(line)) << line;
    }
    KvxTest::LogCapture log;
    Receive(28, "0 6 host-7123");  // no entries
    EXPECT_TRUE(log.Contains("Invalid VM reservation request data. Ignore"));
    EXPECT_EQ(queue.Total(), 0u);
}

TEST_F(ChangeMessages, AnAgentThatIsNotMasterDropsEveryChange) {
    queue.state = Brix::ClusterInfo::Slave;
    KvxTest::LogCapture log;
    Receive(7, TextOf(VmStateChange("vm1")));
    Receive(28, "1 2 vm1 6 host-7123");
    EXPECT_EQ(queue.Total(), 0u);
    EXPECT_TRUE(
        log.Contains("Dropping state message from 127.0.0.9 since I am not a master"));
    EXPECT_TRUE(
        log.Contains("Dropping VM reservation request message from 127.0.0.9 since I am "
                     "not a master"));
}

// Sending

// The master's end of the connection, as the transport's Send behaves.
class RecordingLink : public FakeConnection {
  public:
    void Send(Msg* msg) override {
        if (fail) throw Quillet::InvalidArgumentException("connection closed");
        sent.emplace_back(msg);
    }
    bool fail = false;
    std::vector<Ref<Msg>> sent;
};

class CountingChange : public DsStateChange {
  public:
    using DsStateChange::DsStateChange;
    void Serialize(std::string& out) const override {
        ++serialized;
        DsStateChange::Serialize(out);
    }
    mutable int serialized = 0;
};

TEST_F(ChangeMessages, ASlaveSendsTheCountedTextOfItsChange) {
    Ref<RecordingLink> link(new RecordingLink);
    Brix::Inventory::SetMasterConnectionProvider(
        [link] { return Ref<MsgConnection>(link.GetPtr()); });
    DsStateChange ds("/p");
    ds.SendToMaster();
    Brix::Inventory::SetMasterConnectionProvider(nullptr);
    ASSERT_EQ(link->sent.size(), 1u);
    const Msg& msg = *link->sent[0];
    EXPECT_EQ(msg.GetType(), 10u);
    EXPECT_EQ(msg.GetLength(), 12u + 16u);
    uint32_t count = 0;
    std::memcpy(&count, msg.GetPayload(), 4);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(std::string(msg.GetPayload() + 4, count), "2 /p 0 9 0 0 0 0");
}

TEST_F(ChangeMessages, AnAgentWithoutMasterBuildsNoMessage) {
    CountingChange change("/p");
    change.SendToMaster();
    EXPECT_EQ(change.serialized, 0);
}

TEST_F(ChangeMessages, AFailedSendIsLoggedAndTheChangeDropped) {
    Ref<RecordingLink> link(new RecordingLink);
    link->fail = true;
    KvxTest::LogCapture log;
    EXPECT_NO_THROW(HostStateChange("h").SendToMaster(link.GetPtr()));
    EXPECT_TRUE(log.Contains(
        "[Change::SendToMaster] Failed to send vm state update to master: "));
    EXPECT_TRUE(log.Contains("connection closed"));
}

// A slave's stream hands its records on while the inventory applies others
// under its lock: waiting for that lock, the stream would hold the slave's
// heartbeat replies behind it until the master timed the live slave out.
TEST_F(ChangeMessages, ASlavesRecordIsTakenWhileTheInventoryAppliesAnUpdate) {
    using Brix::Inventory::InventoryManagerImpl;
    Ref<InventoryManagerImpl> inv(new InventoryManagerImpl(Brix::MakeProcessAgentContext()));
    inv->StartUpdateQueue();
    inv->QueueClusterChange(Brix::ClusterInfo::Master);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    ASSERT_EQ(inv->GetClusterState(), Brix::ClusterInfo::Master);

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, taken = false, takenWhileHeld = false;
    std::thread applying([&] {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        // Bounded only so that a failure ends: the record is due at once.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return taken; });
        takenWhileHeld = taken;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    Ref<Msg> msg;
    EncodeCountedText(7, TextOf(VmStateChange("vm1")), msg);
    Brix::Inventory::ProcessStateUpdateMsg(*inv, SlaveNamed("slave-A"), connection.GetPtr(),
                                           *msg);
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken = true;
    }
    changed.notify_all();
    applying.join();
    EXPECT_TRUE(takenWhileHeld);
    EXPECT_TRUE(inv->WaitForUpdates(5000));
}


// A slave connects once this agent is master and sends its complete state
// once: records that come while the step to master still waits on the
// update queue are the master's, applied after that step. A record that
// comes once a step away from master is posted is dropped.
TEST_F(ChangeMessages, ASlavesRecordsAreJudgedByTheLastPostedClusterStep) {
    using Brix::ClusterInfo::ClusterState;
    using Brix::Inventory::InventoryManagerImpl;
    struct Case {
        std::vector<ClusterState> steps;
        bool applied;
    };
    const Case cases[] = {
        {{Brix::ClusterInfo::Master}, true},
        {{Brix::ClusterInfo::Master, Brix::ClusterInfo::Startup}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.size());
        Ref<InventoryManagerImpl> inv(
            new InventoryManagerImpl(Brix::MakeProcessAgentContext()));
        // The queue not yet started: the steps wait on it.
        for (ClusterState step : c.steps) inv->QueueClusterChange(step);
        ASSERT_EQ(inv->GetClusterState(), Brix::ClusterInfo::Uninitialized);
        Ref<Msg> msg;
        EncodeCountedText(11, TextOf(HostStateChange("written-by-sender")), msg);
        KvxTest::LogCapture log;
        Brix::Inventory::ProcessStateUpdateMsg(*inv, SlaveNamed("slave-A"),
                                               connection.GetPtr(), *msg);
        inv->StartUpdateQueue();
        ASSERT_TRUE(inv->WaitForUpdates(5000));
        Ref<Brix::Inventory::Host> host;
        inv->GetHostCopy("slave-A", host);
        EXPECT_EQ(static_cast<bool>(host), c.applied);
        EXPECT_EQ(log.Contains("Dropping state message from 127.0.0.9"), !c.applied);
    }
}

}  // namespace
