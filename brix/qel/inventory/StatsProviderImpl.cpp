#include "brix/qel/inventory/StatsProviderImpl.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "brix/public/HostStateChange.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxUtilApi.h"
#include "kvx/common/KvxWorkItem.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Logger.h"

namespace Brix {

using Brix::Inventory::InvtLogger;
using Brix::Inventory::QuickStats;
using Brix::Inventory::StatsProvider;
using Brix::Inventory::VmQuickStats;
using Ostik::MoRef;
using Quillet::Ref;
namespace PM = Zund::PerformanceManager_;
namespace Level = Quillet::Service::Level;
using ExceptionPtr = std::unique_ptr<Quillet::Exception>;

namespace {

constexpr int32_t kDefaultInterval = 20;  // seconds, until lumd names its own
constexpr int32_t kHostCpu = 5;
constexpr int32_t kHostMemory = 65611;  // KB
constexpr int32_t kUptime = 262144;
constexpr int32_t kHeartbeat = 262145;

Ref<StatsProvider::MetricIds> MetricList(std::initializer_list<int32_t> counters) {
    Ref<StatsProvider::MetricIds> list(StatsProvider::MetricIds::CreateEmpty());
    for (int32_t counter : counters) {
        Ref<PM::MetricId> id(new PM::MetricId());
        id->counterId = counter;
        list->Append(id.GetPtr());
    }
    return list;
}

bool IsOfType(MoRef* entity, const Ostik::Type* type) {
    const Ostik::ManagedObjectType* own = entity ? entity->GetManagedType() : nullptr;
    return own && own->GetName() == type->GetName();
}

// The performance manager's stub; NotConnected without lumd.
Ref<Zund::PerformanceManagerStub> CheckConnected(HalConnection& connection) {
    Ref<MoRef> manager = connection.GetEntry(HalCnx::Entry::PerfManager);
    if (!manager) throw StatsProvider::NotConnectedException();
    return connection.GetStub<Zund::PerformanceManagerStub>(
        Zund::PerformanceManager::_GetStaticType(), manager.GetPtr());
}

Ref<MoRef> GetHostMoRef(HalConnection& connection) {
    Ref<MoRef> host = connection.GetEntry(HalCnx::Entry::HostSystem);
    if (!host) throw StatsProvider::NotConnectedException();
    return host;
}

// The last value of an integer series as a signed 32-bit number; false
// (logged) when the series holds none.
bool LastValue(PM::MetricSeries* series, const std::string& vmId, int32_t& out) {
    auto* ints = dynamic_cast<PM::IntSeries*>(series);
    Quillet::Service::Logger* log = InvtLogger();
    if (!ints) {
        if (vmId.empty()) {
            QUILLET_LOG(log, Level::Error, "Unexpected metric series type");
        } else {
            QUILLET_LOG(log, Level::Error, "Unexpected metric series type for %1", vmId);
        }
        return false;
    }
    if (!ints->value || ints->value->elements.empty()) {
        if (vmId.empty()) {
            QUILLET_LOG(log, Level::Warning, "Unexpected metric series size (0)");
        } else {
            QUILLET_LOG(log, Level::Warning, "Unexpected metric series size (0) for %1", vmId);
        }
        return false;
    }
    out = static_cast<int32_t>(ints->value->elements.back());
    return true;
}

// Runs body; a fault or other exception out of it is logged with its text
// and returned as a copy.
template <class Body>
ExceptionPtr Capture(const char* faultText, const char* exceptionText, Body body) {
    try {
        body();
    } catch (const Ostik::MethodFault::Exception& e) {
        QUILLET_LOG(InvtLogger(), Level::Error, faultText, e.GetMessage());
        return ExceptionPtr(e.Clone());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(InvtLogger(), Level::Error, exceptionText, e.GetMessage());
        return ExceptionPtr(e.Clone());
    }
    return nullptr;
}

int32_t CounterOf(PM::MetricSeries* series) {
    return series && series->id ? series->id->counterId : -1;
}

}  // namespace

class StatsProviderImpl::StatsQuerySpec : public Quillet::ObjectImpl {
  public:
    std::string vmId;
    Quillet::System::DateTime startTime;
    Quillet::System::DateTime endTime;
    Quillet::Optional<int32_t> maxSample;
    Ref<MetricIds> metricIds;
    QueryCallback callback;
};

StatsProviderImpl::StatsProviderImpl(Brix::Inventory::InventoryManager* inventory,
                                     Brix::Inventory::ChangeQueue* changes,
                                     Ref<Brix::AgentContext> context,
                                     Ref<HalConnection> connection)
    : _inventory(inventory),
      _changes(changes),
      _context(std::move(context)),
      _connection(std::move(connection)),
      _hostMetricIds(MetricList({kUptime, kHostCpu, kHostMemory})),
      _vmMetricIds(MetricList({kHeartbeat, kUptime})),
      _statsLock(new KvxMutex("StatsProviderImpl::Stats", Brix::kLeafLockRank)) {}

StatsProviderImpl::~StatsProviderImpl() = default;

// ---- requests ----

bool StatsProviderImpl::SubscribeForQuickStats(const std::string& vmId,
                                               const QuickStatsCallback& callback) {
    KvxMutex::Locker hold(_statsLock.GetPtr());
    const bool added =
        _subscriptions
            .emplace(vmId,
                     [this, vmId, callback](EntityMetricBase* metric, Quillet::Exception* f) {
                         HandleVmMetric(vmId, callback, metric, f);
                     })
            .second;
    SchedulePoll();
    return added;
}

void StatsProviderImpl::UnsubscribeQuickStats(const std::string& vmId) {
    KvxMutex::Locker hold(_statsLock.GetPtr());
    _subscriptions.erase(vmId);
}

void StatsProviderImpl::QueryStats(const std::string& vmId,
                                   const Quillet::System::DateTime& startTime,
                                   const Quillet::System::DateTime& endTime,
                                   const Quillet::Optional<int32_t>& maxSample,
                                   MetricIds* metricIds, const QueryCallback& callback) {
    Ref<StatsQuerySpec> query(new StatsQuerySpec());
    query->vmId = vmId;
    query->startTime = startTime;
    query->endTime = endTime;
    query->maxSample = maxSample;
    query->metricIds = metricIds;
    query->callback = callback;
    KvxMutex::Locker hold(_statsLock.GetPtr());
    _pendingQueries.push_back(query);
    SchedulePoll();
}

void StatsProviderImpl::OnConnect() {
    KvxMutex::Locker hold(_statsLock.GetPtr());
    _haveTimer = true;
    _connected = true;
    SchedulePoll();
}

void StatsProviderImpl::OnDisconnect() {
    KvxMutex::Locker hold(_statsLock.GetPtr());
    _connected = false;
    SchedulePoll();
}

// ---- the poll's timer ----

void StatsProviderImpl::SchedulePoll() {
    // Before the first connection the requests wait for the poll it asks for.
    if (!_haveTimer) return;
    try {
        const int64_t delay =
            PollDelayUs(_refreshRate, _lastPollTime, _context->MonotonicUs());
        // A run in progress takes the new time when it ends; a scheduled one
        // keeps its own.
        if (_running) {
            _delayAfterRun = delay;
            return;
        }
        if (_scheduled) return;
        Ref<StatsProviderImpl> self(this);
        // A framework exception out of the poll is logged and absorbed.
        _timer = _context->Timers().ScheduleTimer(
            [self] {
                InvokeWithOpId("", "", [self] { self->RunScheduled(); }, false);
            },
            delay);
        _scheduled = true;
    } catch (const Quillet::Throwable& e) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "Fatal error, unable to schedule next poll. Exception: %1", e);
        std::abort();
    }
}

