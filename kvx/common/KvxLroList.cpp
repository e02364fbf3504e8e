#include "kvx/common/KvxLroList.h"

#include <mutex>
#include <string>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLroListState.h"
#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxThread.h"
#include "kvx/common/KvxWorkItem.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScopeGuard.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

// The operation's members that the list changes.
class KvxLroListAccess {
  public:
    static uint32_t& QueueState(KvxLRO& x) { return x._queueState; }
    static KvxMutex& Lock(KvxLRO& x) { return *x._lock; }
    static void MarkRunning(KvxLRO& x) { x.MarkRunning(); }
    static void MarkDone(KvxLRO& x) { x.MarkDone(); }
    static bool RunStep(KvxLRO& x) { return x.RunStep(); }
    static void OnQueued(KvxLRO& x) { x.OnQueued(); }
};

namespace KvxLroList {

using namespace Detail;

namespace {

constexpr const char* kQueueNames[4] = {"Internal", "Blocker", "ShortRunning",
                                        "LongRunning"};
constexpr int64_t kUnregisterPeriodUs = 60'000'000;

std::shared_mutex g_lock;
State g_state;

Quillet::Service::Logger* Log() {
    return KvxLog::Lro();
}

int64_t NowUs() {
    return KvxScheduler_Get().NowUs();
}

int64_t AgeSeconds(const CompletedEntry& entry) {
    return (NowUs() - entry.completedUs) / 1'000'000;
}

// The time of a list operation under "LroStats" of the thread's builder.
class ProfilerScope {
  public:
    ProfilerScope(const char* tag, const char* name)
        : _stats(KvxProfiler::GetStats()),
          _push(_stats, "LroStats"),
          _timer(tag, name, &_stats) {}

