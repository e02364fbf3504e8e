#include "quillet/system/FairScheduler.h"

#include <algorithm>

#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/Trazo.h"

namespace Quillet::System {

namespace Level = Service::Level;

namespace {

Ref<Service::Logger> MakeLogger(Service::Logger* parent, const std::string& name) {
    Ref<Service::Logger> logger;
    if (parent) {
        Service::CreateLogger(logger, parent, name);
    } else {
        Service::CreateLogger(logger, name);
    }
    return logger;
}

void InitCondition(pthread_cond_t& cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) throw SystemException(rc);
}

void Wait(Mutex& mutex, pthread_cond_t& cond) {
    int rc = mutex.WaitOn(&cond, nullptr);
    if (rc != 0) throw SystemException(rc);
}

void Signal(pthread_cond_t& cond) {
    int rc = pthread_cond_signal(&cond);
    if (rc != 0) throw SystemException(rc);
}

void Broadcast(pthread_cond_t& cond) {
    int rc = pthread_cond_broadcast(&cond);
    if (rc != 0) throw SystemException(rc);
}

// A thread about to sleep for lack of work first watches for it a little:
// under steady load the next item usually comes within this time, and a
// wake-up through the condition costs far more.
constexpr int64_t kSpinUs = 30;

// After this many spins in a row that found nothing the queue is taken as
// idle, and spinning would only burn the core.
constexpr int32_t kSpinMissLimit = 4;

// True when ready() turned true within the spin.
template <class Ready>
bool SpinBriefly(const Ready& ready) {
    int64_t start = GetMonotonicTimeUs();
    while (!ready()) {
        for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (GetMonotonicTimeUs() - start > kSpinUs) return false;
    }
    return true;
}

// Completion of one ScheduleTimer call, run by an input/output thread: it
// only fills the prepared item and pushes it, so the caller's function always
// runs on a worker with its queue's priority.
class TimerCallbackFunctor {
public:
    TimerCallbackFunctor(WorkItemPtr item, TimerFunction function, Ref<ScheduledTimer> timer)
        : _item(std::move(item)), _function(std::move(function)), _timer(std::move(timer)) {}

    void operator()(const boost::system::error_code& error) {
        _error = error;
        _item->function = [error, function = std::move(_function),
                           timer = std::move(_timer)]() mutable {
            if (error != boost::asio::error::operation_aborted) function(timer.GetPtr());
            function = nullptr;
            timer = nullptr;
        };
        Ref<WorkQueueImpl> queue = _item->queue;
        queue->Push(std::move(_item));
    }

private:
    WorkItemPtr _item;
    TimerFunction _function;
    Ref<ScheduledTimer> _timer;
    boost::system::error_code _error;
};

}  // namespace

// ---- work items ----

WorkInfo::WorkInfo() = default;
WorkInfo::~WorkInfo() = default;

void WorkInfoDeleter::operator()(WorkInfo* item) const { delete item; }

void SetWorkItemFunction(WorkInfo& item, std::function<void()> function) {
    item.function = std::move(function);
}

// ---- strategies ----

void UnrestrictedStrategy::OnActivate(WorkQueueImpl& queue) { queue.GetLevel().Insert(queue); }

bool SerialStrategy::OnTake(WorkQueueImpl& queue) {
    if (queue.IsInSet()) queue.GetLevel().Remove(queue);
    return true;
}

bool SerialStrategy::IsBusy(const WorkQueueImpl& queue) const {
    return queue.GetConcurrency() > 0;
}

void SerialStrategy::OnActivate(WorkQueueImpl& queue) {
    if (!IsBusy(queue) && !queue.IsInSet()) queue.GetLevel().Insert(queue);
}

void SerialStrategy::OnFinished(WorkQueueImpl& queue) {
    if (queue.GetPendingCount() > 0 && !queue.IsInSet()) queue.GetLevel().Insert(queue);
}

// ---- work queues ----