int64_t StatsProviderImpl::PollDelayUs(int32_t refreshRate, int64_t lastPollTime,
                                       int64_t now) {
    const int64_t full =
        static_cast<int64_t>(refreshRate > 0 ? refreshRate : kDefaultInterval) * 1'000'000;
    if (lastPollTime < 0) return full;
    return std::clamp<int64_t>(lastPollTime + full - now, 0, full);
}

void StatsProviderImpl::RunScheduled() {
    {
        KvxMutex::Locker hold(_statsLock.GetPtr());
        _scheduled = false;
        _running = true;
    }
    Poll();
    KvxMutex::Locker hold(_statsLock.GetPtr());
    _running = false;
    if (_delayAfterRun >= 0) {
        _delayAfterRun = -1;
        SchedulePoll();
    }
}

// ---- the poll ----

void StatsProviderImpl::Poll() {
    std::lock_guard<std::mutex> one(_pollLock);
    Queries queries;
    Subscriptions subscriptions;
    _statsLock->Lock();
    queries.swap(_pendingQueries);
    if (!_connected) {
        subscriptions.swap(_subscriptions);
        _statsLock->Unlock();
        NotConnectedException failure;
        Deliver(&failure, subscriptions, queries);
        return;
    }
    subscriptions = _subscriptions;
    _lastPollTime = _context->MonotonicUs();
    _statsLock->Unlock();

    ExceptionPtr failure = Capture("Failed to query host. Fault: %1",
                                   "Failed to query host. Exception: %1",
                                   [&] { QueryHost(subscriptions, queries); });
    if (!failure && (!queries.empty() || !subscriptions.empty()))
        failure.reset(new EntityNotFoundException());
    if (failure) Deliver(failure.get(), subscriptions, queries);
    KvxMutex::Locker hold(_statsLock.GetPtr());
    SchedulePoll();
}

