#pragma once
// The thread pool's scheduling: work queues with their execution strategies,
// the fair scheduler with one level per priority, the input queue between
// enqueuing threads and the scheduling ("fair") thread, and the worker set
// that holds ready items and grows the number of workers under load.
//
// The rule: the most urgent level with waiting work is served first; inside
// a level the queue that runs the least weighted work goes first (first come
// first served among equals); a less urgent level takes a thread only while a
// reserve stays free for the more urgent ones, the reserve growing with the
// threads they use.

#include <opentracing/span.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Service {
class Logger;
}

namespace Quillet::System {

class FairScheduler;
class PriorityInfo;
class ScheduledTimer;
class WorkQueueImpl;

struct WorkInfo {
    WorkInfo();
    ~WorkInfo();

    Ref<WorkQueueImpl> queue;
    std::function<void()> function;
    // The enqueuing thread's "opid" log context.
    std::string opid;
    // An "async" span of the item's own, made when a tracer exists.
    std::unique_ptr<opentracing::Span> span;
};

// Strategies are shared by all queues of their kind and run under the
// scheduler lock.
class ExecutionStrategy {
public:
    virtual ~ExecutionStrategy() = default;
    virtual const char* GetName() const = 0;
    // Whether the scheduler may take an item of the queue now.
    virtual bool OnTake(WorkQueueImpl& queue) = 0;
    // Whether the queue must not start another item now.
    virtual bool IsBusy(const WorkQueueImpl& queue) const = 0;
    // An empty queue with running work received an item.
    virtual void OnActivate(WorkQueueImpl& queue) = 0;
    virtual void OnStarted(WorkQueueImpl& queue) = 0;
    virtual void OnFinished(WorkQueueImpl& queue) = 0;
};

class UnrestrictedStrategy final : public ExecutionStrategy {
public:
    const char* GetName() const override { return "fair"; }
    bool OnTake(WorkQueueImpl&) override { return true; }
    bool IsBusy(const WorkQueueImpl&) const override { return false; }
    void OnActivate(WorkQueueImpl& queue) override;
    void OnStarted(WorkQueueImpl&) override {}
    void OnFinished(WorkQueueImpl&) override {}
};

// One item of a queue at a time: the queue leaves its level's set when an
// item is taken and comes back when that item has finished.
class SerialStrategy final : public ExecutionStrategy {
public:
    const char* GetName() const override { return "serial"; }
    bool OnTake(WorkQueueImpl& queue) override;
    bool IsBusy(const WorkQueueImpl& queue) const override;
    void OnActivate(WorkQueueImpl& queue) override;
    void OnStarted(WorkQueueImpl&) override {}
    void OnFinished(WorkQueueImpl& queue) override;
};

class WorkQueueImpl final : public WorkQueue, public ObjectImpl {
public:
    // Supplied by the pool.
    struct Functions {
        std::function<void(WorkItemPtr)> push;
        std::function<Ref<ScheduledTimer>()> timerFactory;
        std::function<void(const std::function<void()>&)> lockedRun;
    };

    // completionQueue null: the queue is its own. A weight below 1 throws
    // InvalidArgumentException.
    WorkQueueImpl(const std::string& name, int32_t itemWeight,
                  std::shared_ptr<ExecutionStrategy> strategy, WorkQueue* completionQueue,
                  PriorityInfo* level, Service::Logger* parentLogger, Functions functions);
    ~WorkQueueImpl() override;

    void GetStats(PerfCounter::LwStatsBuilder& builder) override;
    std::string GetName() const override { return _name; }
    void Enqueue(std::function<void()> function) override;
    void ScheduleTimer(TimerFunction function, int64_t delayUs, Ref<ScheduledItem>& out) override;
    Ref<WorkQueue> GetCompletionQueue() override;
    void Push(WorkItemPtr item) override;
    WorkItemPtr CreateWorkItem() override;
    std::string ToString() const override;

    int32_t GetItemWeight() const { return _itemWeight; }
    ExecutionStrategy& GetStrategy() const { return *_strategy; }
    PriorityInfo& GetLevel() const { return *_level; }
    int32_t GetPriority() const;
    Service::Logger* GetLogger() const { return _logger.GetPtr(); }