WorkQueueImpl::WorkQueueImpl(const std::string& name, int32_t itemWeight,
                             std::shared_ptr<ExecutionStrategy> strategy,
                             WorkQueue* completionQueue, PriorityInfo* level,
                             Service::Logger* parentLogger, Functions functions)
    : _name(name),
      _itemWeight(itemWeight),
      _strategy(std::move(strategy)),
      _completionQueue(completionQueue),
      _functions(std::move(functions)),
      _level(level) {
    // The weight divides the concurrency key and is subtracted per item: a
    // weight below 1 would never free its share.
    if (itemWeight < 1 || !_strategy || !level) throw InvalidArgumentException();
    _logger = MakeLogger(parentLogger, "WorkQueue." + name);
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Created: %1", ToString());
}

WorkQueueImpl::~WorkQueueImpl() { QUILLET_LOG(_logger.GetPtr(), Level::Info, "Destructed"); }

int32_t WorkQueueImpl::GetPriority() const { return _level->GetPriority(); }

std::string WorkQueueImpl::ToString() const {
    return FormatString("WorkQueue.%1, type = %2, priority = %3, itemWeight = %4", _name,
                        _strategy->GetName(), _level->GetPriority(), _itemWeight);
}

void WorkQueueImpl::GetStats(PerfCounter::LwStatsBuilder& builder) {
    int64_t size = 0, concurrency = 0, executions = 0, total = 0;
    _functions.lockedRun([&] {
        size = static_cast<int64_t>(_pending.size());
        concurrency = std::max(_concurrency, 0);
        executions = _totalExecutions - _executionsAtDrain;
        total = _totalExecutions;
    });
    const char* path[] = {"ThreadPool", "Quillet", "WorkQueue"};
    for (const char* segment : path) builder.PushName(segment);
    builder.PushName(_name);
    builder.SetValue("QueueSize", size);
    builder.SetValue("CurrentConcurrency", concurrency);
    builder.SetValue("ExecutionCount", executions);
    builder.SetValue("TotalExecutionCount", total);
    for (int i = 0; i < 4; ++i) builder.PopName();
}

WorkItemPtr WorkQueueImpl::CreateWorkItem() {
    WorkItemPtr item(new WorkInfo());
    item->queue = this;
    item->opid = Service::GetThreadLogContext("opid");
    opentracing::Span* current = Trazo::GetCurrentSpan();
    opentracing::Tracer* tracer = Trazo::GetGlobalTracer();
    if (current && tracer) {
        opentracing::SpanReference parent = opentracing::ChildOf(&current->context());
        item->span = Trazo::StartSpan(*tracer, "async", &parent, 1);
    }
    return item;
}

void WorkQueueImpl::Enqueue(std::function<void()> function) {
    WorkItemPtr item = CreateWorkItem();
    item->function = std::move(function);
    _functions.push(std::move(item));
}

void WorkQueueImpl::Push(WorkItemPtr item) { _functions.push(std::move(item)); }

void WorkQueueImpl::ScheduleTimer(TimerFunction function, int64_t delayUs,
                                  Ref<ScheduledItem>& out) {
    if (delayUs < 0) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Received a negative scheduler interval: %1",
                    delayUs);
        throw InvalidArgumentException();
    }
    Ref<ScheduledTimer> timer = _functions.timerFactory();
    WorkItemPtr item = CreateWorkItem();
    timer->Schedule(delayUs, TimerCallbackFunctor(std::move(item), std::move(function), timer));
    out = timer.GetPtr();
}

Ref<WorkQueue> WorkQueueImpl::GetCompletionQueue() {
    if (_completionQueue) return _completionQueue;
    return Ref<WorkQueue>(this);
}

void WorkQueueImpl::DropPending() {
    // The items hold this queue: it may go with the last of them.
    std::deque<WorkItemPtr> dropped;
    _functions.lockedRun([&] {
        if (_inSet) _level->Remove(*this);
        dropped.swap(_pending);
    });
}