void StatsProviderImpl::QueryHost(Subscriptions& subscriptions, Queries& queries) {
    _newHostSample = false;
    std::map<std::string, Handler> handlers;
    Ref<Specs> specs(Specs::CreateEmpty());
    const int32_t rate = GetRefreshRate();
    if (rate <= 0)
        throw Quillet::InternalErrorException("Failed to get host stats refresh rate");
    GenerateQuickStatsQuery(subscriptions, specs.GetPtr(), handlers, rate);
    for (;;) {
        GenerateStatsQuery(queries, specs.GetPtr(), handlers, rate);
        if (specs->GetLength() == 0) {
            _newHostSample = false;
            return;
        }
        Ref<Ostik::DataArray<EntityMetricBase>> results;
        ExceptionPtr failure =
            Capture("Failed to query stats. Fault: %1", "Failed to query stats. Exception: %1",
                    [&] { CheckConnected(*_connection)->QueryPerf(specs.GetPtr(), results); });
        if (failure) results = nullptr;
        if (results) {
            // The host first, so that its sample is known to the VMs.
            auto& all = results->elements;
            auto host = std::find_if(all.begin(), all.end(), [](const Ref<Ostik::Any>& m) {
                auto* metric = static_cast<EntityMetricBase*>(m.GetPtr());
                return metric &&
                       IsOfType(metric->entity.GetPtr(), Zund::HostSystem::_GetStaticType());
            });
            if (host != all.end()) std::iter_swap(all.begin(), host);
            for (size_t i = 0; i < results->GetLength(); ++i) {
                EntityMetricBase* metric = results->Get(i);
                const std::string id =
                    metric && metric->entity ? metric->entity->GetId() : std::string();
                auto handler = handlers.find(id);
                if (handler == handlers.end()) {
                    QUILLET_LOG(InvtLogger(), Level::Warning,
                                "Could not find metric handlers for %1", id);
                    continue;
                }
                Handler call = std::move(handler->second);
                handlers.erase(handler);
                call(metric, nullptr);
            }
        }
        if (!failure && !handlers.empty()) {
            failure.reset(new Quillet::NotFoundException("Object not found"));
            for (const auto& [id, handler] : handlers)
                QUILLET_LOG(InvtLogger(), Level::Error, "No metrics are returned for MoId %1",
                            id);
        }
        for (auto& [id, handler] : handlers) handler(nullptr, failure.get());
        handlers.clear();
        specs = Specs::CreateEmpty();
    }
}