    // Scheduler state; read and written under the scheduler lock.
    bool IsInSet() const { return _inSet; }
    int32_t GetConcurrency() const { return _concurrency; }
    size_t GetPendingCount() const { return _pending.size(); }
    // Drops the waiting items (the pool going away).
    void DropPending();

private:
    friend class FairScheduler;
    friend class PriorityInfo;

    std::string _name;
    int32_t _itemWeight;
    std::shared_ptr<ExecutionStrategy> _strategy;
    Ref<WorkQueue> _completionQueue;
    Functions _functions;
    Ref<Service::Logger> _logger;
    Ref<PriorityInfo> _level;

    std::multimap<int32_t, WorkQueueImpl*>::iterator _setHandle;
    // The queue's node of the set while it is out of the set, once it has one.
    std::multimap<int32_t, WorkQueueImpl*>::node_type _spareNode;
    bool _inSet = false;
    // Sum of the weights of running items; -1 while queued without any.
    int32_t _concurrency = 0;
    int32_t _executionsAtDrain = 0;
    int32_t _totalExecutions = 0;
    std::deque<WorkItemPtr> _pending;
};

class PriorityInfo final : public ObjectImpl {
public:
    class SharedState final : public ObjectImpl {
    public:
        // Cached reserves of levels less urgent than this are stale.
        int32_t staleFrom = 25;
        int32_t threadsInUse = 0;
        uint32_t threadBudget = 0;
        FairScheduler* scheduler = nullptr;
        std::vector<Ref<WorkQueueImpl>> deferredQueues;

        void MarkStale(int32_t priority) {
            if (priority < staleFrom) staleFrom = priority;
        }
    };

    PriorityInfo(int32_t priority, SharedState* shared, uint32_t ratio,
                 Service::Logger* parentLogger);
    ~PriorityInfo() override;

    int32_t GetPriority() const { return _priority; }
    int32_t GetReserve() const { return _reserve; }

    // The queue set, ordered by concurrency; equal keys keep insertion order.
    void Insert(WorkQueueImpl& queue);
    void Remove(WorkQueueImpl& queue);
    void Replace(WorkQueueImpl& queue);
    bool IsSetEmpty() const { return _set.empty(); }
    WorkQueueImpl* First() const { return _set.begin()->second; }

    // Threads of the budget this level may still take.
    int64_t GetAvailable();
    bool Acquire();
    void Release();
    void SetDeferred(int32_t flag);

private:
    friend class FairScheduler;

    int32_t HeldBack();

    int32_t _priority;
    Ref<SharedState> _shared;
    int32_t _ratioLimit;
    int32_t _ratioCounter = 0;
    int32_t _reserve = 0;
    int32_t _cachedUrgentReserve = 0;
    int32_t _deferred = 0;
    Ref<Service::Logger> _logger;
    std::multimap<int32_t, WorkQueueImpl*> _set;
    // Owned by the scheduler's table.
    PriorityInfo* _moreUrgent = nullptr;
    PriorityInfo* _lessUrgent = nullptr;
};

class FairScheduler final : public ObjectImpl {
public:
    static constexpr int32_t PriorityCount = 26;

    FairScheduler(uint32_t ratio, Service::Logger* parentLogger);
    ~FairScheduler() override;

    // The level of priority (0..25), made on first use.
    Ref<PriorityInfo> GetLevel(int32_t priority);
    // The fair thread's step: finishes the returned items, offers the new
    // ones in arrival order and picks ready items until none is left.
    void ProcessBatch(std::vector<WorkItemPtr>& returned, std::deque<WorkItemPtr>& arrived,
                      std::deque<WorkItemPtr>& ready);
    // The same step for one new item and nothing returned.
    void ProcessOne(WorkItemPtr item, std::deque<WorkItemPtr>& ready);
    // A worker finishing its item itself: the next item for it, or null.
    WorkItemPtr FinishAndPick(WorkInfo& finished);
    void SetThreadBudget(uint32_t budget);
    int32_t GetLevelCount();
    int32_t GetThreadsInUse();
    void RunLocked(const std::function<void()>& function);