  private:
    struct Push {
        Push(Quillet::PerfCounter::LwStatsBuilderImpl& s, const char* name) : stats(s) {
            stats.PushName(name);
        }
        ~Push() { stats.PopName(); }
        Quillet::PerfCounter::LwStatsBuilderImpl& stats;
    };
    Quillet::PerfCounter::LwStatsBuilderImpl& _stats;
    Push _push;
    KvxProfiler::ScopedTimer _timer;
};

void RescheduleUnregisterTasks() {
    g_state.unregisterTimer =
        KvxScheduler_Get().ScheduleTimer([] { UnregisterTasks(); }, kUnregisterPeriodUs);
}

// Caller holds the list lock and the operation's lock.
void Complete(KvxLRO* x) {
    std::unique_lock lock(g_lock);
    KvxMutex::Locker lroLock(KvxLroListAccess::Lock(*x));
    Finish(x);
}

}  // namespace

// ---- queues ----

void Detail::KvxLROQueue::Add(KvxLRO* x) {
    Ref<ScheduleContext>& context = contexts[x->GetSchedulingKey()];
    if (!context) {
        context = new ScheduleContext;
        buckets[0].push_back(context);
    }
    context->lros.push_back(Ref<KvxLRO>(x));
    queued.fetch_add(1);
}

void Detail::KvxLROQueue::Move(ScheduleContext* context, uint32_t to) {
    auto bucket = buckets.find(context->taken);
    if (bucket != buckets.end()) {
        bucket->second.remove(Ref<ScheduleContext>(context));
        if (bucket->second.empty()) buckets.erase(bucket);
    }
    context->taken = to;
    buckets[to].push_back(Ref<ScheduleContext>(context));
}

void Detail::KvxLROQueue::Erase(ScheduleContext* context) {
    Ref<ScheduleContext> hold(context);
    auto bucket = buckets.find(context->taken);
    if (bucket != buckets.end()) {
        bucket->second.remove(hold);
        if (bucket->second.empty()) buckets.erase(bucket);
    }
    for (auto it = contexts.begin(); it != contexts.end(); ++it) {
        if (it->second == context) {
            contexts.erase(it);
            break;
        }
    }
}

Ref<KvxLRO> Detail::KvxLROQueue::TakeNext() {
    for (auto& [number, list] : buckets) {
        for (Ref<ScheduleContext>& context : list) {
            for (auto it = context->lros.begin(); it != context->lros.end(); ++it) {
                KvxLRO& x = **it;
                bool runnable;
                {
                    KvxMutex::Locker lock(KvxLroListAccess::Lock(x));
                    runnable = KvxLroListAccess::QueueState(x) == KvxLRO::Queued;
                }
                if (!runnable) continue;
                Ref<KvxLRO> taken = *it;
                context->lros.erase(it);
                queued.fetch_sub(1);
                Move(context.GetPtr(), number + 1);
                return taken;
            }
        }
    }
    return nullptr;
}

bool Detail::KvxLROQueue::RemoveQueued(KvxLRO* x) {
    auto found = contexts.find(x->GetSchedulingKey());
    if (found == contexts.end()) return false;
    Ref<ScheduleContext> context = found->second;
    auto& lros = context->lros;
    for (auto it = lros.begin(); it != lros.end(); ++it) {
        if (*it != x) continue;
        lros.erase(it);
        queued.fetch_sub(1);
        if (buckets.find(context->taken) == buckets.end()) return false;
        // An operation of the key that runs still belongs to the context.
        if (lros.empty() && context->taken == 0) Erase(context.GetPtr());
        return true;
    }
    return false;
}

bool Detail::KvxLROQueue::ReleaseRunning(KvxLRO* x) {
    auto found = contexts.find(x->GetSchedulingKey());
    if (found == contexts.end()) return false;
    Ref<ScheduleContext> context = found->second;
    if (buckets.find(context->taken) == buckets.end()) return false;
    if (context->taken <= 1 && context->lros.empty())
        Erase(context.GetPtr());
    else if (context->taken > 0)
        Move(context.GetPtr(), context->taken - 1);
    return true;
}

void Detail::KvxLROQueue::ReleaseRequeued(KvxLRO* x) {
    auto found = contexts.find(x->GetSchedulingKey());
    if (found != contexts.end() && found->second->taken > 0)
        Move(found->second.GetPtr(), found->second->taken - 1);
}

// ---- state ----

State& Detail::GetState() {
    return g_state;
}

std::shared_mutex& GetLock() {
    return g_lock;
}

void ComputeThreadLimits(uint32_t threadLimit, LroThreadUseDescriptor& d, uint32_t& m,
                         uint32_t& M) {
    uint32_t p = 0;
    for (uint32_t t : d.threadsPerLro) p = std::max(p, t);
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
        m += d.reservedLros[k] * d.threadsPerLro[k];
        r += d.reservedLros[k];
    }
    uint32_t total = m + M + (d.maxRootLros - r) * p;
    if (total > threadLimit) {
        M = threadLimit;
        d.maxRootLros = p ? threadLimit / p : threadLimit;
    } else {
        M = total;
    }
    QUILLET_LOG(
        Log(), Level::Info,
        "[KvxLRO] minThreads: %1, maxThreads: %2, minRootLros: %3, maxRootLros: %4, "
        "and threadLimit: %5",
        m, M, d.minRootLros, d.maxRootLros, threadLimit);
}

