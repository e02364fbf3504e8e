// The master's reading of other hosts' heartbeats on a real directory: the
// local read, and the read through a slave over a loopback connection with
// the request and reply as they travel.

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using namespace QelTransportTest;
using Quillet::Ref;

constexpr uint32_t kNfs = 1;

class HeartbeatCheck : public StorageDir {
  protected:
    Ref<ClusterDatastore> Make() {
        Ref<ClusterDatastore> ds(new ClusterDatastore(owner, datastore, kNfs, 0));
        ClusterDatastore::HbCheckSettings settings;
        settings.checkIntervalUs = 0;
        settings.powerOnListCheckIntervalUs = 0;
        ds->SetHbCheck(&checkOwner, settings);
        return ds;
    }
    Ref<ClusterSlave> Slave(const std::string& id, uint64_t sequence = 7) {
        return new ClusterSlave(sequence, id, nullptr, 0, 0, Brix::SystemUtcUs);
    }
    // The heartbeat file's modification time; 0 removes it.
    void SetBeat(const std::string& hostId, time_t seconds) {
        const std::string path = agentDir + "/" + hostId + "-hb";
        if (seconds == 0) {
            ::unlink(path.c_str());
            return;
        }
        WriteFile(path, "12345678");
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static bool Advanced(ClusterSlave& slave) {
        int64_t last = 0;
        return slave.HbAdvancedSeen(last);
    }
    void Check(ClusterDatastore& ds) {
        ds.CheckSlaveHeartbeats(++now);
        owner.Drain();
    }

    FakeCheckOwner checkOwner;
    int64_t now = 1;
};

// A value proves life only when it moves on from one already seen; a
// missing file reads 0 and is no proof, and the other hosts are still read.
TEST_F(HeartbeatCheck, OnlyAValueThatMovesOnFromOneSeenMarksTheSlaveAlive) {
    MakeAgentDir();
    Ref<ClusterDatastore> ds = Make();
    ds->LocalMountChange(true, true);
    Ref<ClusterSlave> a = Slave("host-a"), b = Slave("host-b"), c = Slave("host-c");
    for (auto* slave : {&a, &b, &c}) EXPECT_GT(ds->AddHeartbeatSlave(*slave, 0), 0u);
    struct Row {
        time_t a, b, c;
        bool aliveA, aliveB, aliveC;
    };
    const Row rows[] = {
        {0, 50, 0, false, false, false},    // a missing, b's first value
        {100, 50, 0, false, false, false},  // a's first value is a baseline
        {100, 60, 0, false, true, false},   // b moved on
        {130, 60, 70, true, true, false},   // a moved on; c's first value
        {130, 60, 0, true, true, false},    // c's file went missing: no proof
    };
    for (const Row& row : rows) {
        SetBeat("host-a", row.a);
        SetBeat("host-b", row.b);
        SetBeat("host-c", row.c);
        Check(*ds);
        EXPECT_EQ(Advanced(*a), row.aliveA) << row.a;
        EXPECT_EQ(Advanced(*b), row.aliveB) << row.b;
        EXPECT_EQ(Advanced(*c), row.aliveC) << row.c;
    }
    // A link planted in place of a heartbeat file is no heartbeat.
    Ref<ClusterSlave> d = Slave("host-d");
    ds->AddHeartbeatSlave(d, 0);
    SetBeat("host-x", 200);
    ASSERT_EQ(::symlink((agentDir + "/host-x-hb").c_str(), (agentDir + "/host-d-hb").c_str()), 0);
    Check(*ds);
    SetBeat("host-x", 300);
    Check(*ds);
    EXPECT_FALSE(Advanced(*d));
    EXPECT_EQ(ds->RemoveHeartbeatSlave(d), 3u);
}

TEST_F(HeartbeatCheck, DistributedStorageWatchesNoSlaveAndAReplacedRecordLeavesTheNewOne) {
    Ref<ClusterDatastore> dralo(new ClusterDatastore(owner, datastore, 4, 0));
    EXPECT_EQ(dralo->AddHeartbeatSlave(Slave("host-a"), 0), 0u);
    // The host said hello again: stopping the old record's watch keeps the
    // new record's.
    Ref<ClusterDatastore> ds = Make();
    Ref<ClusterSlave> old = Slave("host-a", 1), renewed = Slave("host-a", 2);
    ds->AddHeartbeatSlave(old, 0);
    ds->AddHeartbeatSlave(renewed, 0);
    EXPECT_EQ(ds->RemoveHeartbeatSlave(old), 1u);
    EXPECT_EQ(ds->RemoveHeartbeatSlave(renewed), 0u);
}

// A power-on list whose modification time is known is not read again; a
// missing one is absent without an error.
TEST_F(HeartbeatCheck, PowerOnListsAreReadOnlyWhenChanged) {
    MakeAgentDir();
    Ref<ClusterDatastore> ds = Make();
    WriteFile(agentDir + "/host-a-poweron",
              FormatPowerOnList(9, true, {"/ds1/vm1/vm1.tqx", "/ds1/vm 2/vm2.tqx"}));
    PowerOnListRecord record;
    int32_t error = -1;
    EXPECT_EQ(ds->ReadPowerOnList(agentDir, "host-a", 0, record, error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(record.version, 9u);
    EXPECT_TRUE(record.isolated);
    EXPECT_EQ(record.paths, (std::vector<std::string>{"/ds1/vm 2/vm2.tqx", "/ds1/vm1/vm1.tqx"}));
    PowerOnListRecord again;
    EXPECT_EQ(ds->ReadPowerOnList(agentDir, "host-a", record.modTime, again, error), 1);
    EXPECT_EQ(ds->ReadPowerOnList(agentDir, "host-b", 0, again, error), 2);
    EXPECT_EQ(error, 0);
    // A count larger than the file could hold is not believed.
    WriteFile(agentDir + "/host-c-poweron", "1\n0\n99999999999\n4 /ds1");
    PowerOnListRecord huge;
    EXPECT_EQ(ds->ReadPowerOnList(agentDir, "host-c", 0, huge, error), 0);
    EXPECT_TRUE(huge.paths.empty());
}

// The master cannot read the datastore itself: it asks a slave that mounts
// it over a real connection, the slave reads its files, and the reply marks
// the watched host alive and brings the partitioned host's power-on list.
TEST_F(HeartbeatCheck, AReadThroughASlaveMarksTheWatchedHostAlive) {
    MakeAgentDir();
    MsgLib::Init(false);
    MsgLib::SetBindNics({});
    Recorder recorder;
    MsgLib::RegisterMsgTypeListener(
        QEL_MS_READ_HB_MSG, [&recorder](MsgConnection* c, MsgLib::Msg* m) { recorder.Add(c, m); });
    TestAcceptor acceptor(recorder);
    Ref<MsgConnection> connection;
    MsgLib::Connect("proxy", "", "127.0.0.1", acceptor.Port(), {}, 5000, nullptr, connection);
    ASSERT_TRUE(connection);
    Ref<MsgConnection> accepted = acceptor.WaitConnection();
    ASSERT_TRUE(accepted);

    Ref<ClusterDatastore> master = Make();  // not mounted on the master
    Ref<ClusterSlave> proxy(
        new ClusterSlave(3, "proxy", connection, 0, 0, Brix::SystemUtcUs));
    Ref<ClusterSlave> watched = Slave("host-a", 11);
    master->AddMountHost(proxy, true);
    master->AddHeartbeatSlave(watched, 0);
    Ref<ClusterDatastore> onSlave = Make();

    WriteFile(agentDir + "/host-a-poweron", FormatPowerOnList(4, false, {"/ds1/vm1/vm1.tqx"}));
    size_t expected = 0;
    for (time_t beat : {100, 130}) {
        SetBeat("host-a", beat);
        if (beat == 130) watched->state = SlaveState::Partitioned;
        master->CheckSlaveHeartbeats(++now);
        ASSERT_TRUE(recorder.WaitMessages(++expected));
        const Received sent = recorder.Messages().back();
        ASSERT_EQ(sent.type, QEL_MS_READ_HB_MSG);
        ReadHeartbeatRequest request;
        ASSERT_TRUE(Decode(*Raw(sent.type, sent.payload), request).ok);
        EXPECT_EQ(request.path, datastore);
        EXPECT_EQ(request.powerOnLists.size(), beat == 130 ? 1u : 0u);
        const ClusterDatastore::HbReadReply reply = onSlave->ProcessReadHeartbeatRequest(request);
        ASSERT_TRUE(reply.ok);
        ReadHeartbeatResult result;
        ASSERT_TRUE(ParseReadHeartbeatText(reply.text, true, result).ok);
        master->ProcessReadHeartbeatReply("proxy", true, 0, result);
        // A second reply to the same request is not taken.
        master->ProcessReadHeartbeatReply("proxy", true, 0, result);
    }
    EXPECT_TRUE(Advanced(*watched));
    ASSERT_EQ(checkOwner.lists.size(), 1u);
    EXPECT_EQ(checkOwner.lists[0].hostId, "host-a");
    EXPECT_EQ(checkOwner.lists[0].instanceId, 11u);
    EXPECT_EQ(checkOwner.lists[0].paths, std::vector<std::string>{"/ds1/vm1/vm1.tqx"});
    connection->Close();
    MsgLib::RegisterMsgTypeListener(QEL_MS_READ_HB_MSG, nullptr);
}

// A slave asked for a power-on list that is not there still answers with
// the heartbeats it read.
TEST_F(HeartbeatCheck, AMissingPowerOnListDoesNotSpoilTheSlavesReply) {
    MakeAgentDir();
    Ref<ClusterDatastore> onSlave = Make();
    SetBeat("host-a", 140);
    ReadHeartbeatRequest request;
    request.path = datastore;
    request.values = {{"host-a", 100}, {"host-b", 0}};
    request.powerOnLists = {{"host-a", 11, 0}};
    const ClusterDatastore::HbReadReply reply = onSlave->ProcessReadHeartbeatRequest(request);
    EXPECT_TRUE(reply.ok);
    ReadHeartbeatResult result;
    ASSERT_TRUE(ParseReadHeartbeatText(reply.text, true, result).ok);
    ASSERT_EQ(result.changed.size(), 1u);
    EXPECT_EQ(result.changed[0].key, "host-a");
    EXPECT_EQ(result.changed[0].value, 140u);
    EXPECT_TRUE(result.powerOnLists.empty());
}

// The local read failed once and a slave took over; when that slave stops
// answering, or leaves, the master goes back to its own mount rather than
// reading nothing and declaring every watched host dead.
TEST_F(HeartbeatCheck, WithNoSlaveLeftALocalMountThatFailedIsReadAgain) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "slave removed" : "slave unreachable");
        TearDown();
        SetUp();
        Ref<ClusterDatastore> ds = Make();
        ClusterDatastore::HbCheckSettings settings;
        settings.checkIntervalUs = settings.ioRetryUs = 0;
        ds->SetHbCheck(&checkOwner, settings);
        ds->LocalMountChange(true, true);
        Ref<ClusterSlave> watched = Slave("host-a");
        ds->AddHeartbeatSlave(watched, 0);
        // A file where the agent directory belongs fails the local read.
        WriteFile(datastore + "/.Nimbara-HA", "");
        Check(*ds);
        ::unlink((datastore + "/.Nimbara-HA").c_str());
        MakeAgentDir();
        Ref<ClusterSlave> proxy = Slave("proxy");
        ds->AddMountHost(proxy, true);
        {
            KvxTest::LogCapture log;
            Check(*ds);
            EXPECT_TRUE(log.Contains("via slave proxy")) << log.Get();
        }
        if (removed)
            ds->RemoveMountHost(proxy);
        else
            proxy->state = SlaveState::QELUnreachable;
        for (time_t beat : {100, 130}) {
            SetBeat("host-a", beat);
            Check(*ds);
        }
        EXPECT_TRUE(Advanced(*watched));
        ds->Release();
    }
}

