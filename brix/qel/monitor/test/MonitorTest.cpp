// The monitors' cycle on a fake clock over a fake pinger: the settings'
// ranges, one report per change of the result, the retry of the addresses
// that stopped answering, the cluster states each monitor runs in and the
// events they would post.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"
#include "brix/qel/service/test/PostedEvents.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Monitor;
using Quillet::Ref;
constexpr int64_t kSec = 1'000'000;

class FakeServices final : public MonitorServices {
  public:
    class Pinger final : public Brix::Cluster::PingerControl {
      public:
        Pinger(FakeServices& owner, std::vector<std::string> addresses, Reply reply)
            : owner(owner), addresses(std::move(addresses)), reply(std::move(reply)) {}
        void Start(int64_t) override {
            if (owner.startFails) throw std::runtime_error("ClusterPing::Start: Can't ping");
            active = true;
            owner.pinged.push_back(addresses);
            // The answering addresses reply at once.
            for (const std::string& address : addresses)
                if (active && owner.answering.count(address)) reply(address);
        }
        void Stop() override { active = false; }
        bool Active() override { return active; }
        FakeServices& owner;
        const std::vector<std::string> addresses;
        const Reply reply;
        bool active = false;
    };

    int64_t NowUs() override { return now; }
    void ScheduleWorkItem(std::function<void()> work) override {
        timers.push_back({now, std::move(work)});
    }
    void ScheduleTimer(std::function<void()> work, int64_t delayUs) override {
        timers.push_back({now + delayUs, std::move(work)});
    }
    int64_t GetLong(const char* key, int64_t defaultValue) override {
        auto found = settings.find(key);
        return found == settings.end() ? defaultValue : found->second;
    }
    std::shared_ptr<Brix::Cluster::PingerControl> CreatePinger(
        const std::string& name, const std::vector<std::string>& addresses, Reply reply) override {
        pingerNames.push_back(name);
        if (noEngine) return nullptr;
        return std::make_shared<Pinger>(*this, addresses, std::move(reply));
    }
    void GetIsolationAddresses(std::set<std::string>& out) override { out = isolationAddresses; }
    Brix::Cluster::HostListRef GetHostList() override { return hostList; }
    std::string GetMyHostId() override { return "host-1"; }
    void PostEvent(const MonitorEvent& event) override {
        if (agent) agent->PostEvent(event);
        std::string text = event.type;
        if (!event.severity.empty()) text += " (" + event.severity + ")";
        for (const auto& [key, value] : event.args) text += " " + key + "=" + value;
        events.push_back(text);
    }

    // Runs the earliest pending work at its time; false when none is left.
    bool RunNext() {
        if (timers.empty()) return false;
        auto next = std::min_element(timers.begin(), timers.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
        auto [due, work] = std::move(*next);
        timers.erase(next);
        now = std::max(now, due);
        work();
        return true;
    }
    // Runs the work that is due up to now + us.
    void RunFor(int64_t us) {
        const int64_t end = now + us;
        for (;;) {
            auto next = std::min_element(timers.begin(), timers.end(), [](const auto& a,
                                                                           const auto& b) {
                return a.first < b.first;
            });
            if (next == timers.end() || next->first > end) break;
            RunNext();
        }
        now = end;
    }

    int64_t now = 5000 * kSec;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    std::map<std::string, int64_t> settings;
    std::set<std::string> isolationAddresses, answering;
    Brix::Cluster::HostListRef hostList;
    bool noEngine = false, startFails = false;
    std::vector<std::string> pingerNames;
    std::vector<std::vector<std::string>> pinged;
    std::vector<std::string> events;
    // The agent's own services, which post what the monitors report.
    std::shared_ptr<MonitorServices> agent;
};

using StateNotification = Brix::Notifications::Notification<Brix::Notifications::ClusterStateChange>;

void SetState(Brix::Notifications::NotificationHandler<Brix::Notifications::ClusterStateChange>& m,
              uint32_t state) {
    StateNotification n(new Brix::Notifications::ClusterStateChange(state));
    m.Handle(&n);
}

class Monitors : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
        GetMonitorLogger()->SetLevel(Quillet::Service::Level::Trivia);
    }
    Monitors() : services(std::make_shared<FakeServices>()) {}

    std::shared_ptr<FakeServices> services;
    KvxTest::LogCapture log;
};