void Init(const LroThreadUseDescriptor& d) {
    {
        std::unique_lock lock(g_lock);
        for (int k = 0; k < 4; ++k) {
            g_state.running[k] = 0;
            g_state.limit[k] = 5000;
            g_state.reserved[k] = static_cast<int32_t>(d.reservedLros[k]);
        }
        g_state.limit[2] =
            static_cast<int32_t>(KvxConfig::GetLong(5000, "task.limit.short"));
        g_state.limit[3] =
            static_cast<int32_t>(KvxConfig::GetLong(5000, "task.limit.long"));
        g_state.limit[0] =
            static_cast<int32_t>(KvxConfig::GetLong(5000, "task.limit.internal"));

        int64_t threads = KvxConfig::GetLong(d.maxRootLros, "task.maxThreads");
        if (threads > static_cast<int64_t>(d.maxRootLros)) {
            QUILLET_LOG(Log(), Level::Warning,
                        "[KvxLRO] %1 requested for task.maxThreads exceedsmax allowed; "
                        "capping to %2",
                        threads, d.maxRootLros);
            threads = d.maxRootLros;
        } else if (threads < static_cast<int64_t>(d.minRootLros)) {
            QUILLET_LOG(
                Log(), Level::Warning,
                "[KvxLRO] %1 requested for task.maxThreads is less thanmin required; "
                "raising to %2",
                threads, d.minRootLros);
            threads = d.minRootLros;
        }
        g_state.threadMax = static_cast<int32_t>(threads);

        g_state.completedLifetime = KvxConfig::GetLong(600, "task.completedLifetime");
        g_state.minCompletedLifetime =
            KvxConfig::GetLong(60, "task.minCompletedLifetime");
        g_state.completedMaxEntries = KvxConfig::GetLong(200, "task.completedMaxEntries");
        int64_t unregister = KvxConfig::GetLong(600, "task.unregisterLifetime");
        g_state.unregisterLifetime = unregister <= g_state.completedLifetime
                                         ? unregister
                                         : g_state.completedLifetime;
    }
    KvxScheduler_Get().RunWorkItem(
        KvxUtil_MakeOpId(KvxUtil_GetCurrentOpId(), "UnregisterTasks"),
        [] { UnregisterTasks(); });
}

void SetTaskManager(TaskManager* manager) {
    std::unique_lock lock(g_lock);
    g_state.taskManager = manager;
}

bool Queue(KvxLRO* x) {
    ProfilerScope profile("KvxLroList::Queue", "QueueTime");
    uint32_t kind = x->GetQueueKind() & 3;
    KvxLroTask* task = x->GetTask();
    TaskManager* manager;
    {
        std::unique_lock lock(g_lock);
        KvxLROQueue& queue = g_state.queues[kind];
        if (g_state.limit[kind] > 0 && queue.queued.load() > g_state.limit[kind])
            return false;
        if (task) {
            task->SetLro(x);
            task->RegisterObject();
        }
        queue.Add(x);
        manager = g_state.taskManager;
    }
    KvxLroListAccess::OnQueued(*x);
    if (task && task->GetKind() == 0 && manager)
        manager->RecordRecentTask(true, task->GetTaskMoRef());
    {
        KvxMutex::Locker lock(KvxLroListAccess::Lock(*x));
        KvxLroListAccess::QueueState(*x) = KvxLRO::Queued;
    }
    StartThreadIfNeeded();
    return true;
}

void StartThreadIfNeeded() {
    int32_t q = 0;
    for (KvxLROQueue& queue : g_state.queues) q += queue.queued.load();
    int32_t t = g_state.threadCount.load();
    if (g_state.threadMax > t && q + g_state.busyCount.load() > t) {
        g_state.threadCount.fetch_add(1);
        try {
            KvxScheduler_Get().RunOnThread([] { ThreadMainEntry(); });
        } catch (...) {
            g_state.threadCount.fetch_sub(1);
            throw;
        }
    }
}

Ref<KvxLRO> Detail::PickNext() {
    int32_t committed = 0;
    for (int j = 0; j < 4; ++j)
        committed += std::max(g_state.running[j], g_state.reserved[j]);
    for (int k = 0; k < 4; ++k) {
        if (g_state.queues[k].queued.load() == 0) continue;
        int32_t demand = committed - std::max(g_state.running[k], g_state.reserved[k]) +
                         g_state.running[k];
        if (g_state.threadMax > demand) {
            Ref<KvxLRO> x = g_state.queues[k].TakeNext();
            if (x) return x;
        }
    }
    return nullptr;
}

Ref<KvxLRO> Detail::PickNextOrRetire() {
    Ref<KvxLRO> x = PickNext();
    if (!x) g_state.threadCount.fetch_sub(1);
    return x;
}