// ---- priority levels ----

PriorityInfo::PriorityInfo(int32_t priority, SharedState* shared, uint32_t ratio,
                           Service::Logger* parentLogger)
    : _priority(priority),
      _shared(shared),
      _ratioLimit(static_cast<int32_t>(ratio) - 1),
      _logger(MakeLogger(parentLogger, "PriorityInfo." + std::to_string(priority))) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "PriorityInfo created.");
}

PriorityInfo::~PriorityInfo() = default;

// A queue keeps its node of the set while it is out of it, so that the
// set allocates nothing as queues come and go with every item. A multimap
// inserts after the equal keys already present, a node as an element.
void PriorityInfo::Insert(WorkQueueImpl& queue) {
    bool wasEmpty = _set.empty();
    if (queue._spareNode) {
        queue._spareNode.key() = queue._concurrency;
        queue._setHandle = _set.insert(std::move(queue._spareNode));
    } else {
        queue._setHandle = _set.emplace(queue._concurrency, &queue);
    }
    queue._inSet = true;
    if (wasEmpty) _shared->scheduler->OnSetFilled(*this);
}

void PriorityInfo::Remove(WorkQueueImpl& queue) {
    queue._spareNode = _set.extract(queue._setHandle);
    queue._setHandle = _set.end();
    queue._inSet = false;
    if (_set.empty()) _shared->scheduler->OnSetEmptied(*this);
}

void PriorityInfo::Replace(WorkQueueImpl& queue) {
    auto node = _set.extract(queue._setHandle);
    node.key() = queue._concurrency;
    queue._setHandle = _set.insert(std::move(node));
}

int32_t PriorityInfo::HeldBack() {
    if (!_moreUrgent) return _deferred;
    if (_priority > _shared->staleFrom) {
        _cachedUrgentReserve = _moreUrgent->HeldBack() + 1;
        _shared->staleFrom = std::max(_shared->staleFrom, _priority);
    }
    return _cachedUrgentReserve + _reserve + _deferred;
}

int64_t PriorityInfo::GetAvailable() {
    return static_cast<int64_t>(_deferred) + _shared->threadBudget - _shared->threadsInUse -
           HeldBack();
}

bool PriorityInfo::Acquire() {
    if (GetAvailable() < 1) return false;
    ++_shared->threadsInUse;
    if (++_ratioCounter > _ratioLimit) {
        _ratioCounter = 0;
        ++_reserve;
        _shared->MarkStale(_priority);
    }
    return true;
}

void PriorityInfo::Release() {
    --_shared->threadsInUse;
    if (--_ratioCounter < 0) {
        _ratioCounter = _ratioLimit;
        --_reserve;
        _shared->MarkStale(_priority);
    }
}

void PriorityInfo::SetDeferred(int32_t flag) {
    if (_deferred == flag) return;
    _deferred = flag;
    _shared->MarkStale(_priority);
}

// ---- the scheduler ----

FairScheduler::FairScheduler(uint32_t ratio, Service::Logger* parentLogger)
    : _logger(MakeLogger(parentLogger, "FairScheduler")),
      _ratio(ratio),
      _shared(new PriorityInfo::SharedState()) {
    _shared->scheduler = this;
    _lock.InitSpinning();
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Created");
}

FairScheduler::~FairScheduler() { _lock.Destroy(); }

Ref<PriorityInfo> FairScheduler::GetLevel(int32_t priority) {
    if (priority < 0 || priority >= PriorityCount) throw InvalidArgumentException();
    Locker guard(_lock);
    Ref<PriorityInfo>& slot = _levels[priority];
    if (slot) return slot;
    slot = new PriorityInfo(priority, _shared.GetPtr(), _ratio, _logger.GetPtr());
    for (int32_t p = priority - 1; p >= 0; --p) {
        if (_levels[p]) {
            slot->_moreUrgent = _levels[p].GetPtr();
            _levels[p]->_lessUrgent = slot.GetPtr();
            break;
        }
    }
    for (int32_t p = priority + 1; p < PriorityCount; ++p) {
        if (_levels[p]) {
            slot->_lessUrgent = _levels[p].GetPtr();
            _levels[p]->_moreUrgent = slot.GetPtr();
            break;
        }
    }
    ++_levelCount;
    _shared->MarkStale(priority - 1);
    if (priority < _mostUrgent) _mostUrgent = priority;
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Priority level %1 is now active.", priority);
    return slot;
}

