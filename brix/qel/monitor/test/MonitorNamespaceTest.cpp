// Both monitors with real ICMP pings, on the system pool's timers, inside a
// network namespace this test makes: loopback addresses answer, an address
// of a blackholed subnet does not, and the events say so. Needs root; the
// namespace is removed even when the test fails.

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/cluster/membership/ClusterPingEngine.h"
#include "brix/qel/cluster/test/PingNamespace.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Monitor;
using Quillet::Ref;

// The agent's services with this test's engine, addresses and settings.
class TestServices final : public MonitorServices {
  public:
    explicit TestServices(std::shared_ptr<Brix::Cluster::ClusterPing> engine)
        : agent(MakeAgentMonitorServices(Brix::MakeProcessAgentContext(), std::move(engine))) {}
    int64_t NowUs() override { return agent->NowUs(); }
    void ScheduleWorkItem(std::function<void()> work) override {
        agent->ScheduleWorkItem(std::move(work));
    }
    void ScheduleTimer(std::function<void()> work, int64_t delayUs) override {
        agent->ScheduleTimer(std::move(work), delayUs);
    }
    int64_t GetLong(const char* key, int64_t defaultValue) override {
        const std::string name = key;
        if (name == "qel.hostHealthPingReplyTimeout") return 1;
        if (name == "qel.isolationPollInterval") return 10;
        return defaultValue;
    }
    std::shared_ptr<Brix::Cluster::PingerControl> CreatePinger(
        const std::string& name, const std::vector<std::string>& addresses, Reply reply) override {
        return agent->CreatePinger(name, addresses, std::move(reply));
    }
    void GetIsolationAddresses(std::set<std::string>& out) override {
        out = {"127.0.0.1", "10.203.1.2"};
    }
    Brix::Cluster::HostListRef GetHostList() override {
        auto list = std::make_shared<Brix::Cluster::ClusterHostList>();
        for (const char* id : {"host-1", "host-2"}) {
            Brix::Cluster::ClusterHostEntry host;
            host.hostId = id;
            host.hostName = std::string(id) + ".test";
            host.addresses = {id == std::string("host-1") ? "127.0.0.1" : "127.0.0.2"};
            list->hosts.push_back(host);
        }
        return list;
    }
    std::string GetMyHostId() override { return "host-1"; }
    void PostEvent(const MonitorEvent& event) override { agent->PostEvent(event); }

    const std::shared_ptr<MonitorServices> agent;
};

void SetState(Brix::Notifications::NotificationHandler<Brix::Notifications::ClusterStateChange>& m,
              uint32_t state) {
    Brix::Notifications::Notification<Brix::Notifications::ClusterStateChange> n(
        new Brix::Notifications::ClusterStateChange(state));
    m.Handle(&n);
}

TEST(MonitorNamespace, LoopbackAnswersAndABlackholedAddressIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KvxTest::ConfigPath();
    Bindings::RegisterAllSchemaModules();  // the events posted are typed
    GetMonitorLogger()->SetLevel(Quillet::Service::Level::Trivia);
    KvxTest::LogCapture log;
    std::shared_ptr<Brix::Cluster::ClusterPing> engine;
    {
        PingTest::PingNamespace ns("qelmon");
        ASSERT_TRUE(ns.Entered());
        // The raw socket belongs to the namespace it was made in.
        engine = Brix::Cluster::ClusterPing::Create(100'000);
    }
    auto services = std::make_shared<TestServices>(engine);
    Ref<IsoAddressMonitor> iso = new IsoAddressMonitor(services);
    Ref<HostAccessMonitor> host = new HostAccessMonitor(services);
    iso->Init();
    host->Init();
    EXPECT_EQ(iso->GetPollInterval(), 30u);
    EXPECT_TRUE(log.Contains("GetValue Invalid value for qel.isolationPollInterval: 30"));
    SetState(*iso, 2);
    SetState(*host, 2);
    // As the event manager logs the events it is given outside a cluster.
    const char* failed = "Event=zund.event.HostIsolationIpPingFailedEvent";
    const char* allHosts = "EventEx=com.tolvex.qvp.HA.AllHostAddrsPingable";
    for (int i = 0; i < 100 && !(log.Contains(failed) && log.Contains(allHosts)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetState(*iso, 0);
    SetState(*host, 0);
    EXPECT_TRUE(log.Contains(failed)) << log.Get();
    EXPECT_TRUE(log.Contains(allHosts)) << log.Get();
    EXPECT_EQ(log.Count("No ping reply from 10.203.1.2"), 1u);
    EXPECT_FALSE(log.Contains("No ping reply from 127.0.0.1"));
    EXPECT_FALSE(log.Contains("AllIsoAddrsPingable"));
}

}  // namespace
