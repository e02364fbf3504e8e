// ICMP pings from the engine inside a network namespace this test makes:
// the namespace's own address answers, an address its routes drop
// does not, and a reply counts only under this process's identifier.
// Needs root; the namespace is removed even when
// the test fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "brix/qel/cluster/ClusterPing.h"
#include "brix/qel/cluster/ClusterPingEngine.h"
#include "brix/qel/cluster/test/PingNamespace.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;

using PingTest::PingNamespace;

TEST(ClusterPingNamespace, ALiveAddressAnswersAndADeadOneDoesNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KvxTest::ConfigPath();
    std::shared_ptr<ClusterPing> engine;
    std::mutex lock;
    std::multiset<std::string> replies;
    int forger = -1;
    {
        PingNamespace ns("qelping");
        ASSERT_TRUE(ns.Entered());
        // The raw sockets belong to the namespace they were made in.
        engine = ClusterPing::Create(100'000);
        forger = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    ASSERT_GE(forger, 0);
    // An echo reply that carries the dead pinger's payload; every raw ICMP
    // socket of the namespace sees it arrive.
    auto forge = [&](uint16_t identifier) {
        std::vector<uint8_t> packet;
        BuildEchoRequest(false, identifier, 0, ClusterPingData{1, 1, "10.203.1.2", "dead"},
                         false, packet);
        packet[0] = 0;  // echo reply
        packet[2] = packet[3] = 0;
        const uint16_t sum = InternetChecksum(packet.data(), packet.size());
        std::memcpy(&packet[2], &sum, 2);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.203.0.1", &to.sin_addr);
        ::sendto(forger, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    };
    const uint16_t ours = static_cast<uint16_t>(::getpid() % 65535);
    auto record = [&](const std::string& name, const std::string& address, uint64_t) {
        std::lock_guard<std::mutex> hold(lock);
        replies.insert(name + "@" + address);
    };
    auto live = engine->CreatePinger("live", {"10.203.0.1"}, record);
    auto dead = engine->CreatePinger("dead", {"10.203.1.2"}, record);
    live->Start(100'000);
    dead->Start(100'000);
    EXPECT_TRUE(live->Active());
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (replies.count("live@10.203.0.1") >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Another process's reply that happens to carry the same payload does
    // not count; the same bytes under this process's identifier do.
    forge(static_cast<uint16_t>(ours + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_GE(replies.count("live@10.203.0.1"), 3u);
        EXPECT_EQ(0u, replies.count("dead@10.203.1.2"));
    }
    forge(ours);
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (replies.count("dead@10.203.1.2")) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    live->Stop();
    dead->Stop();
    ::close(forger);
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(1u, replies.count("dead@10.203.1.2"));
    // A pinger of an address that is not IPv4 cannot start.
    auto v6 = engine->CreatePinger("v6", {"::1"}, record);
    EXPECT_THROW(v6->Start(100'000), std::exception);
    engine->Shutdown();
}

// The engine binds a socket to each of the local host's NICs, and a new
// list of NICs closes the sockets of those it drops; pings go out on every
// socket, so an address stays answered through the changes.
TEST(ClusterPingNamespace, SocketsFollowTheLocalNics) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KvxTest::ConfigPath();
    std::shared_ptr<ClusterPing> engine;
    {
        PingNamespace ns("qelnics");
        ASSERT_TRUE(ns.Entered());
        ASSERT_EQ(std::system("ip link add qeld0 type veth peer name qeld1 && ip link set qeld0 up"), 0);
        engine = ClusterPing::Create(100'000, {"qeld0", "lo"});
    }
    using Names = std::vector<std::string>;
    EXPECT_EQ(engine->Interfaces(), (Names{"lo", "qeld0"}));
    std::mutex lock;
    size_t replies = 0;
    auto live = engine->CreatePinger("live", {"10.203.0.1"},
                                     [&](const std::string&, const std::string&, uint64_t) {
                                         std::lock_guard<std::mutex> hold(lock);
                                         ++replies;
                                     });
    live->Start(100'000);
    auto answered = [&] {
        size_t before;
        {
            std::lock_guard<std::mutex> hold(lock);
            before = replies;
        }
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (replies > before) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    EXPECT_TRUE(answered());
    const struct {
        Names given, bound;
    } table[] = {
        {{"lo"}, {"lo"}},
        {{"lo", "qeld0"}, {"lo", "qeld0"}},
        {{"qeld0"}, {"qeld0"}},
    };
    for (const auto& row : table) {
        engine->RefreshDraloZuknics(row.given);
        EXPECT_EQ(engine->Interfaces(), row.bound);
        EXPECT_TRUE(answered());
    }
    live->Stop();
    engine->Shutdown();
}

}  // namespace
