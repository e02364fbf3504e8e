// A slave's cluster manager holding a datastore's lock for its master, fed
// the messages that qelwire.py builds and answering in bytes that qelwire.py
// reads back; the datastore is a real directory.

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/QelMsgs.h"
#include "brix/qel/cluster/test/FakeConnection.h"
#include "brix/qel/cluster/test/MsgHex.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;
using ClusterTest::FakeConnection;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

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
        cm->ChangeElectionState(9, ElectionState::Slave, new ClusterMaster("host-b", master));
        cm->MainLoopPass(1'000'000, false);
        using Change = Brix::Notifications::DsStateChange;
        Ref<Change> mounted(new Change(path, Change::Added, 1, {}));
        mounted->accessible = true;
        cm->QueueDsNotification(new Brix::Notifications::Notification<Change>(mounted.GetPtr()));
        cm->ProcessDsNotifications();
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
        std::vector<std::pair<uint32_t, std::string>> sent;
        {
            std::lock_guard<std::mutex> hold(master->lock);
            sent = std::exchange(master->sent, {});
        }
        std::string args;
        for (const auto& [type, payload] : sent) {
            Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), type));
            std::memcpy(msg->GetPayload(), payload.data(), payload.size());
            args += " " + QelTest::Hex(*msg);
        }
        std::vector<std::string> out;
        if (sent.empty()) return out;
        std::istringstream lines(QelTest::Shell("python3 " + kPeer + " ds-decode-reply" + args));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    bool Locked() { return cm->FindDatastore(path)->Locked(); }

    std::string root, path;
    Ref<ClusterManagerImpl> cm;
    Ref<FakeConnection> master{new FakeConnection}, stranger{new FakeConnection};
    std::map<std::string, std::string> frames;
};

// Only the master may ask; a path that overflows its field is dropped; an
// unknown datastore and a second request get failure replies.
TEST_F(DatastoreWire, ASlaveHoldsTheLockOnlyForItsMaster) {
    Deliver(*stranger, "acquire");
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(stranger->sent.empty());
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

}  // namespace
