// A slave's cluster manager holding a datastore's lock for its master, fed
// the messages that qelwire.py builds and answering in bytes that qelwire.py
// reads back; the datastore is a real directory.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/test/MsgHex.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;
using ClusterTest::FakeConnection;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

// What qelwire.py's decoding mode makes of the messages, one line each.
std::vector<std::string> PeerDecode(const std::string& mode,
                                    const std::vector<std::pair<uint32_t, std::string>>& sent) {
    std::string args;
    for (const auto& [type, payload] : sent) {
        Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), type));
        std::memcpy(msg->GetPayload(), payload.data(), payload.size());
        args += " " + QelTest::Hex(*msg);
    }
    std::vector<std::string> out;
    if (sent.empty()) return out;
    std::istringstream lines(QelTest::Shell("python3 " + kPeer + " " + mode + args));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

class DatastoreWire : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        char pattern[] = "/tmp/qel-dswire-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        path = root + "/ds1";
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ClusterFileIO::Init();
        ClusterSettings settings;
        settings.useSSL = false;
        settings.ioThreads = settings.ioRetryThreads = 1;
        cm = new ClusterManagerImpl(settings, 0);
        cm->SetHostId("host-a");
        auto list = std::make_shared<ClusterHostList>();
        list->version = 4;
        list->faultDomainId = "domain-1";
        for (const char* id : {"host-a", "host-b"}) {
            ClusterHostEntry host;
            host.hostId = host.hostName = id;
            list->hosts.push_back(host);
        }
        cm->Initialize(list);
        cm->GetIoWorkQueue()->Start(false);
        cm->Membership().ChangeElectionState(9, ElectionState::Slave,
                                             new ClusterMaster("host-b", master));
        cm->Membership().MainLoopPass(1'000'000);
        using Change = Brix::Notifications::DsStateChange;
        Ref<Change> mounted(new Change(path, Change::Added, 1, {}));
        mounted->accessible = true;
        cm->Datastores().QueueDsNotification(
            new Brix::Notifications::Notification<Change>(mounted.GetPtr()));
        cm->Datastores().ProcessDsNotifications();
        frames = QelTest::PeerCases(kPeer, "ds-frames " + path + " " + root + "/unknown");
        ASSERT_EQ(frames.size(), 10u);
    }
    void TearDown() override {
        cm->GetIoWorkQueue()->WaitIdle(5000);
        std::system(("rm -rf '" + root + "'").c_str());
    }
    void Deliver(FakeConnection& connection, const std::string& name) {
        cm->ReadComplete(&connection, QelTest::FromHex(frames.at(name)).GetPtr());
        cm->GetIoWorkQueue()->WaitIdle(5000);
    }
    // The replies sent to the master since the last look, as qelwire.py
    // reads them: "status error version path count cfgPaths".
    std::vector<std::string> Replies() {
        std::lock_guard<std::mutex> hold(master->lock);
        return PeerDecode("ds-decode-reply", std::exchange(master->sent, {}));
    }
    bool Locked() { return cm->Datastores().FindDatastore(path)->Locked(); }

    std::string root, path;
    Ref<ClusterManagerImpl> cm;
    Ref<FakeConnection> master{new FakeConnection}, stranger{new FakeConnection};
    std::map<std::string, std::string> frames;
};

// Only the master may ask: a stranger is told that this host is not its
// slave; a path that overflows its field is dropped; an unknown datastore
// and a second request get failure replies.
TEST_F(DatastoreWire, ASlaveHoldsTheLockOnlyForItsMaster) {
    Deliver(*stranger, "acquire");
    EXPECT_TRUE(Replies().empty());
    {
        std::lock_guard<std::mutex> hold(stranger->lock);
        EXPECT_EQ(PeerDecode("ds-decode-reply", std::exchange(stranger->sent, {})),
                  (std::vector<std::string>{"2 0 0 " + path + " 0 -"}));
    }
    EXPECT_FALSE(Locked());
    Deliver(*master, "acquire_long_path");
    EXPECT_TRUE(Replies().empty());
    EXPECT_FALSE(master->closed);
    Deliver(*master, "acquire_unknown");
    EXPECT_EQ(Replies(), (std::vector<std::string>{"1 0 0 " + root + "/unknown 0 -"}));

    Deliver(*master, "acquire");
    EXPECT_EQ(Replies(), (std::vector<std::string>{"0 0 0 " + path + " 0 -"}));
    EXPECT_TRUE(Locked());
    Deliver(*master, "acquire_again");
    EXPECT_EQ(Replies(), (std::vector<std::string>{"3 0 0 " + path + " 0 -"}));

    // Releases: from a stranger, with another acquire's number, or with an
    // overflowing path, nothing happens.
    for (const char* name : {"release", "release_wrong_id"}) {
        SCOPED_TRACE(name);
        Deliver(std::string(name) == "release" ? *stranger : *master, name);
        EXPECT_TRUE(Locked());
    }
    Deliver(*master, "release_long_path");
    EXPECT_TRUE(Locked());
    Deliver(*master, "release");
    EXPECT_FALSE(Locked());
    EXPECT_TRUE(Replies().empty());
}