int32_t StatsProviderImpl::GetRefreshRate() {
    if (_refreshRate > 0) return _refreshRate;
    try {
        Ref<MoRef> host = GetHostMoRef(*_connection);
        Ref<PM::ProviderSummary> summary;
        CheckConnected(*_connection)->QueryPerfProviderSummary(host.GetPtr(), summary);
        if (summary && summary->refreshRate.IsSet()) _refreshRate = *summary->refreshRate;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(InvtLogger(), Level::Error, "Failed to get performance provider summary, %1",
                    e.GetMessage());
        throw;
    }
    return _refreshRate;
}

void StatsProviderImpl::GenerateQuickStatsQuery(Subscriptions& subscriptions, Specs* specs,
                                                std::map<std::string, Handler>& handlers,
                                                int32_t rate) {
    auto append = [&](MoRef* entity) {
        Ref<PM::QuerySpec> spec(new PM::QuerySpec());
        spec->entity = entity;
        spec->metricId = GetQuickStatsMetricIds(entity);
        spec->maxSample = 1;
        spec->format = std::string("normal");
        spec->intervalId = rate;
        specs->Append(spec.GetPtr());
    };
    Ref<MoRef> host = GetHostMoRef(*_connection);
    append(host.GetPtr());
    handlers[host->GetId()] = [this](EntityMetricBase* metric, Quillet::Exception* failure) {
        HandleHostMetric(metric, failure);
    };
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
        Ref<MoRef> vm;
        if (!ResolveVmMoRef(it->first, vm)) {
            ++it;
            continue;
        }
        append(vm.GetPtr());
        handlers[vm->GetId()] = it->second;
        it = subscriptions.erase(it);
    }
}

void StatsProviderImpl::GenerateStatsQuery(Queries& queries, Specs* specs,
                                           std::map<std::string, Handler>& handlers,
                                           int32_t rate) {
    for (auto it = queries.begin(); it != queries.end();) {
        Ref<StatsQuerySpec> query = *it;
        Ref<MoRef> vm;
        if (!ResolveVmMoRef(query->vmId, vm) || handlers.count(vm->GetId())) {
            ++it;  // unresolved, or this VM already has a spec in the batch
            continue;
        }
        Ref<PM::QuerySpec> spec(new PM::QuerySpec());
        spec->entity = vm;
        spec->startTime = query->startTime;
        spec->endTime = query->endTime;
        if (query->maxSample.IsSet()) spec->maxSample = query->maxSample;
        spec->metricId = query->metricIds;
        spec->intervalId = rate;
        spec->format = std::string("csv");
        handlers[vm->GetId()] = [query](EntityMetricBase* metric, Quillet::Exception* failure) {
            const QueryCallback& callback = query->callback;
            if (failure) return callback(query->vmId, nullptr, failure);
            auto* csv = dynamic_cast<PM::EntityMetricCSV*>(metric);
            if (!csv) {
                QUILLET_LOG(InvtLogger(), Level::Error, "Unexpected metric type for %1",
                            query->vmId);
                Quillet::InternalErrorException error("Unexpected metric type");
                return callback(query->vmId, nullptr, &error);
            }
            Ref<PM::EntityMetric> normal;
            KvxStatsUtil::ConvertCSVToNormal(csv, normal);
            if (!normal) {
                QUILLET_LOG(InvtLogger(), Level::Error,
                            "Unable to convert CSV metric to normal for %1", query->vmId);
                Quillet::InternalErrorException error("Bad CSV metric");
                return callback(query->vmId, nullptr, &error);
            }
            callback(query->vmId, normal.GetPtr(), nullptr);
        };
        specs->Append(spec.GetPtr());
        it = queries.erase(it);
    }
}