void FairScheduler::OnSetFilled(PriorityInfo& level) {
    _activeLevels |= 1u << level.GetPriority();
    if (!_best || level.GetPriority() < _best->GetPriority()) _best = &level;
}

void FairScheduler::OnSetEmptied(PriorityInfo& level) {
    _activeLevels &= ~(1u << level.GetPriority());
    if (_best != &level) return;
    _best = _activeLevels ? _levels[__builtin_ctz(_activeLevels)].GetPtr() : nullptr;
}

bool FairScheduler::Arrive(WorkItemPtr& item) {
    WorkQueueImpl& queue = *item->queue;
    PriorityInfo& level = queue.GetLevel();
    ExecutionStrategy& strategy = queue.GetStrategy();
    bool fastPath = !_best || level.GetPriority() < _best->GetPriority();
    if (fastPath && queue._pending.empty() && !strategy.IsBusy(queue) &&
        (level.IsSetEmpty() || level.First()->_concurrency >= queue._concurrency) &&
        level.Acquire()) {
        queue._concurrency = queue._itemWeight + std::max(queue._concurrency, 0);
        strategy.OnStarted(queue);
        return true;
    }
    queue._pending.push_back(std::move(item));
    if (queue._pending.size() == 1) {
        if (queue._concurrency > 0) {
            strategy.OnActivate(queue);
        } else {
            queue._concurrency = -1;
            level.Insert(queue);
        }
    }
    return false;
}

WorkItemPtr FairScheduler::Pick() {
    while (_best) {
        PriorityInfo& level = *_best;
        if (!level.Acquire()) return nullptr;  // less urgent levels are not tried
        while (!level.IsSetEmpty()) {
            WorkQueueImpl& queue = *level.First();
            ExecutionStrategy& strategy = queue.GetStrategy();
            if (strategy.OnTake(queue)) {
                WorkItemPtr item = std::move(queue._pending.front());
                queue._pending.pop_front();
                queue._concurrency = queue._itemWeight + std::max(queue._concurrency, 0);
                strategy.OnStarted(queue);
                if (queue._pending.empty()) {
                    queue._executionsAtDrain = queue._totalExecutions;
                    if (queue._inSet) level.Remove(queue);
                } else if (queue._inSet) {
                    level.Replace(queue);
                }
                return item;
            }
            Ref<WorkQueueImpl> deferred(&queue);
            level.Remove(queue);
            _shared->deferredQueues.push_back(deferred);
            level.SetDeferred(1);
        }
        level.Release();
    }
    return nullptr;
}

void FairScheduler::Finish(WorkInfo& item) {
    WorkQueueImpl& queue = *item.queue;
    PriorityInfo& level = queue.GetLevel();
    ++queue._totalExecutions;
    queue._concurrency -= queue._itemWeight;
    if (!_shared->deferredQueues.empty()) {
        std::vector<Ref<WorkQueueImpl>> deferred;
        deferred.swap(_shared->deferredQueues);
        for (auto& q : deferred) {
            q->GetLevel().SetDeferred(0);
            if (!q->_inSet && !q->_pending.empty()) q->GetLevel().Insert(*q);
        }
    }
    level.SetDeferred(0);
    level.Release();
    if (queue._inSet) level.Replace(queue);
    queue.GetStrategy().OnFinished(queue);
}

