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

#include "brix/qel/cluster/membership/ClusterPing.h"
#include "brix/qel/cluster/membership/ClusterPingEngine.h"
#include "brix/qel/cluster/test/PingNamespace.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Brix::Cluster;

using PingTest::PingNamespace;
using Quillet::Ref;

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
    engine->Shutdown();
}

// IPv6 addresses go out on the ICMPv6 sockets: the namespace's own
// addresses answer a pinger of both families, each under its own text, and
// a blackholed one stays silent.
TEST(ClusterPingNamespace, Ipv6AddressesAnswerAsIpv4OnesDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KvxTest::ConfigPath();
    std::shared_ptr<ClusterPing> engine;
    {
        PingNamespace ns("qelping6");
        ASSERT_TRUE(ns.Entered());
        if (!ns.Ipv6()) GTEST_SKIP() << "no IPv6 in the namespace";
        engine = ClusterPing::Create(100'000, {"lo"});
    }
    ASSERT_TRUE(engine->CanPingIpv6());
    std::mutex lock;
    std::multiset<std::string> replies;
    auto record = [&](const std::string& name, const std::string& address, uint64_t) {
        std::lock_guard<std::mutex> hold(lock);
        replies.insert(name + "@" + address);
    };
    const std::vector<std::string> live = {"10.203.0.1", "fd00:203::1", "::1"};
    auto mixed = engine->CreatePinger("mixed", live, record);
    auto dead = engine->CreatePinger("dead6", {"fd00:203:1::2"}, record);
    mixed->Start(100'000);
    dead->Start(100'000);
    auto allAnswered = [&] {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& address : live)
            if (replies.count("mixed@" + address) < 3) return false;
        return true;
    };
    for (int i = 0; i < 300 && !allAnswered(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mixed->Stop();
    dead->Stop();
    engine->Shutdown();
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string& address : live)
        EXPECT_GE(replies.count("mixed@" + address), 3u) << address;
    EXPECT_EQ(0u, replies.count("dead6@fd00:203:1::2"));
}

// The process's scheduler with a clock the test sets.
class TestClock : public KvxScheduler {
  public:
    TestClock() : _previous(KvxScheduler_Set(this)) {}
    ~TestClock() override { KvxScheduler_Set(nullptr); }
    void RunOnThread(Function f) override { _previous->RunOnThread(std::move(f)); }
    void RunWorkItem(const std::string& id, Function f) override {
        _previous->RunWorkItem(id, std::move(f));
    }
    std::shared_ptr<Timer> ScheduleTimer(Function f, int64_t delayUs) override {
        return _previous->ScheduleTimer(std::move(f), delayUs);
    }
    int64_t NowUs() override { return now; }
    std::atomic<int64_t> now{1'000'000'000'000};

  private:
    KvxScheduler* _previous;
};

// A new interval given to an active pinger moves its pending ping by the
// difference, to no earlier than now; the dump shows the pinger's timing.
// The addresses are blackholed, and the clock moves only when the test
// moves it, so no pass falls due behind the test's back.
TEST(ClusterPingNamespace, ANewIntervalMovesThePendingPing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KvxTest::ConfigPath();
    TestClock clock;
    std::shared_ptr<ClusterPing> engine;
    {
        PingNamespace ns("qelpingt");
        ASSERT_TRUE(ns.Entered());
        engine = ClusterPing::Create(100'000);
    }
    const int64_t s = 1'000'000;
    const struct {
        const char* name;
        int64_t from, changedAt, to, next;
    } table[] = {
        {"longer", 1 * s, 0, 10 * s, 10 * s},
        {"shorter", 10 * s, 0, 1 * s, 1 * s},
        {"same", 1 * s, s / 2, 1 * s, 1 * s},
        {"shorter than the time since the last ping", 10 * s, 5 * s, 1 * s, 5 * s},
    };
    int64_t base = clock.now;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        clock.now = base;
        auto pinger = engine->CreateHostPinger(row.name, {"10.203.1.2"}, nullptr);
        pinger->Start(row.from);
        EXPECT_EQ(base, pinger->LastPingUs());
        EXPECT_EQ(base + row.from, pinger->NextPingUs());
        clock.now = base + row.changedAt;
        pinger->Start(row.to);
        if (row.next > row.changedAt) {
            EXPECT_EQ(base + row.next, pinger->NextPingUs());
        } else {
            // Due at once: the engine sends the pass and counts the new
            // interval from it.
            for (int i = 0; i < 300 && pinger->LastPingUs() != clock.now; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(clock.now, pinger->LastPingUs());
            EXPECT_EQ(clock.now + row.to, pinger->NextPingUs());
        }
        EXPECT_TRUE(pinger->Active());
        base += 100 * s;
    }

    clock.now = base;
    auto idle = engine->CreatePinger("idle", {"10.203.1.4"}, nullptr);
    auto slow = engine->CreatePinger("slow", {"10.203.1.2", "10.203.1.3"}, nullptr);
    slow->Start(s);
    clock.now = base + s / 4;
    Ref<Quillet::StringWriterImpl> out(new Quillet::StringWriterImpl());
    engine->DumpState(*out, "\t");
    EXPECT_EQ("\tClusterPing:\n"
              "\t    ipv4Pending=2 ipv6Pending=0 nextId=6\n"
              "\t    _nextPingTime=" + std::to_string(base + s) + " timeToNextPing=750000\n"
              "\t   Pinging host slow @ 10.203.1.2 10.203.1.3\n"
              "\t   interval=1000000 timePinging=250000 timeSinceLastPing=250000 "
              "timeToNextPing=750000 pingNum=1 id=5\n",
              out->GetString());
    slow->Stop();
    out = new Quillet::StringWriterImpl();
    engine->DumpState(*out, "");
    EXPECT_EQ("ClusterPing:\n    ipv4Pending=0 ipv6Pending=0 nextId=6\n", out->GetString());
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