StatsProvider::MetricIds* StatsProviderImpl::GetQuickStatsMetricIds(MoRef* entity) {
    const bool host = IsOfType(entity, Zund::HostSystem::_GetStaticType());
    if (!host && !IsOfType(entity, Zund::VirtualMachine::_GetStaticType())) std::abort();
    Ref<MetricIds>& list = host ? _hostMetricIds : _vmMetricIds;
    bool& resolved = host ? _hostMetricsResolved : _vmMetricsResolved;
    if (resolved) return list.GetPtr();
    Ref<MetricIds> available;
    try {
        const int32_t rate = GetRefreshRate();
        CheckConnected(*_connection)->QueryAvailablePerfMetric(entity, {}, {}, rate, available);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(InvtLogger(), Level::Error, "Failed to query available metrics for %1, %2",
                    entity->GetId(), e.GetMessage());
        throw;
    }
    if (!available || available->GetLength() == 0) {
        QUILLET_LOG(InvtLogger(), Level::Error, "Failed to get available metrics for entity %1",
                    entity->GetId());
        throw Quillet::InternalErrorException("Failed to get available metrics");
    }
    Ref<MetricIds> kept(MetricIds::CreateEmpty());
    for (size_t i = 0; i < list->GetLength(); ++i) {
        PM::MetricId* wanted = list->Get(i);
        for (size_t a = 0; a < available->GetLength(); ++a) {
            PM::MetricId* offered = available->Get(a);
            if (offered->counterId != wanted->counterId || offered->instance != wanted->instance)
                continue;
            QUILLET_LOG(InvtLogger(), Level::Verbose, "Quick stat metric %1, %2 is available",
                        wanted->counterId, wanted->instance);
            kept->Append(wanted);
            break;
        }
    }
    list = kept;
    resolved = true;
    return list.GetPtr();
}

bool StatsProviderImpl::ResolveVmMoRef(const std::string& vmId, Ref<MoRef>& out) {
    Ref<Brix::Inventory::Vm> vm;
    if (!_inventory->GetLocalVmCopy(vmId, vm)) {
        QUILLET_LOG(InvtLogger(), Level::Warning, "MoRef is not found for %1", vmId);
        return false;
    }
    out = MoRef::Create(Ostik::AsManagedObjectType(Zund::VirtualMachine::_GetStaticType()),
                        vm->localLumdMoId);
    return true;
}

// ---- what the answers become ----

void StatsProviderImpl::HandleHostMetric(EntityMetricBase* base, Quillet::Exception* failure) {
    Quillet::Service::Logger* log = InvtLogger();
    if (failure) {
        QUILLET_LOG(log, Level::Error, "No host quick stats to process because of: %1",
                    failure->GetMessage());
        return;
    }
    auto* metric = dynamic_cast<PM::EntityMetric*>(base);
    if (!metric) {
        QUILLET_LOG(log, Level::Error, "Unexpected host metric type");
        return;
    }
    if (!metric->sampleInfo || metric->sampleInfo->GetLength() == 0 ||
        !IsOfType(metric->entity.GetPtr(), Zund::HostSystem::_GetStaticType())) {
        const Ostik::ManagedObjectType* type =
            metric->entity ? metric->entity->GetManagedType() : nullptr;
        QUILLET_LOG(log, Level::Error,
                    "No host quick stats to process because of entity type mismatch: %1 ",
                    type ? type->GetName() : std::string());
        return;
    }
    if (metric->sampleInfo->GetLength() != 1)
        QUILLET_LOG(log, Level::Warning, "Unexpected return result. Expected 1 sample, received %1",
                    metric->sampleInfo->GetLength());
    Ref<Brix::Notifications::HostStateChange> change(
        new Brix::Notifications::HostStateChange(_inventory->GetLocalHostId()));
    for (size_t i = 0; metric->value && i < metric->value->GetLength(); ++i) {
        PM::MetricSeries* series = metric->value->Get(i);
        int32_t v = 0;
        if (!LastValue(series, std::string(), v)) continue;
        const int32_t counter = CounterOf(series);
        if (v == -1) {
            QUILLET_LOG(log, Level::Warning, "Host CounterId %1 has no value", counter);
        } else if (v <= 0) {
            QUILLET_LOG(log, Level::Error, "Host CounterId %1 returns invalid value %2", counter,
                        v);
        } else if (counter == kHostCpu) {
            change->cpuLoadMHz = v;
        } else if (counter == kHostMemory) {
            change->memLoadMB = v / 1024;
        }
    }
    _changes->QueueHostChange(change.GetPtr());
    PM::SampleInfo* sample = metric->sampleInfo->Get(metric->sampleInfo->GetLength() - 1);
    if (!_lastHostSample ||
        sample->timestamp.ToMicros() > _lastHostSample->timestamp.ToMicros()) {
        _lastHostSample = sample;
        _newHostSample = true;
    } else {
        QUILLET_LOG(log, Level::Verbose,
                    "No host quick stats to process because of entity sample time mismatch: "
                    "%1 vs %2",
                    sample->timestamp.ToString(), _lastHostSample->timestamp.ToString());
    }
}