void Detail::ThreadMainEntry() {
    std::unique_lock lock(g_lock);
    bool retired = false;
    // Only an exception that leaves the loop ends the thread without retiring.
    Quillet::ScopeGuard threadGuard([&retired] {
        if (!retired) g_state.threadCount.fetch_sub(1);
    });
    for (;;) {
        Ref<KvxLRO> x = PickNextOrRetire();
        if (!x) {
            retired = true;
            return;
        }
        if (KvxLroTask* task = x->GetTask()) AddRunningTask(task);
        uint32_t kind = x->GetQueueKind() & 3;
        {
            KvxMutex::Locker lroLock(KvxLroListAccess::Lock(*x));
            g_state.running[kind] += 1;
            KvxLroListAccess::MarkRunning(*x);
        }
        g_state.busyCount.fetch_add(1);
        Quillet::ScopeGuard busyGuard([] { g_state.busyCount.fetch_sub(1); });
        lock.unlock();
        if (KvxLroListAccess::RunStep(*x)) {
            Complete(x.GetPtr());
            lock.lock();
        } else {
            lock.lock();
            {
                KvxMutex::Locker lroLock(KvxLroListAccess::Lock(*x));
                uint32_t& state = KvxLroListAccess::QueueState(*x);
                if (state == KvxLRO::Running)
                    state = KvxLRO::Waiting;
                else if (state == KvxLRO::Waiting)
                    state = KvxLRO::Queued;
            }
            Requeue(x.GetPtr());
            QUILLET_LOG(Log(), Level::Verbose, "[KvxLRO] Task %1 has been requeued",
                        x->GetTaskId());
        }
    }
}

void Requeue(KvxLRO* x) {
    uint32_t kind = x->GetQueueKind() & 3;
    if (KvxLroTask* task = x->GetTask()) RemoveRunningTask(task);
    g_state.running[kind] -= 1;
    KvxLROQueue& queue = g_state.queues[kind];
    queue.Add(x);
    // It gave its thread back: it counts as taken no more.
    queue.ReleaseRequeued(x);
    StartThreadIfNeeded();
}

void Finish(KvxLRO* x) {
    uint32_t kind = x->GetQueueKind() & 3;
    KvxLROQueue& queue = g_state.queues[kind];
    Ref<KvxLRO> hold(x);
    uint32_t state = KvxLroListAccess::QueueState(*x);
    if (state == KvxLRO::Queued) {
        if (!queue.RemoveQueued(x))
            Panic("NOT_REACHED %s:%d\n", "kvx/common/kvxLro", 5668);
    } else if (state == KvxLRO::Running || state == KvxLRO::Waiting) {
        // Waiting here: a callback was dispatched while its last step ran.
        if (KvxLroTask* task = x->GetTask()) RemoveRunningTask(task);
        g_state.running[kind] -= 1;
        if (!queue.ReleaseRunning(x))
            Panic("NOT_REACHED %s:%d\n", "kvx/common/kvxLro", 5718);
    }
    KvxLroListAccess::MarkDone(*x);
    if (KvxLroTask* task = x->GetTask()) {
        AddCompletedTask(task);
        task->ClearLro();
    }
}

void AddCompletedTask(KvxLroTask* task) {
    if (g_state.completed.empty())
        g_state.reapTimer = KvxScheduler_Get().ScheduleTimer(
            [] { ReapCompletedTask(); }, g_state.minCompletedLifetime * 1'000'000);
    g_state.completed.push_back({Ref<KvxLroTask>(task), NowUs()});
}

void AddQueuedTask(KvxLroTask* task) {
    g_state.queuedTasks.emplace(task, Ref<KvxLroTask>(task));
}
void RemoveQueuedTask(KvxLroTask* task) {
    g_state.queuedTasks.erase(task);
}
void AddRunningTask(KvxLroTask* task) {
    g_state.runningTasks.emplace(task, Ref<KvxLroTask>(task));
}
void RemoveRunningTask(KvxLroTask* task) {
    g_state.runningTasks.erase(task);
}