    // Under the scheduler lock.
    // True when the item may run at once (it stays with the caller);
    // otherwise the item waits in its queue and item is emptied.
    bool Arrive(WorkItemPtr& item);
    WorkItemPtr Pick();
    void Finish(WorkInfo& item);
    void OnSetFilled(PriorityInfo& level);
    void OnSetEmptied(PriorityInfo& level);

private:
    Ref<Service::Logger> _logger;
    Ref<PriorityInfo> _levels[PriorityCount];
    int32_t _mostUrgent = PriorityCount;
    int32_t _levelCount = 0;
    uint32_t _ratio;
    Ref<PriorityInfo::SharedState> _shared;
    uint32_t _activeLevels = 0;  // bit p: level p has queues in its set
    PriorityInfo* _best = nullptr;
    Mutex _lock;
};

// Between enqueuing threads and the fair thread.
class FairInputQueue final : public ObjectImpl {
public:
    static constexpr uint32_t DirectCompletionLimit = 64;

    FairInputQueue();
    ~FairInputQueue() override;

    void Push(WorkItemPtr item);
    // True when the finished item went back to the fair thread; false when
    // the fair thread sleeps and the worker is to finish it itself.
    bool TryReturn(WorkItemPtr& item);
    // Blocks until items arrive; false once stopped. The fair thread calls
    // EndBatch once it has scheduled what it took.
    bool WaitAndTake(std::deque<WorkItemPtr>& arrived, std::vector<WorkItemPtr>& returned);
    void EndBatch();
    // True when nothing waits here and the fair thread holds no batch, so an
    // enqueuing thread may schedule its item itself without overtaking any
    // item enqueued before it.
    bool MayScheduleDirectly();
    void Stop();
    size_t GetSize();
    // Hands out everything still held (the pool going away).
    void Drain(std::deque<WorkItemPtr>& arrived, std::vector<WorkItemPtr>& returned);

private:
    std::deque<WorkItemPtr> _new;
    std::vector<WorkItemPtr> _returned;
    Mutex _mutex;
    pthread_cond_t _cond;
    uint32_t _directCompletions = 0;
    bool _running = true;
    bool _waiting = false;
    bool _batchOpen = false;  // taken by the fair thread and not yet scheduled
    // Set with every item added, cleared when the fair thread takes them;
    // read without the mutex while the fair thread spins before it sleeps.
    std::atomic<bool> _hasItems{false};
};

// The ready items and the workers that take them. One worker at a time waits
// on the condition; the others queue on the waiter mutex.
class WorkerSet {
public:
    struct Snapshot {
        int32_t idle;
        size_t ready;
        uint32_t allocated;
        uint64_t growthChecks;
    };

    WorkerSet(Service::Logger* logger, std::function<void()> spawn);
    ~WorkerSet();
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // Accounts for one more worker when below the maximum.
    bool Register();
    // Lowering throws InvalidArgumentException.
    void SetMaximum(uint32_t maximum);
    void WorkerStarted();
    // The next item into slot (which may already hold one, given directly);
    // false once stopped. May spawn another worker.
    bool GetWork(WorkItemPtr& slot);
    void HandOut(std::deque<WorkItemPtr>& ready);
    void Stop();
    Snapshot GetSnapshot();
    int32_t GetIdle() const { return _idle.load(std::memory_order_relaxed); }
    // Undoes a registration whose thread could not be started.
    void Unregister();

    // Grow when busy workers exceed about seven eighths of the allocated.
    static bool ShouldGrow(uint32_t allocated, int32_t idle, uint32_t maximum);

private:
    bool DecideGrowth();

    Ref<Service::Logger> _logger;
    std::function<void()> _spawn;
    std::deque<WorkItemPtr> _ready;
    Mutex _main;
    Mutex _waiter;
    pthread_cond_t _cond;
    bool _running = true;
    bool _waiting = false;
    // Whether ready items wait; read without the mutex by a spinning worker.
    std::atomic<bool> _hasReady{false};
    // Spins in a row that ended without an item; under the waiter mutex. At
    // the limit the waiting worker sleeps at once, until a sleep ends sooner
    // than a spin would have.
    int32_t _spinMisses = 0;
    std::atomic<int32_t> _idle{0};
    uint32_t _maximum = 0;
    uint32_t _allocated = 0;
    uint64_t _growthChecks = 0;
};

}  // namespace Quillet::System