void StatsProviderImpl::HandleVmMetric(const std::string& vmId,
                                       const QuickStatsCallback& callback,
                                       EntityMetricBase* base, Quillet::Exception* failure) {
    Quillet::Service::Logger* log = InvtLogger();
    if (failure) return callback(vmId, nullptr, failure);
    auto* metric = dynamic_cast<PM::EntityMetric*>(base);
    if (!metric) {
        QUILLET_LOG(log, Level::Error, "Unexpected metric type for %1", vmId);
        return;
    }
    if (!metric->entity) {
        QUILLET_LOG(log, Level::Error, "Unknown VM managed object returned for %1", vmId);
        return;
    }
    const bool sameSample =
        _newHostSample && _lastHostSample && metric->sampleInfo &&
        metric->sampleInfo->GetLength() > 0 &&
        metric->sampleInfo->Get(metric->sampleInfo->GetLength() - 1)->timestamp.ToMicros() ==
            _lastHostSample->timestamp.ToMicros();
    if (!sameSample) {
        QUILLET_LOG(log, Level::Warning, "No new sample of quick stats for %1", vmId);
        return;
    }
    Ref<VmQuickStats> stats(new VmQuickStats(vmId));
    for (size_t i = 0; metric->value && i < metric->value->GetLength(); ++i) {
        PM::MetricSeries* series = metric->value->Get(i);
        int32_t v = 0;
        if (!LastValue(series, vmId, v)) continue;
        const int32_t counter = CounterOf(series);
        if (v == -1) {
            QUILLET_LOG(log, Level::Warning, "VM CounterId %1 has no value", counter);
        } else if (v < 0) {
            QUILLET_LOG(log, Level::Error, "VM CounterId %1 returns invalid value %2", counter, v);
        } else if (counter == kUptime) {
            stats->uptime = v;
        } else if (counter == kHeartbeat) {
            stats->hbValue = v;
            stats->hbStatus = v >= 19 ? 1 : v >= 11 ? 2 : 3;
        }
    }
    Ref<QuickStats> quick(new QuickStats());
    quick->vmStats = stats;
    quick->sampleInterval = _lastHostSample->interval;
    callback(vmId, quick.GetPtr(), nullptr);
}

void StatsProviderImpl::Deliver(Quillet::Exception* failure, Subscriptions& subscriptions,
                                Queries& queries) {
    for (const Ref<StatsQuerySpec>& query : queries)
        query->callback(query->vmId, nullptr, failure);
    for (auto& [vmId, handler] : subscriptions) handler(nullptr, failure);
}

}  // namespace Brix