// Type 20 and 23 that lie about their sizes: the reply closes the
// connection before anything is allocated; the lost lock is dropped.
TEST_F(DatastoreWire, MessagesThatLieAboutTheirSizeAreRefused) {
    struct Case {
        const char* name;
        bool closes;
    } cases[] = {{"reply_huge_count", true}, {"reply_short", true}, {"lost_lock_long_path", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<FakeConnection> peer(new FakeConnection);
        Deliver(*peer, c.name);
        EXPECT_EQ(peer->closed, c.closes);
        EXPECT_TRUE(peer->sent.empty());
    }
}

// Decoded by qelwire.py: type 21 as "path ioError numSlots count changes",
// type 22 as "path 1" or "path 0 error good".
std::vector<std::string> DecodeProtection(std::vector<std::pair<uint32_t, std::string>> sent) {
    return PeerDecode("ds-protect-decode", sent);
}

std::vector<std::pair<uint32_t, std::string>> Take(FakeConnection& connection) {
    std::lock_guard<std::mutex> hold(connection.lock);
    return std::exchange(connection.sent, {});
}

// The slave takes protection changes only from its master, for a datastore
// it holds for it; a request that does not read (a slot beyond its count, a
// count the bytes cannot hold, more slots than a file has) is answered as
// failed and writes nothing. A reply of type 22 is nothing a slave takes.
TEST_F(DatastoreWire, TheSlaveWritesOnlyItsMastersProtectionChanges) {
    Deliver(*master, "acquire");
    ASSERT_TRUE(Locked());
    Replies();
    const auto protect = QelTest::PeerCases(kPeer, "ds-protect-frames " + path);
    auto deliver = [&](FakeConnection& from, const std::string& name) {
        cm->ReadComplete(&from, QelTest::FromHex(protect.at(name)).GetPtr());
        cm->GetIoWorkQueue()->WaitIdle(5000);
    };
    std::string dirPath;
    ASSERT_EQ(VerifyAgentDirectory(path, "domain-1", false, dirPath), 0);
    const std::string file = dirPath + "/protectedlist";
    const std::string vm1 = path + "/vm1/vm1.tqx";

    // A stranger's change is refused; its reply is not the master's business.
    deliver(*stranger, "change");
    EXPECT_EQ(DecodeProtection(Take(*stranger)), (std::vector<std::string>{path + " 0 0 0"}));
    deliver(*stranger, "reply_all_good");
    EXPECT_TRUE(Take(*stranger).empty());
    EXPECT_TRUE(Take(*master).empty());
    EXPECT_TRUE(StorageTest::ProtectedInFile(file).empty());
    for (const char* name : {"change_bad_slot", "change_huge_count", "change_huge_slots"}) {
        SCOPED_TRACE(name);
        deliver(*master, name);
        EXPECT_EQ(DecodeProtection(Take(*master)), (std::vector<std::string>{path + " 0 22 0"}));
        EXPECT_TRUE(StorageTest::ProtectedInFile(file).empty());
        EXPECT_TRUE(Locked());
    }
    deliver(*master, "change");
    EXPECT_EQ(DecodeProtection(Take(*master)), (std::vector<std::string>{path + " 1"}));
    EXPECT_EQ(StorageTest::ProtectedInFile(file), (std::set<std::string>{vm1}));
}

// The master's side against a python slave: the slave's list comes as type
// 20, the master's changes go out as type 21 and the slave's type 22 commits
// them; a reply from a stranger or with a count the round cannot have
// commits nothing.
class ProtectionWire : public StorageTest::StorageDir, public ClusterDatastore::HbCheckOwner {
  protected:
    void SetUp() override {
        StorageDir::SetUp();
        ds = new ClusterDatastore(owner, datastore, 1, 0);
        ds->SetHbCheck(this, ClusterDatastore::HbCheckSettings());
        ClusterDatastore::LockSettings settings;
        settings.acquireRetryUs = 0;
        ds->SetLockSettings(settings);
        proxy = new ClusterSlave(3, "host-2", toSlave, 0, 0, Brix::SystemUtcUs);
        proxy->state = SlaveState::Live;
        ds->AddMountHost(proxy, true);
        frames = QelTest::PeerCases(kPeer, "ds-protect-frames " + datastore);
    }
    void TearDown() override {
        ds->Release();
        StorageDir::TearDown();
    }
    std::string LocalHostId() override { return "host-1"; }
    int64_t LivenessNowUs() override { return 0; }
    void PowerOnListRead(const Ref<ClusterSlave>&, const PowerOnListRecord&) override {}

    void List(uint64_t version, bool full, const std::map<std::string, bool>& entries) {
        Ref<ClusterDatastore::QvpProtectList> list(new ClusterDatastore::QvpProtectList);
        list->version = version;
        list->fullUpdate = full;
        list->entries.insert(entries.begin(), entries.end());
        ds->NewQvpProtectList(list, false);
    }
    Ref<MsgLib::Msg> Frame(const std::string& name) { return QelTest::FromHex(frames.at(name)); }
    void Reply(FakeConnection& from, const std::string& name) {
        ProtectionChangeReply reply;
        ASSERT_TRUE(Decode(*Frame(name), reply).ok);
        ds->ProcessProtectionChangeReply(&from, reply);
        owner.Drain();
    }
    bool Has(const std::string& vm) {
        return ds->GetProtectedList() && ds->GetProtectedList()->pathToIndex.count(vm);
    }

    Ref<ClusterDatastore> ds;
    Ref<FakeConnection> toSlave{new FakeConnection}, stranger{new FakeConnection};
    Ref<ClusterSlave> proxy;
    std::map<std::string, std::string> frames;
};

TEST_F(ProtectionWire, TheMastersChangesGoToThePythonSlaveAndItsReplyCommitsThem) {
    const std::string vm0 = datastore + "/vm0/vm0.tqx", vm1 = datastore + "/vm1/vm1.tqx",
                      vm2 = datastore + "/vm2/vm2.tqx";
    List(9, true, {{vm1, true}});
    ds->CheckMasterDatastore();
    auto sent = Take(*toSlave);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, QEL_SM_ACQUIRE_DATASTORE_MSG);
    AcquireDatastoreReply acquired;
    ASSERT_TRUE(Decode(*Frame("acquired"), true, true, acquired).ok);
    ASSERT_EQ(ds->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), acquired), 0u);
    owner.Drain();
    // The file's vm0 is not in the server's full list: it goes; vm1 comes.
    EXPECT_EQ(DecodeProtection(Take(*toSlave)),
              (std::vector<std::string>{datastore + " 0 2 2 " + vm0 + ":0:0:9 " + vm1 +
                                        ":1:1:9:None:None:None:-"}));
    Reply(*stranger, "reply_all_good");
    EXPECT_TRUE(Has(vm0));
    EXPECT_FALSE(Has(vm1));
    Reply(*toSlave, "reply_all_good");
    EXPECT_FALSE(Has(vm0));
    EXPECT_TRUE(Has(vm1));
    EXPECT_EQ(ds->PendingChangeCount(), 0u);

    // The next round fails with a count beyond it: nothing is committed and
    // the master lets the datastore go.
    List(10, false, {{vm2, true}});
    ds->CheckMasterDatastore();
    owner.Drain();
    ASSERT_EQ(DecodeProtection(Take(*toSlave)).size(), 1u);
    Ref<ClusterDatastore::ProtectedListInfo> list = ds->GetProtectedList();
    Reply(*toSlave, "reply_bad_count");
    EXPECT_EQ(list->pathToIndex.count(vm2), 0u);
    EXPECT_FALSE(ds->Locked());
    sent = Take(*toSlave);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, QEL_DATASTORE_RELEASED_MSG);
}

}  // namespace
