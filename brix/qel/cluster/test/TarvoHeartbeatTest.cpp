// The master's reading of a cluster file system's heartbeat slots through a
// slave that mounts the volume, with the project's build of the kernel user
// library reading the region the test writes into the volume directory.

#include <cstring>
#include <fstream>

#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/test/TransportFixture.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;

constexpr uint32_t kTarvo = 3;

HostUuid UuidWithMac(uint8_t last) {
    HostUuid uuid;
    uuid.bytes[0] = 1;
    uuid.bytes[15] = last;
    return uuid;
}

std::string Mac(uint8_t last) {
    char text[18];
    std::snprintf(text, sizeof text, "00:00:00:00:00:%02x", last);
    return text;
}

class TarvoHeartbeatCheck : public StorageDir {
  protected:
    void SetUp() override {
        StorageDir::SetUp();
        TarvoUtils::Init();
        TarvoUtils::SetLibraryPath(QEL_TEST_ZUKUSER_LIBRARY);
        TarvoUtils::SetProductSource([](std::string& v, std::string& b) {
            v = "7.0";
            b = "1";
            return true;
        });
        TarvoUtils::GetInstance()->LoadLibrary();
        MakeAgentDir();
    }
    Ref<ClusterDatastore> Make() {
        Ref<ClusterDatastore> ds(new ClusterDatastore(owner, datastore, kTarvo, 0));
        ClusterDatastore::HbCheckSettings settings;
        settings.checkIntervalUs = 0;
        ds->SetHbCheck(&checkOwner, settings);
        return ds;
    }
    // Slot magic at 0, counter at 20, the owner's UUID at 28; one slot per
    // host, keyed by the last byte of its MAC.
    void WriteRegion(const std::vector<std::pair<uint8_t, uint64_t>>& slots) {
        std::string region;
        for (const auto& [mac, counter] : slots) {
            std::string slot(512, '\0');
            const uint32_t magic = 0xABCDEF02;
            const HostUuid uuid = UuidWithMac(mac);
            std::memcpy(&slot[0], &magic, 4);
            std::memcpy(&slot[20], &counter, 8);
            std::memcpy(&slot[28], uuid.bytes, 16);
            region += slot;
        }
        std::ofstream(datastore + "/.hbregion", std::ios::binary | std::ios::trunc) << region;
    }
    // One check through the proxy: the keys the master asked for, after
    // the slave's reply was taken.
    std::vector<std::string> CheckThroughProxy(ClusterDatastore& master, ClusterDatastore& slave) {
        const size_t before = proxyConnection->sent.size();
        master.CheckSlaveHeartbeats(++now);
        EXPECT_EQ(proxyConnection->sent.size(), before + 1);
        if (proxyConnection->sent.size() != before + 1) return {};
        const auto& [type, payload] = proxyConnection->sent.back();
        EXPECT_EQ(type, QEL_MS_READ_HB_MSG);
        ReadHeartbeatRequest request;
        EXPECT_TRUE(Decode(*QelTransportTest::Raw(type, payload), request).ok);
        std::vector<std::string> keys;
        for (const HeartbeatValue& value : request.values) keys.push_back(value.key);
        const ClusterDatastore::HbReadReply reply = slave.ProcessReadHeartbeatRequest(request);
        EXPECT_TRUE(reply.ok);
        ReadHeartbeatResult result;
        EXPECT_TRUE(ParseReadHeartbeatText(reply.text, true, result).ok);
        master.ProcessReadHeartbeatReply("proxy", true, 0, result);
        return keys;
    }
    static bool Advanced(ClusterSlave& slave) {
        int64_t last = 0;
        return slave.HbAdvancedSeen(last);
    }

    FakeCheckOwner checkOwner;
    Ref<ClusterTest::FakeConnection> proxyConnection{new ClusterTest::FakeConnection};
    int64_t now = 1;
};