// The master's own read hangs (its work item never ends): the next check
// reads through a slave that mounts the datastore, as it would past a slave
// whose read is outstanding; once the local read ends, the local mount is
// read again.
TEST_F(HeartbeatCheck, ALocalReadStillPendingIsNoReasonToReadNothing) {
    MakeAgentDir();
    Ref<ClusterDatastore> ds = Make();
    ds->LocalMountChange(true, true);
    ds->AddHeartbeatSlave(Slave("host-a"), 0);
    ds->AddMountHost(Slave("proxy"), true);
    {
        KvxTest::LogCapture log;
        ds->CheckSlaveHeartbeats(++now);  // left pending
        EXPECT_TRUE(log.Contains("on localhost")) << log.Get();
    }
    {
        KvxTest::LogCapture log;
        ds->CheckSlaveHeartbeats(++now);
        EXPECT_TRUE(log.Contains("via slave proxy")) << log.Get();
    }
    owner.Drain();
    KvxTest::LogCapture log;
    Check(*ds);
    EXPECT_TRUE(log.Contains("on localhost")) << log.Get();
    EXPECT_FALSE(log.Contains("via slave")) << log.Get();
}

// Counts the compatibility-list notifications, and whether the datastore's
// lock was free when each came (it is taken from another thread, as a
// listener's own work would).
class CompatListener : public Brix::Notifications::NotificationHandler<
                           Brix::Notifications::CompatListChange>,
                       public Quillet::ObjectImpl {
  public:
    void Handle(const Brix::Notifications::Notification<Brix::Notifications::CompatListChange>*)
        override {
        ++count;
        // Left to finish on its own when the lock is held, so that a
        // failure does not hang the test.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> taken = done->get_future();
        std::thread([held = ds, done] {
            held->MountedLocally();
            done->set_value();
        }).detach();
        if (taken.wait_for(std::chrono::seconds(2)) != std::future_status::ready) lockHeld = true;
    }
    Ref<ClusterDatastore> ds;
    int count = 0;
    bool lockHeld = false;
};

