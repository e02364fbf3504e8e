// The monitors' module start and their services in the agent: the agent
// context's clock, the system pool's work items and timers, the agent's
// settings and the cluster manager's isolation addresses, host list and ping
// engine.

#include <stdexcept>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/membership/ClusterPingEngine.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"
#include "quillet/system/Logger.h"

namespace Brix::Monitor {

namespace {

using Cluster::ClusterManager;
using Quillet::Ref;

// Answers the monitors out of one agent context. The cluster manager is looked up again at each
// call and may be null; a monitor then sees no addresses and an empty host id instead of failing.
class AgentMonitorServices final : public MonitorServices {
  public:
    AgentMonitorServices(Ref<Brix::AgentContext> context,
                         std::shared_ptr<Brix::AgentPings> engine)
        : _context(std::move(context)), _engine(std::move(engine)) {}

    int64_t NowUs() override { return _context->MonotonicUs(); }
    Notifications::Bus& NotificationBus() override { return _context->Notifications(); }
    void ScheduleWorkItem(std::function<void()> work) override {
        _context->Timers().RunNamedWorkItem("PingableAddressMonitor", std::move(work));
    }
    void ScheduleTimer(std::function<void()> work, int64_t delayUs) override {
        _context->Timers().ScheduleGuardedTimer(std::move(work), delayUs);
    }
    // The settings object takes the default first, so the two arguments change places here.
    int64_t GetLong(const char* key, int64_t defaultValue) override {
        return _context->Settings().GetLong(defaultValue, key);
    }
    std::shared_ptr<Cluster::PingerControl> CreatePinger(const std::string& name,
                                                         const std::vector<std::string>& addresses,
                                                         Reply reply) override {
        // The engine is chosen at each call and not stored, so the next pinger built can use one
        // that has appeared since. With none at all, the null result makes MonitorAccess() log a
        // warning and end its cycle.
        std::shared_ptr<Brix::AgentPings> engine = _engine ? _engine : _context->Pings();
        if (!engine)
            if (ClusterManager* cluster = _context->Peers().Cluster())
                engine = cluster->GetPingService();
        if (!engine) return nullptr;
        return engine->CreatePinger(
            name, addresses,
            [reply](const std::string&, const std::string& address, uint64_t) { reply(address); });
    }
    // Leaves the set as it was when there is no cluster; the isolation monitor passes in an empty
    // one, so it then gets no addresses.
    void GetIsolationAddresses(std::set<std::string>& out) override {
        if (ClusterManager* cluster = _context->Peers().Cluster())
            cluster->GetIsolationAddresses(out);
    }
    Cluster::HostListRef GetHostList() override {
        ClusterManager* cluster = _context->Peers().Cluster();
        return cluster ? cluster->GetHostList() : nullptr;
    }
    std::string GetMyHostId() override {
        std::string id;
        if (ClusterManager* cluster = _context->Peers().Cluster()) cluster->GetHostId(id);
        return id;
    }
    void PostEvent(const MonitorEvent& event) override {
        Brix::PostHaEvent(_context->Peers().Events(), "", event.type, event.severity, event.args);
    }

  private:
    const Ref<Brix::AgentContext> _context;
    const std::shared_ptr<Brix::AgentPings> _engine;
};

}  // namespace

std::shared_ptr<MonitorServices> MakeAgentMonitorServices(
    Ref<Brix::AgentContext> context, std::shared_ptr<Brix::AgentPings> engine) {
    // The methods use _context without a check, so a missing one is refused before the object
    // exists.
    if (!context) throw std::invalid_argument("MakeAgentMonitorServices: no agent context");
    return std::make_shared<AgentMonitorServices>(std::move(context), std::move(engine));
}

bool Init(Ref<Brix::AgentContext> context) {
    // Makes the logger at module start, before either monitor can log.
    GetMonitorLogger();
    // A stopped monitor has no queued work that refers to it, so these references keep both ready
    // for the next cluster state.
    static Ref<IsoAddressMonitor> isolation;
    static Ref<HostAccessMonitor> hostAccess;
    std::shared_ptr<MonitorServices> services = MakeAgentMonitorServices(std::move(context));
    isolation = new IsoAddressMonitor(services);
    hostAccess = new HostAccessMonitor(services);
    // Registers the listeners and reads the settings; no address is pinged until a cluster state
    // leads to Start().
    isolation->Init();
    hostAccess->Init();
    return true;
}

std::vector<QelModuleRow> MonitorModuleRows(Ref<Brix::AgentContext> context) {
    // The lambda holds its own reference to the context, since the row is run after this function
    // has returned.
    return {{"isolation and host-access monitors", [context] { return Init(context); },
             QelModuleRow::OnFailure::Silent, QelModulePosition::Monitors}};
}

}  // namespace Brix::Monitor