// host-a is watched under the MAC in its UUID, host-b under the two MACs of
// its host-list entry; the slot of a host nobody watches is not asked for
// and changes nothing. When host-b's record is replaced by one with a
// single MAC, the other goes; when host-b leaves, neither is asked for.
TEST_F(TarvoHeartbeatCheck, TheSlaveReadsTheWatchedMacsAndLeavingSlavesTakeTheirMacsAlong) {
    Ref<ClusterDatastore> master = Make(), onSlave = Make();
    master->AddMountHost(
        new ClusterSlave(3, "proxy", proxyConnection, 0, 0, Brix::SystemUtcUs), true);
    Ref<ClusterSlave> a(new ClusterSlave(11, "host-a", nullptr, 0, 0, Brix::SystemUtcUs));
    a->SetHostUuid(UuidWithMac(0x0a));
    a->SetHostMacs({Mac(0x99)});  // the UUID's MAC wins
    Ref<ClusterSlave> b(new ClusterSlave(12, "host-b", nullptr, 0, 0, Brix::SystemUtcUs));
    b->SetHostMacs({Mac(0x0b), Mac(0xbb)});
    EXPECT_EQ(master->AddHeartbeatSlave(a, 0), 1u);
    EXPECT_EQ(master->AddHeartbeatSlave(b, 0), 2u);

    struct Row {
        uint64_t a, b, bb, unwatched;
        bool aliveA, aliveB;
    };
    const Row rows[] = {
        {5, 7, 2, 1, false, false},  // first values are baselines
        {6, 7, 2, 2, true, false},   // host-a moved on
        {6, 7, 3, 3, true, true},    // host-b's second MAC moved on
    };
    for (const Row& row : rows) {
        WriteRegion({{0x0a, row.a}, {0x0b, row.b}, {0xbb, row.bb}, {0x0e, row.unwatched}});
        EXPECT_EQ(CheckThroughProxy(*master, *onSlave),
                  (std::vector<std::string>{Mac(0x0a), Mac(0x0b), Mac(0xbb)}));
        EXPECT_EQ(Advanced(*a), row.aliveA) << row.a;
        EXPECT_EQ(Advanced(*b), row.aliveB) << row.bb;
    }

    Ref<ClusterSlave> renewed(
        new ClusterSlave(13, "host-b", nullptr, 0, 0, Brix::SystemUtcUs));
    renewed->SetHostMacs({Mac(0x0b)});
    EXPECT_EQ(master->AddHeartbeatSlave(renewed, 0), 2u);
    EXPECT_EQ(CheckThroughProxy(*master, *onSlave),
              (std::vector<std::string>{Mac(0x0a), Mac(0x0b)}));
    EXPECT_EQ(master->RemoveHeartbeatSlave(b), 2u);  // the old record owns nothing now
    EXPECT_EQ(master->RemoveHeartbeatSlave(renewed), 1u);
    EXPECT_EQ(CheckThroughProxy(*master, *onSlave), std::vector<std::string>{Mac(0x0a)});
}

// A MAC the host list gives in a form that cannot travel as one word of the
// request is not watched.
TEST_F(TarvoHeartbeatCheck, AListedMacThatIsNoPlainWordIsNotWatched) {
    Ref<ClusterDatastore> master = Make(), onSlave = Make();
    master->AddMountHost(
        new ClusterSlave(3, "proxy", proxyConnection, 0, 0, Brix::SystemUtcUs), true);
    Ref<ClusterSlave> b(new ClusterSlave(12, "host-b", nullptr, 0, 0, Brix::SystemUtcUs));
    b->SetHostMacs({"00:00:00 00:00:0b", "", std::string(200, 'f'), Mac(0x0b)});
    KvxTest::LogCapture log;
    master->AddHeartbeatSlave(b, 0);
    WriteRegion({{0x0b, 1}});
    EXPECT_EQ(CheckThroughProxy(*master, *onSlave), std::vector<std::string>{Mac(0x0b)});
    EXPECT_EQ(log.Count("Ignoring bad mac address of slave host-b"), 3u);
}

}  // namespace