// Access that comes back, here or on a mount host, tells the listeners of
// the compatibility list once, after the datastore's lock is released;
// access kept or lost, or a host that does not mount it, tells nothing.
TEST_F(HeartbeatCheck, RegainedAccessTellsTheCompatibilityListenersTable) {
    using Listeners =
        Brix::Notifications::Notification<Brix::Notifications::CompatListChange>;
    struct Case {
        const char* name;
        std::string host;  // empty: this host
        bool before, after;
        int notified;
    };
    const std::vector<Case> cases = {
        {"regained here", "", false, true, 1},
        {"kept here", "", true, true, 0},
        {"lost here", "", true, false, 0},
        {"regained on a mount host", "host-a", false, true, 1},
        {"kept on a mount host", "host-a", true, true, 0},
        {"regained on a host that does not mount it", "host-b", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ClusterDatastore> ds = Make();
        ds->LocalMountChange(true, c.host.empty() ? c.before : true);
        ds->AddMountHost(Slave("host-a"), c.host == "host-a" ? c.before : true);
        Ref<CompatListener> listener(new CompatListener);
        listener->ds = ds;
        ASSERT_TRUE(Listeners::AddListener(listener.GetPtr()));
        ds->AccessibilityChange(c.host, c.after);
        Listeners::RemoveListener(listener.GetPtr());
        EXPECT_EQ(listener->count, c.notified);
        EXPECT_FALSE(listener->lockHeld);
        ds->Release();
    }
}

}  // namespace