void FairScheduler::ProcessBatch(std::vector<WorkItemPtr>& returned,
                                 std::deque<WorkItemPtr>& arrived,
                                 std::deque<WorkItemPtr>& ready) {
    Locker guard(_lock);
    for (auto& item : returned) Finish(*item);
    for (auto& item : arrived) {
        if (Arrive(item)) ready.push_back(std::move(item));
    }
    arrived.clear();
    while (WorkItemPtr item = Pick()) ready.push_back(std::move(item));
}

void FairScheduler::ProcessOne(WorkItemPtr item, std::deque<WorkItemPtr>& ready) {
    Locker guard(_lock);
    if (Arrive(item)) ready.push_back(std::move(item));
    while (WorkItemPtr next = Pick()) ready.push_back(std::move(next));
}

WorkItemPtr FairScheduler::FinishAndPick(WorkInfo& finished) {
    Locker guard(_lock);
    Finish(finished);
    return Pick();
}

void FairScheduler::SetThreadBudget(uint32_t budget) {
    Locker guard(_lock);
    _shared->threadBudget = budget;
}

int32_t FairScheduler::GetLevelCount() {
    Locker guard(_lock);
    return _levelCount;
}

int32_t FairScheduler::GetThreadsInUse() {
    Locker guard(_lock);
    return _shared->threadsInUse;
}

void FairScheduler::RunLocked(const std::function<void()>& function) {
    Locker guard(_lock);
    function();
}

// ---- input queue ----

FairInputQueue::FairInputQueue() {
    _mutex.InitSpinning();
    _returned.reserve(256);
    InitCondition(_cond);
}

FairInputQueue::~FairInputQueue() {
    pthread_cond_destroy(&_cond);
    _mutex.Destroy();
}

void FairInputQueue::Push(WorkItemPtr item) {
    Locker guard(_mutex);
    _new.push_back(std::move(item));
    _hasItems.store(true, std::memory_order_release);
    if (_waiting) Signal(_cond);
}

bool FairInputQueue::TryReturn(WorkItemPtr& item) {
    Locker guard(_mutex);
    if (_waiting) {
        if (++_directCompletions < DirectCompletionLimit) return false;
        _returned.push_back(std::move(item));
        _hasItems.store(true, std::memory_order_release);
        Signal(_cond);
        return true;
    }
    _returned.push_back(std::move(item));
    _hasItems.store(true, std::memory_order_release);
    return true;
}

bool FairInputQueue::WaitAndTake(std::deque<WorkItemPtr>& arrived,
                                 std::vector<WorkItemPtr>& returned) {
    // No spin here: an idle fair thread lets enqueuing threads schedule their
    // items and workers finish theirs, so waking it is rare.
    Locker guard(_mutex);
    while (_new.empty() && _returned.empty()) {
        if (!_running) return false;
        _waiting = true;
        try {
            Wait(_mutex, _cond);
        } catch (...) {
            _waiting = false;
            throw;
        }
        _waiting = false;
    }
    if (!_running) return false;
    arrived.swap(_new);
    returned.swap(_returned);
    _hasItems.store(false, std::memory_order_relaxed);
    _directCompletions = 0;
    _batchOpen = true;
    return true;
}

void FairInputQueue::EndBatch() {
    Locker guard(_mutex);
    _batchOpen = false;
}

bool FairInputQueue::MayScheduleDirectly() {
    Locker guard(_mutex);
    return _running && !_batchOpen && _new.empty() && _returned.empty();
}

void FairInputQueue::Stop() {
    Locker guard(_mutex);
    _running = false;
    Broadcast(_cond);
}

size_t FairInputQueue::GetSize() {
    Locker guard(_mutex);
    return _new.size() + _returned.size();
}

void FairInputQueue::Drain(std::deque<WorkItemPtr>& arrived, std::vector<WorkItemPtr>& returned) {
    Locker guard(_mutex);
    for (auto& item : _new) arrived.push_back(std::move(item));
    for (auto& item : _returned) returned.push_back(std::move(item));
    _new.clear();
    _returned.clear();
}

