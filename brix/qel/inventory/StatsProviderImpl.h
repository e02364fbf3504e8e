#pragma once
// The statistics provider on lumd's performance manager. Every request
// asks for one poll; polls run one at a time, at most once per refresh
// interval of the host's performance provider (20 s until lumd names it),
// and each poll sends the host's quick stats, the subscribed VMs' and the
// first waiting query of each VM in one call, the other queries in further
// calls. Each poll turns the host's sample into a HostStateChange.
//
// "StatsProviderImpl::Stats" guards the requests and the timer and is never
// held while lumd, the inventory or a callback is called.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/ChangeMessages.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/inventory/StatsProvider.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"

class HalConnection;  // hal/QelInvtHost.h

namespace Brix {

class StatsProviderImpl : public Brix::Inventory::StatsProvider, public Quillet::ObjectImpl {
  public:
    using EntityMetricBase = Zund::PerformanceManager_::EntityMetricBase;

    // Both outlive the provider. The poll runs on context's timers and is
    // timed by its clock; the statistics are connection's host's.
    StatsProviderImpl(Brix::Inventory::InventoryManager* inventory,
                      Brix::Inventory::ChangeQueue* changes,
                      Quillet::Ref<Brix::AgentContext> context,
                      Quillet::Ref<HalConnection> connection);

    bool SubscribeForQuickStats(const std::string& vmId,
                                const QuickStatsCallback& callback) override;
    void UnsubscribeQuickStats(const std::string& vmId) override;
    void QueryStats(const std::string& vmId, const Quillet::System::DateTime& startTime,
                    const Quillet::System::DateTime& endTime,
                    const Quillet::Optional<int32_t>& maxSample, MetricIds* metricIds,
                    const QueryCallback& callback) override;

    void OnConnect();
    void OnDisconnect();

    // One poll now, on the calling thread (the tests' step).
    void Poll();
    // Microseconds from now to the next poll: a refresh interval (20 s while
    // unknown) after the last poll's start, at once when that has passed.
    static int64_t PollDelayUs(int32_t refreshRate, int64_t lastPollTime, int64_t now);

  protected:
    ~StatsProviderImpl() override;

  private:
    class StatsQuerySpec;
    // Called with a metric or a failure.
    using Handler = std::function<void(EntityMetricBase*, Quillet::Exception*)>;
    using Subscriptions = std::map<std::string, Handler>;
    using Queries = std::list<Quillet::Ref<StatsQuerySpec>>;
    using Specs = Ostik::DataArray<Zund::PerformanceManager_::QuerySpec>;

    void SchedulePoll();  // statsLock held
    void RunScheduled();
    void QueryHost(Subscriptions& subscriptions, Queries& queries);
    int32_t GetRefreshRate();
    void GenerateQuickStatsQuery(Subscriptions& subscriptions, Specs* specs,
                                 std::map<std::string, Handler>& handlers, int32_t rate);
    void GenerateStatsQuery(Queries& queries, Specs* specs,
                            std::map<std::string, Handler>& handlers, int32_t rate);
    MetricIds* GetQuickStatsMetricIds(Ostik::MoRef* entity);
    bool ResolveVmMoRef(const std::string& vmId, Quillet::Ref<Ostik::MoRef>& out);
    void HandleHostMetric(EntityMetricBase* metric, Quillet::Exception* failure);
    void HandleVmMetric(const std::string& vmId, const QuickStatsCallback& callback,
                        EntityMetricBase* metric, Quillet::Exception* failure);
    static void Deliver(Quillet::Exception* failure, Subscriptions& subscriptions,
                        Queries& queries);

    Brix::Inventory::InventoryManager* _inventory;
    Brix::Inventory::ChangeQueue* _changes;
    const Quillet::Ref<Brix::AgentContext> _context;
    const Quillet::Ref<HalConnection> _connection;

    // The poll's own, one poll at a time (the timer's run and a test's
    // step): this agent's, as another's polls its own host.
    std::mutex _pollLock;
    Quillet::Ref<MetricIds> _hostMetricIds;
    Quillet::Ref<MetricIds> _vmMetricIds;
    bool _hostMetricsResolved = false;
    bool _vmMetricsResolved = false;
    bool _newHostSample = false;
    Quillet::Ref<Zund::PerformanceManager_::SampleInfo> _lastHostSample;
    int32_t _refreshRate = -1;  // seconds; -1 unknown

    // Under statsLock.
    Quillet::Ref<KvxMutex> _statsLock;
    int64_t _lastPollTime = -1;  // monotonic microseconds
    bool _haveTimer = false;     // made by the first OnConnect
    bool _scheduled = false;
    bool _running = false;
    int64_t _delayAfterRun = -1;  // asked for while running
    std::shared_ptr<KvxScheduler::Timer> _timer;
    Subscriptions _subscriptions;
    Queries _pendingQueries;
    bool _connected = false;
};

}  // namespace Brix