TEST_F(Monitors, SettingsOutsideTheirRangeAreClamped) {
    struct Case {
        bool host;
        int64_t poll, timeout;
        uint32_t wantPoll, wantTimeout;
        const char* error;
    } cases[] = {
        {true, 60, 3, 300, 3, "GetValue Invalid value for qel.hostPollInterval: 300"},
        {true, 600, 3, 600, 3, nullptr},
        {false, 10, 3, 30, 3, "GetValue Invalid value for qel.isolationPollInterval: 30"},
        {false, 100'000, 3, 86'400, 3, "GetValue Invalid value for qel.isolationPollInterval: 86400"},
        {false, -1, 3, 86'400, 3, "GetValue Invalid value for qel.isolationPollInterval: 86400"},
        {false, 45, 0, 45, 1, "GetValue Invalid value for qel.hostHealthPingReplyTimeout: 1"},
        {false, 30, 30, 30, 29,
         "Poll interval: 30 shorter than input ping reply timeout. Adjusting ping reply timeout "
         "to 29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.poll) + "/" + std::to_string(c.timeout));
        KvxTest::LogCapture caseLog;
        services->settings = {{c.host ? "qel.hostPollInterval" : "qel.isolationPollInterval", c.poll},
                              {"qel.hostHealthPingReplyTimeout", c.timeout}};
        Ref<PingableAddressMonitor> m;
        if (c.host)
            m = new HostAccessMonitor(services);
        else
            m = new IsoAddressMonitor(services);
        m->Init();
        EXPECT_EQ(m->GetPollInterval(), c.wantPoll);
        EXPECT_EQ(m->GetPingReplyTimeout(), c.wantTimeout);
        if (c.error) {
            EXPECT_TRUE(caseLog.Contains(c.error)) << caseLog.Get();
        } else {
            EXPECT_FALSE(caseLog.Contains("Invalid value"));
        }
    }
    // The defaults.
    services->settings.clear();
    Ref<IsoAddressMonitor> m = new IsoAddressMonitor(services);
    m->Init();
    EXPECT_EQ(m->GetPollInterval(), 300u);
    EXPECT_EQ(m->GetPingReplyTimeout(), 3u);
}

// Every address answers: one event for the first pass, none after.
TEST_F(Monitors, AllAnsweringIsReportedOnce) {
    services->isolationAddresses = services->answering = {"127.0.0.1", "127.0.0.2"};
    Ref<IsoAddressMonitor> m = new IsoAddressMonitor(services);
    m->Init();
    SetState(*m, 3);
    services->RunFor(3 * 300 * kSec);
    EXPECT_EQ(services->events, std::vector<std::string>{"com.tolvex.qvp.HA.AllIsoAddrsPingable (info)"});
    // A full pass every poll interval: the reply time-out plus the wait.
    EXPECT_EQ(services->pinged.size(), 4u);
    EXPECT_EQ(services->pingerNames.front(), "isolationPinger");
}

// An address that stops answering is logged once and then pinged alone
// every retry interval, until the next full pass a poll interval after the
// last; when it answers again, all are reported pingable again.
TEST_F(Monitors, AnAddressThatStopsAnsweringIsRetriedAlone) {
    services->settings["qel.isolationPollInterval"] = 60;
    services->isolationAddresses = services->answering = {"127.0.0.1", "127.0.0.9"};
    Ref<IsoAddressMonitor> m = new IsoAddressMonitor(services);
    m->Init();
    SetState(*m, 2);
    services->RunFor(10 * kSec);  // the first full pass
    services->answering = {"127.0.0.1"};
    services->pinged.clear();
    services->RunFor(60 * kSec);  // the second full pass, 60 s after the first
    services->RunFor(49 * kSec);
    const std::vector<std::string> both = {"127.0.0.1", "127.0.0.9"}, alone = {"127.0.0.9"};
    ASSERT_GE(services->pinged.size(), 5u);
    EXPECT_EQ(services->pinged[0], both);
    for (size_t i = 1; i < services->pinged.size(); ++i) EXPECT_EQ(services->pinged[i], alone) << i;
    // Every retry interval (5 s) until the next full pass is due.
    EXPECT_EQ(services->pinged.size(), 12u);
    EXPECT_EQ(log.Count("No ping reply from 127.0.0.9"), 1u);
    EXPECT_EQ(services->events,
              (std::vector<std::string>{"com.tolvex.qvp.HA.AllIsoAddrsPingable (info)",
                                        "Zund::Event::HostIsolationIpPingFailedEvent "
                                        "isolationIp=127.0.0.9"}));
    // The next full pass pings both again; the address is back.
    services->answering = {"127.0.0.1", "127.0.0.9"};
    services->pinged.clear();
    services->RunFor(15 * kSec);
    ASSERT_FALSE(services->pinged.empty());
    EXPECT_EQ(services->pinged.back(), both);
    EXPECT_EQ(services->events.back(), "com.tolvex.qvp.HA.AllIsoAddrsPingable (info)");
    EXPECT_EQ(services->events.size(), 3u);
}

// The host-access monitor runs only while the agent is a slave and pings
// every other host of the list; the isolation-address monitor runs as slave
// and master.
TEST_F(Monitors, EachMonitorRunsInItsClusterStates) {
    auto list = std::make_shared<Brix::Cluster::ClusterHostList>();
    auto add = [&](const char* id, const char* name, std::vector<std::string> addresses) {
        Brix::Cluster::ClusterHostEntry entry;
        entry.hostId = id;
        entry.hostName = name;
        entry.addresses = std::move(addresses);
        list->hosts.push_back(entry);
    };
    add("host-1", "self", {"127.0.0.1"});
    add("host-2", "two", {"127.0.0.2"});
    add("host-3", "three", {"127.0.0.3", "127.0.0.4"});
    services->hostList = list;
    services->isolationAddresses = {"127.0.0.2"};
    services->answering = {"127.0.0.2", "127.0.0.3"};
    Ref<HostAccessMonitor> host = new HostAccessMonitor(services);
    Ref<IsoAddressMonitor> iso = new IsoAddressMonitor(services);
    host->Init();
    iso->Init();
    struct Step {
        uint32_t state;
        bool host, iso;
    } steps[] = {{1, false, false}, {3, false, true}, {2, true, true}, {4, false, true},
                 {2, true, true},   {0, false, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        SetState(*host, s.state);
        SetState(*iso, s.state);
        EXPECT_EQ(host->IsRunning(), s.host);
        EXPECT_EQ(iso->IsRunning(), s.iso);
        services->RunFor(20 * kSec);
    }
    // The host monitor's first pass: its own host left out, the silent
    // address named with its host.
    const std::vector<std::string> others = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    EXPECT_NE(std::find(services->pinged.begin(), services->pinged.end(), others),
              services->pinged.end());
    const std::string silent =
        "com.tolvex.qvp.HA.NotAllHostAddrsPingable (warning) unpingableAddrs= three:127.0.0.4";
    EXPECT_EQ(std::count(services->events.begin(), services->events.end(), silent), 1);
    EXPECT_EQ(services->events.front(), "com.tolvex.qvp.HA.AllIsoAddrsPingable (info)");
    // Stopped as master and started again as slave.
    EXPECT_EQ(log.Count("Starting PingableAddressMonitor"), 3u);
    // Stopped for good: nothing is pinged any more.
    const size_t pinged = services->pinged.size();
    services->RunFor(1000 * kSec);
    EXPECT_EQ(services->pinged.size(), pinged);
    EXPECT_TRUE(services->timers.empty());
}

// What both monitors report reaches the event manager: the typed ping
// failure of an isolation address, the extended events otherwise.
TEST_F(Monitors, TheMonitorsPostTheirEventsThroughTheEventManager) {
    QelTest::PostedEvents posted("host-1");
    services->agent = MakeAgentMonitorServices(Brix::MakeProcessAgentContext());
    auto list = std::make_shared<Brix::Cluster::ClusterHostList>();
    for (const auto& [id, name, address] : {std::tuple{"host-1", "self", "127.0.0.1"},
                                            {"host-2", "two", "127.0.0.2"},
                                            {"host-3", "three", "127.0.0.3"}}) {
        Brix::Cluster::ClusterHostEntry entry;
        entry.hostId = id;
        entry.hostName = name;
        entry.addresses = {address};
        list->hosts.push_back(entry);
    }
    services->hostList = list;
    services->isolationAddresses = {"127.0.0.2", "127.0.0.9"};
    services->answering = {"127.0.0.2"};
    Ref<HostAccessMonitor> host = new HostAccessMonitor(services);
    Ref<IsoAddressMonitor> iso = new IsoAddressMonitor(services);
    host->Init();
    iso->Init();
    SetState(*host, 2);
    SetState(*iso, 2);
    services->RunFor(20 * kSec);
    services->answering = {"127.0.0.2", "127.0.0.3", "127.0.0.9"};
    services->RunFor(300 * kSec);

    std::vector<std::string> lines = posted.Take();
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "com.tolvex.qvp.HA.AllHostAddrsPingable info vm= host=host-1",
        "com.tolvex.qvp.HA.AllIsoAddrsPingable info vm= host=host-1",
        "com.tolvex.qvp.HA.NotAllHostAddrsPingable warning vm= host=host-1 "
        "unpingableAddrs= three:127.0.0.3",
        "zund.event.HostIsolationIpPingFailedEvent vm= host=host-1 isolationIp=127.0.0.9",
    };
    EXPECT_EQ(lines, expected);
    SetState(*host, 0);
    SetState(*iso, 0);
}

// A pinger that cannot start stops the cycle until the next start; a new
// host list or configuration rebuilds the addresses before the next pass.
// The agent's services time the cycle on the agent context's clock, so
// agents sharing a process each keep their own time.
TEST(AgentMonitorServices, ReadTheContextsClock) {
    Brix::SteppableScheduler clock(42 * kSec);
    std::shared_ptr<MonitorServices> agent = MakeAgentMonitorServices(
        new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr));
    EXPECT_EQ(agent->NowUs(), 42 * kSec);
    clock.Step(3 * kSec);
    EXPECT_EQ(agent->NowUs(), 45 * kSec);
}

// A monitor on the agent's services listens on its context's bus alone, so
// another agent's cluster states, configurations and host lists never reach
// it.
TEST(AgentMonitorServices, ListenOnTheContextsBus) {
    using namespace Brix::Notifications;
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock;
    Ref<Bus> bus(new Bus);
    Ref<HostAccessMonitor> host =
        new HostAccessMonitor(MakeAgentMonitorServices(new Brix::AgentContext(
            clock, [&clock] { return clock.UtcUs(); }, nullptr, bus)));
    host->Init();
    EXPECT_FALSE(ProcessBus().RemoveListener<ClusterStateChange>(host.GetPtr()));
    EXPECT_FALSE(ProcessBus().RemoveListener<ClusterConfigChange>(host.GetPtr()));
    EXPECT_FALSE(ProcessBus().RemoveListener<ClusterMembershipChange>(host.GetPtr()));
    EXPECT_TRUE(bus->RemoveListener<ClusterStateChange>(host.GetPtr()));
    EXPECT_TRUE(bus->RemoveListener<ClusterConfigChange>(host.GetPtr()));
    EXPECT_TRUE(bus->RemoveListener<ClusterMembershipChange>(host.GetPtr()));
}

TEST_F(Monitors, APingerThatCannotStartStopsTheCycle) {
    services->isolationAddresses = {"127.0.0.1", "not-an-address"};
    services->answering = {"127.0.0.1", "127.0.0.5"};
    services->startFails = true;
    Ref<IsoAddressMonitor> m = new IsoAddressMonitor(services);
    m->Init();
    SetState(*m, 2);
    services->RunFor(1000 * kSec);
    EXPECT_TRUE(log.Contains("Failed to start pinger: ClusterPing::Start: Can't ping"));
    EXPECT_TRUE(log.Contains("IP address not-an-address skipped"));
    EXPECT_TRUE(services->timers.empty());
    EXPECT_TRUE(services->events.empty());
    // Started again once the state says so, with the changed addresses.
    services->startFails = false;
    services->isolationAddresses = {"127.0.0.5"};
    Brix::Notifications::Notification<Brix::Notifications::ClusterConfigChange> changed(
        new Brix::Notifications::ClusterConfigChange(nullptr, Brix::HovaOptions()));
    m->Handle(&changed);
    SetState(*m, 1);
    SetState(*m, 2);
    services->RunFor(10 * kSec);
    ASSERT_FALSE(services->pinged.empty());
    EXPECT_EQ(services->pinged.back(), std::vector<std::string>{"127.0.0.5"});
    EXPECT_EQ(services->events, std::vector<std::string>{"com.tolvex.qvp.HA.AllIsoAddrsPingable (info)"});
    // Without a ping engine the cycle stops the same way.
    services->noEngine = true;
    Ref<HostAccessMonitor> host = new HostAccessMonitor(services);
    host->Init();
    SetState(*host, 2);
    services->RunFor(10 * kSec);
    EXPECT_TRUE(log.Contains("Failed to start pinger: No ICMP ping engine"));
}

}  // namespace