void ReapCompletedTask() {
    ProfilerScope profile("KvxLroList::ReapCompletedTask", "ReapCompletedTaskTime");
    std::vector<Ref<KvxLroTask>> removed;
    TaskManager* manager;
    {
        std::unique_lock lock(g_lock);
        manager = g_state.taskManager;
        int64_t n = static_cast<int64_t>(g_state.completed.size());
        while (!g_state.completed.empty()) {
            CompletedEntry& entry = g_state.completed.front();
            int64_t age = AgeSeconds(entry);
            if (age <= g_state.minCompletedLifetime ||
                (age < g_state.completedLifetime && n <= g_state.completedMaxEntries))
                break;
            if (manager && entry.task->GetKind() == 0) removed.push_back(entry.task);
            g_state.unregister.push_back(std::move(entry));
            g_state.completed.pop_front();
            --n;
        }
        if (!g_state.completed.empty())
            g_state.reapTimer = KvxScheduler_Get().ScheduleTimer(
                [] { ReapCompletedTask(); }, g_state.minCompletedLifetime * 1'000'000);
    }
    for (Ref<KvxLroTask>& task : removed)
        manager->RecordRecentTask(false, task->GetTaskMoRef());
}

void UnregisterTasks() {
    Quillet::ScopeGuard again([] { RescheduleUnregisterTasks(); });
    for (;;) {
        std::vector<Ref<KvxLroTask>> batch;
        {
            std::unique_lock lock(g_lock);
            while (!g_state.unregister.empty() &&
                   AgeSeconds(g_state.unregister.front()) >= g_state.unregisterLifetime) {
                batch.push_back(std::move(g_state.unregister.front().task));
                g_state.unregister.pop_front();
            }
        }
        if (batch.empty()) return;
        for (Ref<KvxLroTask>& task : batch) {
            try {
                task->UnregisterObject();
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(Log(), Level::Verbose, "[%1] Failed to unregister task: %2",
                            "UnregisterSingleTask", e);
            }
        }
    }
}

void CollectTasks(Ostik::MoRef* entity, std::vector<Ref<Ostik::MoRef>>& out) {
    std::shared_lock lock(g_lock);
    auto add = [&](KvxLroTask* task) {
        if (!task || task->GetKind() != 0) return;
        if (entity && !Ostik::MoRef::IsSameObject(task->GetEntity(), entity)) return;
        out.emplace_back(task->GetTaskMoRef());
    };
    for (auto& [task, hold] : g_state.runningTasks) add(task);
    for (CompletedEntry& entry : g_state.completed) add(entry.task.GetPtr());
    for (auto& [task, hold] : g_state.queuedTasks) add(task);
    for (KvxLROQueue& queue : g_state.queues)
        for (auto& [key, context] : queue.contexts)
            for (Ref<KvxLRO>& x : context->lros) add(x->GetTask());
}

void ReportStatistics(Quillet::PerfCounter::LwStatsBuilderImpl& builder) {
    std::shared_lock lock(g_lock);
    builder.PushName("ThreadPool");
    builder.PushName("KvxLro");
    for (int k = 0; k < 4; ++k) {
        builder.PushName(kQueueNames[k]);
        builder.AddCount("Running", g_state.running[k]);
        builder.AddCount("Queued", g_state.queues[k].queued.load());
        builder.PopName();
    }
    builder.PopName();
    builder.PopName();
}

void Detail::ResetForTest() {
    std::unique_lock lock(g_lock);
    for (KvxLROQueue& queue : g_state.queues) {
        queue.contexts.clear();
        queue.buckets.clear();
        queue.queued.store(0);
    }
    for (int k = 0; k < 4; ++k) g_state.running[k] = 0;
    g_state.queuedTasks.clear();
    g_state.runningTasks.clear();
    g_state.completed.clear();
    g_state.unregister.clear();
    g_state.taskManager = nullptr;
    g_state.reapTimer.reset();
    g_state.unregisterTimer.reset();
    g_state.threadCount.store(0);
    g_state.busyCount.store(0);
}

}  // namespace KvxLroList