// ---- worker set ----

WorkerSet::WorkerSet(Service::Logger* logger, std::function<void()> spawn)
    : _logger(logger ? logger : Service::GetDefaultLogger()), _spawn(std::move(spawn)) {
    _main.InitSpinning();
    InitCondition(_cond);
}

WorkerSet::~WorkerSet() {
    pthread_cond_destroy(&_cond);
    _main.Destroy();
    _waiter.Destroy();
}

bool WorkerSet::ShouldGrow(uint32_t allocated, int32_t idle, uint32_t maximum) {
    int64_t busy = static_cast<int64_t>(allocated) - idle;
    return allocated < maximum && busy > (allocated >> 1) + (allocated >> 2) + (allocated >> 3);
}

bool WorkerSet::DecideGrowth() {
    ++_growthChecks;
    if (!ShouldGrow(_allocated, _idle.load(), _maximum)) return false;
    ++_allocated;
    ++_idle;
    return true;
}

bool WorkerSet::Register() {
    Locker guard(_main);
    if (!_running || _allocated >= _maximum) return false;
    ++_allocated;
    int32_t idle = ++_idle;
    QUILLET_LOG(_logger.GetPtr(), Level::Info,
                "Registered foreign worker - allocated: %1, idle: %2", _allocated, idle);
    return true;
}

void WorkerSet::Unregister() {
    Locker guard(_main);
    --_allocated;
    --_idle;
}

void WorkerSet::SetMaximum(uint32_t maximum) {
    Locker guard(_main);
    if (maximum < _maximum) {
        throw InvalidArgumentException(FormatString(
            "Thread pool shrinking not supported: requested max threads %1; current: %2",
            maximum, _maximum));
    }
    _maximum = maximum;
}

void WorkerSet::WorkerStarted() { --_idle; }

bool WorkerSet::GetWork(WorkItemPtr& slot) {
    bool grow;
    uint32_t allocated;
    if (slot) {
        Locker guard(_main);
        if (!_running) return false;
        grow = DecideGrowth();
        allocated = _allocated;
    } else {
        ++_idle;
        Locker waiter(_waiter);
        if (!_hasReady.load(std::memory_order_acquire) && _spinMisses < kSpinMissLimit) {
            if (SpinBriefly([this] { return _hasReady.load(std::memory_order_acquire); })) {
                _spinMisses = 0;
            } else {
                ++_spinMisses;
            }
        }
        Locker guard(_main);
        while (_ready.empty()) {
            if (!_running) {
                --_idle;
                return false;
            }
            _waiting = true;
            const int64_t asleep = GetMonotonicTimeUs();
            Wait(_main, _cond);
            _waiting = false;
            if (GetMonotonicTimeUs() - asleep <= kSpinUs) _spinMisses = 0;
        }
        slot = std::move(_ready.front());
        _ready.pop_front();
        _hasReady.store(!_ready.empty(), std::memory_order_relaxed);
        --_idle;
        grow = DecideGrowth();
        allocated = _allocated;
    }
    if (grow) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info,
                    "Spawning additional worker - allocated: %1, idle: %2", allocated,
                    _idle.load());
        _spawn();
    }
    return true;
}

void WorkerSet::HandOut(std::deque<WorkItemPtr>& ready) {
    if (ready.empty()) return;
    Locker guard(_main);
    if (_ready.empty()) {
        _ready.swap(ready);
    } else {
        for (auto& item : ready) _ready.push_back(std::move(item));
        ready.clear();
    }
    _hasReady.store(true, std::memory_order_release);
    if (_waiting) Signal(_cond);
}

void WorkerSet::Stop() {
    Locker guard(_main);
    _running = false;
    Broadcast(_cond);
}

WorkerSet::Snapshot WorkerSet::GetSnapshot() {
    Locker guard(_main);
    return Snapshot{_idle.load(), _ready.size(), _allocated, _growthChecks};
}

}  // namespace Quillet::System
