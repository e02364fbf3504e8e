/*
 * Runs queued functions on worker threads, with a scheduler choosing the order. A pushed item is
 * scheduled on the pushing thread while the fair thread is idle, and otherwise goes through the
 * input queue to the fair thread. Either way it reaches the worker set, a worker loop runs it, and
 * its end is reported so that the scheduler can pick more. Other threads run the io_context or
 * poll descriptors and enqueue callbacks. Started threads hold a reference to the pool, so
 * Shutdown must end their loops before the pool can be destroyed. Init must follow construction
 * before the pool is used.
 */
#include "quillet/system/ThreadPoolFair.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "lib/ssl/sslLib.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Thread.h"
#include "quillet/system/Trazo.h"
#include "quillet/system/WorkBinder.h"

namespace {
// The support library's stop for a call that this queue does not offer.
[[noreturn]] void NotImplementedAt(int line) {
    Panic("NOT_IMPLEMENTED %s:%d\n", Quillet::System::ModulePath(__FILE__).c_str(), line);
}
}  // namespace

namespace Quillet::System {

namespace Level = Service::Level;

namespace {

// Stands in for a configured size of 0; other sizes are clamped to the range from 32 to 2048.
constexpr int64_t kDefaultStackSizeKb = 256;
constexpr int64_t kMinStackSizeKb = 32;
constexpr int64_t kMaxStackSizeKb = 2048;
constexpr int32_t kMaxPriority = 25;

// CreateQueueInt looks these names up in the queue table when a queue names no completion queue.
// Once RemoveQueue has taken one of them out, creating a queue that would fall back on it throws.
const char* const kIOCompletionQueueName = "quilletDefaultIOCompletionQueue";
const char* const kIOQueueName = "quilletDefaultIOQueue";
const char* const kLongTaskQueueName = "quilletDefaultLongTaskQueue";

// The queue of the item the calling thread runs.
thread_local WorkQueue* t_currentQueue = nullptr;
// The pool that started the calling thread, if any.
thread_local const ThreadPool* t_startedBy = nullptr;

// The worker count for a number of items callers want to run at once: the
// reserves the levels hold back, and two more.
int32_t WorkersFor(int32_t tasks, int64_t ratio) {
    // With the default ratio 9, 10 tasks give 10 + 10 / 10 + 2 = 13 workers, and 2 tasks give 2 +
    // 0 + 2 = 4. The ratio is 64 bits wide, so the sum cannot overflow before the clamp brings it
    // back into 32 bits.
    int64_t workers = tasks + tasks / (ratio + 1) + 2;
    return static_cast<int32_t>(std::clamp<int64_t>(workers, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Runs a work item's function; an exception that escapes it is logged and
// the calling loop goes on with the next item.
void RunGuarded(Service::Logger* logger, const std::function<void()>& function) {
    try {
        function();
    } catch (abi::__forced_unwind&) {
        // A forced unwind is how the C library ends a cancelled or exiting thread. It has to leave
        // every handler again: swallowing it would abort the process, and the catch-all below
        // would do just that.
        throw;
    } catch (const Throwable& e) {
        QUILLET_LOG(logger, Level::Panic, "Worker: Unhandled exception: %1", e);
        e.LogException();
    } catch (const std::exception& e) {
        QUILLET_LOG(logger, Level::Panic, "Worker: Unhandled exception:\n%1, %2", e.what(),
                    TypeName(typeid(e)));
    } catch (...) {
        QUILLET_LOG(logger, Level::Panic, "Worker: Unhandled exception of unknown type");
    }
}

void ClearTlsErrors() {
    // OpenSSL keeps its error queue per thread. An error left behind by one item would otherwise
    // show up in the next item's TLS calls on the same worker. Without a bound function there is
    // nothing to call.
    if (SslLib::ERR_clear_error.IsBound()) SslLib::ERR_clear_error();
}

}  // namespace

// Threads the pool started and that have not yet left; kept apart from the
// pool so that a leaving thread may drop the last reference to the pool.
class ThreadPoolFair::LiveThreads final : public WaitableObjectImpl {
public:
    // Guarded by this object's own lock. StartThread raises it before the thread exists, and the
    // leaving thread lowers it as its last step.
    int32_t count = 0;
};

// Lets one thread of the caller's choice, the one inside RunMainThreadQueue, execute functions
// through a private io_context. Items do not pass the fair scheduler, so queue priorities and
// worker limits play no part here. Posted functions wait in the context until that thread runs it.
class ThreadPoolFair::MainThreadQueue final : public WorkQueue, public ObjectImpl {
public:
    MainThreadQueue(ThreadPoolFair* pool, WorkQueue* ioQueue, Service::Logger* logger)
        : _context(1),
          _work(boost::asio::make_work_guard(_context)),
          _ioQueue(ioQueue),
          _pool(pool),
          _logger(logger) {}

    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    std::string GetName() const override { return "mainThreadQueue"; }
    void Enqueue(std::function<void()> function) override {
        // The handler marks this queue as current while the function runs, so that GetCurrentQueue
        // answers it, and then puts the former value back. RunGuarded keeps ordinary exceptions
        // from leaving the context's run call.
        boost::asio::post(_context, [this, function = std::move(function)] {
            WorkQueue* previous = t_currentQueue;
            t_currentQueue = this;
            RunGuarded(_logger.GetPtr(), function);
            t_currentQueue = previous;
        });
    }
    void ScheduleTimer(TimerFunction, int64_t, Ref<ScheduledItem>&) override {
        NotImplementedAt(__LINE__);
    }
    Ref<WorkQueue> GetCompletionQueue() override { return _ioQueue; }
    void Push(WorkItemPtr) override { NotImplementedAt(__LINE__); }
    WorkItemPtr CreateWorkItem() override { NotImplementedAt(__LINE__); }

    // The work guard keeps run() waiting when no handler is left. Should it return without a stop,
    // the context must be restarted, because a stopped context returns from run() at once. If Stop
    // comes in between the inner check and restart(), the loop condition still sees the flag and
    // ends the loop.
    void Run() {
        while (!_stop.load()) {
            _context.run();
            if (!_stop.load()) _context.restart();
        }
    }
    void Stop() {
        // The flag goes first: a thread that comes out of run() because of the stop below must
        // find it set, or it would restart the context and wait again.
        _stop.store(true);
        _work.reset();
        _context.stop();
    }

private:
    boost::asio::io_context _context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
    std::atomic<bool> _stop{false};
    Ref<WorkQueue> _ioQueue;
    // Not counted: the pool holds this queue.
    ThreadPoolFair* _pool;
    Ref<Service::Logger> _logger;
};

// One registration for a single event on a descriptor. The poll thread and the cancelling caller
// both hold it, and the exchange on fired settles which of them acts. The callback is moved out by
// the poll thread only after it has won that exchange.
class ThreadPoolFair::PollableItem final : public ObjectImpl {
public:
    PollableItem(int descriptor, int32_t kind, WorkQueue* queue, std::function<void()> callback)
        : descriptor(descriptor), kind(kind), queue(queue), callback(std::move(callback)) {}

    int descriptor;
    int32_t kind;
    // Counted, so the queue stays alive until the registration is dropped, even if it is removed
    // from the pool meanwhile.
    Ref<WorkQueue> queue;
    std::function<void()> callback;
    // Whoever sets it first (firing or cancelling) owns the outcome.
    std::atomic<int32_t> fired{0};
};

// The state shared by one poll thread and those who register or cancel descriptors with it. The
// pipe gets the thread out of a poll that has no time-out. References are held by the pool, the
// thread and the cancel functions, and the pipe is closed when the last of them goes.
class ThreadPoolFair::PollContainer final : public ObjectImpl {
public:
    explicit PollContainer(ThreadControl& control) {
        control.CreateWakeupPipe(readDescriptor, writeDescriptor);
        GetSystemFactory()->CreateMutex(lock);
        GetSystemFactory()->CreateCondition(condition);
    }
    ~PollContainer() override {
        ::close(readDescriptor);
        ::close(writeDescriptor);
    }

    std::vector<Ref<PollableItem>> items;  // under lock
    int readDescriptor = -1;
    int writeDescriptor = -1;
    Ref<LockableObject> lock;
    Ref<Condition> condition;
    // Registrations that have neither fired nor been cancelled. It can be lower than the size of
    // items, since finished entries stay there until the next pass removes them.
    std::atomic<int32_t> registered{0};
    std::atomic<bool> stop{false};
    // Counts returned polls. A cancelling caller waits for a change of this number to know that
    // the poll which may have covered its descriptor is over.
    uint64_t passes = 0;  // under lock
};

// ---- construction ----

ThreadPoolFair::ThreadPoolFair(const Service::SettingSource* config, ThreadControl* threadControl)
    : _ioThreadCount([config] {
          int32_t count = 2;
          if (config) config->GetInt("ioThreads", count);
          return count;
      }()),
      // Hint 1: the I/O threads' handlers only hand completions on or tick,
      // so the thread that has the reactor's events runs them itself instead
      // of waking another I/O thread for each one. The context stays locked:
      // a post from another thread still wakes an idle I/O thread.
      _io(1),
      _threadControl(threadControl),
      _live(new LiveThreads()) {
    // Without this guard the context would run out of work and the I/O threads' run() would return
    // while the pool is merely idle. Shutdown releases it.
    _ioWork.emplace(boost::asio::make_work_guard(_io));
    Service::CreateLogger(_logger, "ThreadPool");
    Service::Logger* logger = _logger.GetPtr();
    _input = new FairInputQueue();
    // FairLoop swaps this vector with one of equal reserve, so workers that park finished items
    // rarely have to allocate while they hold the lock.
    _finished.reserve(256);
    _workBinder = std::make_unique<ThreadPoolFairWorkBinder>();
    if (config) _threadControl->Configure(*config);

    // R + 1 and R + 2 divide below: a negative ratio is refused.
    int32_t ratio = 9;
    if (config) config->GetInt("reservationRatio", ratio);
    if (ratio < 0) {
        QUILLET_LOG(logger, Level::Error, "Invalid reservationRatio %1", ratio);
        throw InvalidArgumentException("Invalid reservationRatio " + std::to_string(ratio));
    }
    _reservationRatio = static_cast<uint32_t>(ratio);
    int64_t r = ratio;
    _limits = ThreadLimits{2, 10, _ioThreadCount, _ioThreadCount};
    int32_t value = 0;
    // A worker count may be configured directly, and the task limit is then worked back from it.
    // With ratio 9, maxThreads 13 gives (13 - 2) * 10 / 11 = 10 tasks. The division truncates, so
    // minThreads 4 gives a TaskMin of 20 / 11 = 1, while the worker count stays at the configured
    // 4.
    if (config && config->GetInt("minThreads", value)) {
        _minWorkers = value;
        _limits.TaskMin = static_cast<int32_t>((static_cast<int64_t>(value) - 2) * (r + 1) / (r + 2));
    } else {
        // The other way round, the task limit is the input and the worker count follows from it.
        // Without a configuration the defaults of 2 and 10 tasks become 4 and 13 workers.
        if (config) config->GetInt("TaskMin", _limits.TaskMin);
        _minWorkers = WorkersFor(_limits.TaskMin, r);
    }
    if (config && config->GetInt("maxThreads", value)) {
        _maxWorkers = value;
        _limits.TaskMax = static_cast<int32_t>((static_cast<int64_t>(value) - 2) * (r + 1) / (r + 2));
    } else {
        if (config) config->GetInt("TaskMax", _limits.TaskMax);
        _maxWorkers = WorkersFor(_limits.TaskMax, r);
    }
    // Such a pair is only reported; both values are kept as they are.
    if (_minWorkers > _maxWorkers) {
        QUILLET_LOG(logger, Level::Warning, "Initial min threads (%1) is greater than max threads (%2)",
                    _minWorkers, _maxWorkers);
    }
    _scheduler = new FairScheduler(_reservationRatio, logger);

    if (config) config->GetString("threadNamePrefix", _threadNamePrefix);
    if (config) config->GetInt64("ThreadStackSizeKb", _stackSizeKb);
    // Zero is replaced before the range checks and so brings no warning. A negative size counts as
    // too small and becomes 32.
    if (_stackSizeKb == 0) _stackSizeKb = kDefaultStackSizeKb;
    if (_stackSizeKb > kMaxStackSizeKb) {
        QUILLET_LOG(logger, Level::Warning,
                    "Stack size value %1 bigger than maxStackSize %2, Set to max", _stackSizeKb,
                    kMaxStackSizeKb);
        _stackSizeKb = kMaxStackSizeKb;
    } else if (_stackSizeKb < kMinStackSizeKb) {
        QUILLET_LOG(logger, Level::Warning,
                    "Stack size value %1 smallerr than minStackSize %2, Set to min", _stackSizeKb,
                    kMinStackSizeKb);
        _stackSizeKb = kMinStackSizeKb;
    }
    if (config) config->GetBool("catchWorkItemExceptions", _catchWorkItemExceptions);
    QUILLET_LOG(logger, Level::Info, "Catch work item exceptions %1.",
                _catchWorkItemExceptions ? "enabled" : "disabled");
    if (config) config->GetBool("initSingleThreaded", _initSingleThreaded);
    _unrestricted = std::make_shared<UnrestrictedStrategy>();
    _serial = std::make_shared<SerialStrategy>();
}

ThreadPoolFair::~ThreadPoolFair() {
    // Waiting items hold their queues; dropping them lets the queues go.
    std::deque<WorkItemPtr> arrived;
    std::vector<WorkItemPtr> returned;
    // Both directions of the input queue are emptied: items that were never scheduled and items
    // that workers gave back. None of their functions is run here.
    _input->Drain(arrived, returned);
    arrived.clear();
    returned.clear();
    for (auto& entry : _queues) {
        if (auto* queue = dynamic_cast<WorkQueueImpl*>(entry.second.GetPtr())) queue->DropPending();
    }
    _finished.clear();
    _finishedMutex.Destroy();
}

// Kept apart from the constructor because starting a thread takes a counted reference to the pool.
// The creator must already hold one, or dropping a temporary reference could destroy the pool
// during its own set-up.
void ThreadPoolFair::Init() {
    _workers = std::make_unique<WorkerSet>(_logger.GetPtr(), [this] { SpawnWorker(); });
    uint32_t maximum = static_cast<uint32_t>(std::max(_maxWorkers, 0));
    // The worker set and the scheduler get the same maximum, here and in SetThreadLimits, and get
    // it before a worker is registered.
    _workers->SetMaximum(maximum);
    _scheduler->SetThreadBudget(maximum);

    struct DefaultQueue {
        const char* name;
        int32_t priority;
        const char* completion;
        Ref<WorkQueue>* slot;
    } defaults[] = {
        {kIOCompletionQueueName, 4, kIOCompletionQueueName, &_ioCompletionQueue},
        {kIOQueueName, 8, kIOCompletionQueueName, &_ioQueue},
        {kLongTaskQueueName, 16, kIOQueueName, &_longTaskQueue},
    };
    // The order of the table matters: CreateQueue looks the completion queue up by name, so it
    // must exist before a queue refers to it. The first entry names itself and therefore needs no
    // lookup.
    for (const auto& d : defaults) {
        WorkQueueSpec spec;
        spec.name = d.name;
        spec.priority = d.priority;
        spec.completionQueueName = d.completion;
        spec.itemWeight = 1;
        CreateQueue(spec, *d.slot);
    }
    if (!_initSingleThreaded) {
        // SpawnInitialThreads tests and clears its flag under the pool's lock. With
        // initSingleThreaded set, this step is left to the first PushItem.
        Locker guard(*this);
        SpawnInitialThreads(std::max(_minWorkers, 1));
    }
    // Made after the default queues because its completions go to the I/O queue.
    _mainThreadQueue = new MainThreadQueue(this, _ioQueue.GetPtr(), _logger.GetPtr());
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Thread pool launched");
}

void CreateThreadPoolFair(const Service::SettingSource* config, Ref<ThreadPool>& out) {
    Ref<ThreadControl> control;
    CreateThreadControl(control);
    // The reference is taken before Init runs and keeps the pool alive if a started thread ends
    // early. When Init throws, out is left untouched.
    Ref<ThreadPoolFair> pool(new ThreadPoolFair(config, control.GetPtr()));
    pool->Init();
    out = pool.GetPtr();
}

void RegisterThreadPoolFair() { GetSystemFactoryCreators().threadPool = &CreateThreadPoolFair; }

// ---- threads ----

void ThreadPoolFair::SpawnInitialThreads(int32_t workers) {
    // The caller holds the pool's lock. Several pushing threads can see the flag set before they
    // get the lock; the first one starts the threads and the others return here.
    if (!_threadsNotYetSpawned.load()) return;
    for (int32_t i = 0; i < workers; ++i) {
        // Registration comes before the thread. The worker set may refuse it, and then fewer
        // threads start than were asked for.
        if (_workers->Register()) StartWorkerThread();
    }
    for (int32_t i = 0; i < _ioThreadCount; ++i) StartIOThread();
    StartTheFairWorkThread();
    // Cleared last, since PushItem reads the flag without the lock and goes straight on to
    // schedule its item once it is false.
    _threadsNotYetSpawned.store(false);
    QUILLET_LOG(_logger.GetPtr(), Level::Info,
                "Thread pool fair initial threads spawned. IO: %1, Min workers: %2, Max workers: "
                "%3, Reservation ratio: %4",
                _ioThreadCount, _minWorkers, _maxWorkers, _reservationRatio);
}

// Common start of the pool's threads. The new thread owns a reference to the pool for as long as
// its body runs, and the live count lets WaitForThreads follow it to its end. A failed start is
// logged and thrown on to the caller.
void ThreadPoolFair::StartThread(std::function<void()> body, Ref<Thread>* out) {
    Ref<ThreadPoolFair> self(this);
    Ref<LiveThreads> live = _live;
    {
        // Counted before the thread is created, so WaitForThreads cannot miss one that is just
        // starting.
        Locker guard(*live);
        ++live->count;
    }
    auto run = [self, live, body = std::move(body)]() mutable {
        t_startedBy = self.GetPtr();
        try {
            body();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QUILLET_LOG(self->_logger.GetPtr(), Level::Panic, "Thread loop failed: %1", e);
        }
        // The body and the pool reference go before the count falls, so a waiter that sees zero
        // knows that these threads no longer hold the pool through them. Dropping self may destroy
        // the pool on this very thread; from here on only live is used, which has its own
        // reference.
        body = nullptr;
        self = nullptr;
        t_startedBy = nullptr;
        Locker guard(*live);
        --live->count;
        live->NotifyAll();
    };
    Ref<Thread> thread;
    try {
        _threadControl->CreateThread(std::move(run), _stackSizeKb, thread);
    } catch (const std::exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Failed to create new thread. %1", e);
        Locker guard(*live);
        // The thread never ran, so nobody else will take this count back.
        --live->count;
        throw;
    }
    if (out) *out = thread;
}

void ThreadPoolFair::StartWorkerThread() {
    StartThread([this] { WorkerLoop(); }, nullptr);
}

void ThreadPoolFair::StartIOThread() {
    StartThread([this] { IOLoop(); }, nullptr);
}

void ThreadPoolFair::StartTheFairWorkThread() {
    StartThread([this] { FairLoop(); }, nullptr);
}

// Expects a worker that is already registered. A failed start ends here instead of reaching the
// caller, which may be the worker set itself asking for another thread.
void ThreadPoolFair::SpawnWorker() {
    try {
        StartWorkerThread();
    } catch (const std::exception&) {
        // Logged by StartThread; the accounting of the worker is undone so
        // the set may try again later.
        _workers->Unregister();
    }
}

// Membership is kept in a per-thread record with a depth. The first call takes a pool reference
// and runs the hooks in state 1; state 3 marks a full member, which GetCurrentQueue requires. A
// worker loop entered on an enlisted thread raises the depth from 1 to 2, and its delist brings it
// back to 1 without running hooks.
void ThreadPoolFair::EnlistThread() {
    ThreadPoolRecord& record = GetThreadPoolRecord();
    if (record.enlistDepth == 0) {
        IncRef();
        record.pool = this;
        record.state = 1;
        record.enlistDepth = 1;
        _threadControl->OnThreadEnlisted();
        RunThreadEnlistHooks();
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Thread enlisted");
    } else {
        ++record.enlistDepth;
    }
    record.state = 3;
}

// Undoes one EnlistThread; on a thread that is not enlisted it does nothing. At the last level the
// hooks run in state 2, while the pool is still recorded and referenced.
void ThreadPoolFair::DelistThread() {
    ThreadPoolRecord& record = GetThreadPoolRecord();
    if (record.enlistDepth == 0) return;
    if (record.enlistDepth < 2) {
        record.state = 2;
        RunThreadDelistHooks();
        _threadControl->OnThreadDelisted();
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Thread delisted");
    }
    if (--record.enlistDepth == 0) {
        // The record is cleared before the reference is dropped, so it never points to a destroyed
        // pool. Nothing after DecRef may touch a member of this object.
        ThreadPool* pool = record.pool;
        record.pool = nullptr;
        record.mainThread = 0;
        record.state = 0;
        if (pool) pool->DecRef();  // may be the last reference to this pool
    }
}

void ThreadPoolFair::IOLoop() {
    EnlistThread();
    ScopeGuard delist([this] { DelistThread(); });
    ++_runningIOThreads;
    // Guards run in reverse order: the counter is lowered while the enlistment still keeps the
    // pool alive. WorkerLoop relies on the same order.
    ScopeGuard count([this] { --_runningIOThreads; });
    _threadControl->SetThreadName(_threadNamePrefix + "IO");
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Entering IO thread loop");
    while (!IsShutdownInitiated()) {
        try {
            _io.run();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            // A handler that throws leaves the context usable; run it again.
            QUILLET_LOG(_logger.GetPtr(), Level::Panic, "IO thread: Unhandled exception: %1", e);
        }
    }
}

// Serves started workers as well as callers of RunAsWorker. The caller must have registered the
// worker with the set. The loop ends when GetWork answers false.
void ThreadPoolFair::WorkerLoop() {
    EnlistThread();
    ScopeGuard delist([this] { DelistThread(); });
    ++_runningWorkers;
    ScopeGuard count([this] { --_runningWorkers; });
    _threadControl->SetThreadName(_threadNamePrefix + "worker");
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Entering worker thread loop");
    _workers->WorkerStarted();
    WorkItemPtr item;
    while (_workers->GetWork(item)) {
        RunWorkItem(*item);
        WorkItemPtr next;
        HandBack(item, next);
        // next is empty when the fair thread took the finished item. Otherwise it may hold an item
        // that the scheduler picked for this worker, which is carried into the following GetWork
        // call.
        item = std::move(next);
    }
}

void ThreadPoolFair::RunWorkItem(WorkInfo& item) {
    ClearTlsErrors();
    // The plain pointer is good until the end of this method because the item keeps its queue
    // referenced.
    WorkQueueImpl* queue = item.queue.GetPtr();
    t_currentQueue = queue;
    // The item runs once: its operation id moves into the thread's context.
    std::string previousOpid = Service::SetThreadLogContext("opid", std::move(item.opid));
    opentracing::Span* previousSpan = nullptr;
    // The item's span becomes the thread's current one, so spans opened by the function can attach
    // to it. The earlier span is put back before this one is tagged and finished.
    if (item.span) previousSpan = Trazo::SwapCurrentSpan(item.span.get());

    if (_catchWorkItemExceptions) {
        // Moved into a local, the function and what it captured are destroyed at the end of this
        // block, before the item is handed back. The other branch reaches the same by clearing the
        // member.
        std::function<void()> function = std::move(item.function);
        RunGuarded(_logger.GetPtr(), function);
    } else {
        RunGuarded(_logger.GetPtr(), item.function);
        // What the function holds goes with its run: a finished item can
        // outlive the pool's loop, and a reference to the pool would keep it.
        item.function = nullptr;
    }

    if (item.span) {
        Trazo::SetCurrentSpan(previousSpan);
        item.span->SetTag("queue.id", queue->GetName());
        item.span->SetTag("queue.priority", queue->GetPriority());
        item.span->SetTag("queue.type", std::string(queue->GetStrategy().GetName()));
        item.span->Finish();
    }
    // The former operation id returns to the thread, so log lines written between items do not
    // carry the id of the finished one.
    Service::SetThreadLogContext("opid", std::move(previousOpid));
    t_currentQueue = nullptr;
}

// Reports a finished item in one of two ways. While the fair thread is awake it takes the item
// along with its next batch and next stays empty; otherwise this worker does the scheduler's step
// itself.
void ThreadPoolFair::HandBack(WorkItemPtr& item, WorkItemPtr& next) {
    if (_input->TryReturn(item)) return;
    // The fair thread sleeps: finish the item here and take the next one
    // directly; the fair thread destroys the finished item later.
    next = _scheduler->FinishAndPick(*item);
    // The item is parked only after the scheduler has finished with it: as soon as it is in the
    // vector, the fair thread may destroy it.
    Locker guard(_finishedMutex);
    _finished.push_back(std::move(item));
}

void ThreadPoolFair::FairLoop() {
    EnlistThread();
    ScopeGuard delist([this] { DelistThread(); });
    _threadControl->SetThreadName(_threadNamePrefix + "fair");
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Entering fair thread loop");
    std::deque<WorkItemPtr> arrived;
    std::deque<WorkItemPtr> ready;
    std::vector<WorkItemPtr> returned;
    std::vector<WorkItemPtr> finished;
    finished.reserve(256);
    // Returned items go into the scheduler together with the new arrivals, so capacity freed by
    // finished work counts in the same batch. The batch is closed once its ready items have been
    // handed out.
    while (_input->WaitAndTake(arrived, returned)) {
        _scheduler->ProcessBatch(returned, arrived, ready);
        _workers->HandOut(ready);
        _input->EndBatch();
        returned.clear();
        {
            Locker guard(_finishedMutex);
            // Only the swap happens under the lock. Destroying the items can release queues and
            // other objects, and workers in HandBack should not wait for that.
            finished.swap(_finished);
        }
        finished.clear();
    }
}

bool ThreadPoolFair::RunAsWorker() {
    // Blocks for the life of the pool when the worker is accepted, hence false afterwards. When
    // the set refuses, the answer tells the caller whether it is worth asking again.
    if (_workers->Register()) {
        WorkerLoop();
        return false;
    }
    return !IsShutdownInitiated();
}

void ThreadPoolFair::RunMainThreadQueue() {
    EnlistThread();
    ScopeGuard delist([this] { DelistThread(); });
    _mainThreadQueue->Run();
}

void ThreadPoolFair::CreateDedicatedThread(std::function<void()> function,
                                           const std::string& name, Ref<Thread>& out) {
    StartThread(
        [this, function = std::move(function), name] {
            // Enlisting makes the thread a pool member, so the function may call GetCurrentQueue,
            // which answers the long-task queue here. The thread is not registered as a worker and
            // takes no queued items.
            EnlistThread();
            ScopeGuard delist([this] { DelistThread(); });
            _threadControl->SetThreadName(name);
            RunGuarded(_logger.GetPtr(), function);
        },
        &out);
}

void ThreadPoolFair::Shutdown() {
    _threadControl->OnPoolShutdown();
    // The flag is set before the contexts are stopped. The I/O loop tests it after run() returns,
    // and with the flag still clear it would call run() on a stopped context again and again.
    if (_shutdownInitiated.exchange(true)) return;  // stopped once
    _ioWork.reset();
    _io.stop();
    _input->Stop();
    if (_workers) _workers->Stop();
    std::vector<Ref<PollContainer>> containers;
    {
        Locker guard(*this);
        // SchedulePollableImpl tests the shutdown flag under the same lock. A container added by a
        // call that still saw it clear is therefore in this copy, and later calls add none.
        containers = _pollContainers;
    }
    for (auto& container : containers) {
        container->stop.store(true);
        _threadControl->SignalWakeupPipe(container->writeDescriptor);
    }
    if (_mainThreadQueue) _mainThreadQueue->Stop();
}

bool ThreadPoolFair::WaitForThreads(int64_t timeoutUs) {
    // A pool thread that waits does not wait for itself.
    int32_t self = t_startedBy == this ? 1 : 0;
    int64_t deadline = GetMonotonicTimeUs() + std::max<int64_t>(timeoutUs, 0);
    Locker guard(*_live);
    while (_live->count > self) {
        // Worked out anew after each wake-up, because one leaving thread wakes the waiter while
        // others remain. With a time-out of 500000 and a wake-up after 200000, the next wait lasts
        // at most 300000. A time-out of zero or less only checks.
        int64_t remaining = deadline - GetMonotonicTimeUs();
        if (remaining <= 0) return false;
        _live->TimedWait(remaining);
    }
    return true;
}

// ---- queues ----

WorkQueue* ThreadPoolFair::GetMainThreadQueue() { return _mainThreadQueue.GetPtr(); }

void ThreadPoolFair::GetQueue(const std::string& name, Ref<WorkQueue>& out) {
    Locker guard(*this);
    auto it = _queues.find(name);
    out = it == _queues.end() ? nullptr : it->second.GetPtr();
}

WorkQueue* ThreadPoolFair::GetCurrentQueue() {
    ThreadPoolRecord& record = GetThreadPoolRecord();
    // Membership must be complete and in this pool: a thread enlisted in another pool is refused,
    // and so is one whose enlist or delist hooks are still running.
    if (record.state != 3 || record.pool != this) throw WrongThreadException();
    return t_currentQueue ? t_currentQueue : _longTaskQueue.GetPtr();
}

void ThreadPoolFair::CreateQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) {
    CreateQueueInt(spec, spec.strategy ? spec.strategy : _unrestricted, out);
}

void ThreadPoolFair::CreateSerialQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) {
    // A strategy given in the spec is not used here; the serial one takes its place.
    CreateQueueInt(spec, _serial, out);
}

void ThreadPoolFair::CreateQueueInt(const WorkQueueSpec& spec,
                                    std::shared_ptr<ExecutionStrategy> strategy,
                                    Ref<WorkQueue>& out) {
    Locker guard(*this);
    // The checks and the search for the completion queue come before the scheduler's level is
    // fetched and the table changed, so a refused call adds no queue. The lock is held throughout,
    // so two callers cannot both create the same name.
    if (spec.name.empty() || spec.priority < 0 || spec.priority > kMaxPriority ||
        spec.itemWeight < 1) {
        throw InvalidArgumentException();
    }
    if (_queues.count(spec.name)) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "Queue creation failed. Queue[%1] already exists.", spec.name);
        throw AlreadyExistsException("Queue : " + spec.name);
    }
    Ref<WorkQueue> completion;
    const std::string& completionName = spec.completionQueueName;
    if (completionName == spec.name) {
        // its own completion queue
    } else if (completionName.empty()) {
        // Without a named completion queue the priority decides: 4 to 8 use the I/O completion
        // queue, 9 to 16 the I/O queue, and 17 to 25 the long-task queue. A queue of priority 10
        // thus completes on the I/O queue. Priorities 0 to 3 must name one.
        if (spec.priority < 4) {
            throw InvalidArgumentException(
                "Completion queue not specified for high priority queue.");
        }
        const char* byPriority = spec.priority <= 8    ? kIOCompletionQueueName
                                 : spec.priority <= 16 ? kIOQueueName
                                                       : kLongTaskQueueName;
        auto it = _queues.find(byPriority);
        if (it == _queues.end()) throw InvalidArgumentException("Completion queue does not exist");
        completion = it->second;
    } else {
        auto it = _queues.find(completionName);
        if (it == _queues.end()) throw InvalidArgumentException("Completion queue does not exist");
        completion = it->second;
    }
    Ref<PriorityInfo> level = _scheduler->GetLevel(spec.priority);
    WorkQueueImpl::Functions functions;
    // The queue reaches the pool through these functions alone. They capture plain pointers, since
    // the pool holds its queues and a counted reference back would keep both alive for good.
    functions.push = [this](WorkItemPtr item) { PushItem(std::move(item)); };
    functions.timerFactory = [this] { return Ref<ScheduledTimer>(new ScheduledTimer(_io)); };
    FairScheduler* scheduler = _scheduler.GetPtr();
    functions.lockedRun = [scheduler](const std::function<void()>& f) { scheduler->RunLocked(f); };
    Ref<WorkQueue> queue(new WorkQueueImpl(spec.name, spec.itemWeight, std::move(strategy),
                                           completion.GetPtr(), level.GetPtr(), _logger.GetPtr(),
                                           std::move(functions)));
    _queues.emplace(spec.name, queue);
    ++_queueCount;
    out = queue;
}

void ThreadPoolFair::PushItem(WorkItemPtr item) {
    // With initSingleThreaded the threads start at the first pushed item, with one worker to begin
    // with. The unlocked test keeps later pushes off the pool's lock.
    if (_initSingleThreaded && _threadsNotYetSpawned.load()) {
        Locker guard(*this);
        SpawnInitialThreads(1);
    }
    if (_input->MayScheduleDirectly()) {
        // The fair thread is idle: schedule here and save its wake-up, a
        // hand-off that would double the item's wait.
        // Kept per thread: a deque allocates as it is made.
        thread_local std::deque<WorkItemPtr> ready;
        _scheduler->ProcessOne(std::move(item), ready);
        _workers->HandOut(ready);
        return;
    }
    // The fair thread is busy with a batch and will take this item in a later round.
    _input->Push(std::move(item));
}

void ThreadPoolFair::RemoveQueue(const std::string& name, Ref<WorkQueue>& out) {
    Locker guard(*this);
    auto it = _queues.find(name);
    if (it == _queues.end()) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "Queue removal failed. Queue[%1] does not exists.",
                    name);
        out = nullptr;
        return;
    }
    // The caller's reference is taken before the table's is dropped, so the queue survives the
    // removal.
    out = it->second;
    _queues.erase(it);
    --_queueCount;
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Work queue %1 removed.", name);
}

void ThreadPoolFair::Enqueue(std::function<void()> function) {
    _longTaskQueue->Enqueue(std::move(function));
}

void ThreadPoolFair::ScheduleIOCompletion(Exception* exception, int64_t value,
                                          std::function<void(Exception*, int64_t)> function) {
    // A std::function must be copyable, which a unique_ptr capture would prevent. The shared
    // holder deletes the exception with the last copy of the lambda, so the callback may use the
    // pointer during its call but must not keep it.
    std::shared_ptr<Exception> holder(exception);
    _ioQueue->Enqueue([holder, value, function = std::move(function)] {
        function(holder.get(), value);
    });
}

void ThreadPoolFair::ScheduleTimer(TimerFunction function, int64_t delayUs,
                                   Ref<ScheduledItem>& out) {
    _longTaskQueue->ScheduleTimer(std::move(function), delayUs, out);
}

void ThreadPoolFair::ScheduleIOTimer(TimerFunction function, int64_t delayUs,
                                     Ref<ScheduledItem>& out) {
    _ioQueue->ScheduleTimer(std::move(function), delayUs, out);
}

// ---- descriptor polling ----

void ThreadPoolFair::ScheduleReadable(std::function<void()> function, WorkQueue* queue,
                                      int descriptor, Ref<ScheduledItem>& out) {
    // Kinds 0 and 1 both wait for input; only kind 2 waits for output.
    SchedulePollableImpl(0, std::move(function), queue, descriptor, out);
}

void ThreadPoolFair::ScheduleReadableAlt(std::function<void()> function, WorkQueue* queue,
                                         int descriptor, Ref<ScheduledItem>& out) {
    SchedulePollableImpl(1, std::move(function), queue, descriptor, out);
}

void ThreadPoolFair::ScheduleWritable(std::function<void()> function, WorkQueue* queue,
                                      int descriptor, Ref<ScheduledItem>& out) {
    SchedulePollableImpl(2, std::move(function), queue, descriptor, out);
}

// Finds a poll thread with room or starts another. The caller holds the pool's lock, which guards
// the container list.
Ref<ThreadPoolFair::PollContainer> ThreadPoolFair::GetAvailablePollContainer() {
    int32_t limit = _threadControl->GetMaxPollDescriptors();
    for (auto& container : _pollContainers) {
        // The 2 stands for the new descriptor and the wake-up pipe, which takes a slot in each
        // poll. With a limit of 8192, a container holding 8190 registrations accepts one more, and
        // at 8191 it is full.
        if (container->registered.load() + 2 <= limit) return container;
    }
    Ref<PollContainer> container(new PollContainer(*_threadControl));
    _pollContainers.push_back(container);
    PollContainer* raw = container.GetPtr();
    StartThread([this, container] { PollLoop(container.GetPtr()); }, nullptr);
    (void)raw;
    return container;
}

void ThreadPoolFair::SchedulePollableImpl(int32_t kind, std::function<void()> function,
                                          WorkQueue* queue, int descriptor,
                                          Ref<ScheduledItem>& out) {
    Locker guard(*this);
    if (IsShutdownInitiated()) {
        // After shutdown nothing is watched and the function is never called; the item's cancel
        // function simply answers true.
        out = new CancellableItem([] { return true; });
        return;
    }
    Ref<PollContainer> container = GetAvailablePollContainer();
    Ref<PollableItem> item(new PollableItem(descriptor, kind, queue ? queue : GetLongTaskQueue(),
                                            std::move(function)));
    ++container->registered;
    {
        Locker containerGuard(*container->lock);
        container->items.push_back(item);
    }
    // The running poll does not know the new descriptor. The signal ends it, and the next pass
    // builds its set with the item included, which is why the item is added first.
    _threadControl->SignalWakeupPipe(container->writeDescriptor);
    Ref<ThreadControl> control = _threadControl;
    // The captured references keep the container, its pipe and the thread control usable for a
    // cancel that comes late. The answer is true when this call prevented the callback, and false
    // when the item has already fired or been cancelled.
    out = new CancellableItem([container, item, control] {
        int32_t expected = 0;
        if (!item->fired.compare_exchange_strong(expected, 1)) return false;
        --container->registered;
        Locker containerGuard(*container->lock);
        if (!container->stop.load()) {
            // Once the poll thread has gone round, it no longer watches the
            // descriptor, which the caller may then close.
            control->SignalWakeupPipe(container->writeDescriptor);
            // The number is read under the lock that the poll thread needs to raise it, so the
            // pass waited for is one that ends after the signal. The wait gives the lock up
            // meanwhile, and the loop guards against wake-ups for other reasons.
            uint64_t pass = container->passes;
            while (container->passes == pass && !container->stop.load()) {
                container->condition->Wait(*container->lock);
            }
        }
        return true;
    });
}

// Each pass copies the live registrations, polls them without the lock and then claims the ready
// ones. Callbacks are not run here but enqueued on their queue, so a slow callback does not hold
// up other descriptors.
void ThreadPoolFair::PollLoop(PollContainer* container) {
    EnlistThread();
    ScopeGuard delist([this] { DelistThread(); });
    _threadControl->SetThreadName(_threadNamePrefix + "poll");
    std::vector<ThreadControl::PollItem> set;
    std::vector<Ref<PollableItem>> watched;
    std::vector<int32_t> ready;
    for (;;) {
        {
            Locker guard(*container->lock);
            auto& items = container->items;
            // Fired and cancelled entries leave the list here, before the set is built, so a
            // finished descriptor is not polled again.
            items.erase(std::remove_if(items.begin(), items.end(),
                                       [](const Ref<PollableItem>& i) { return i->fired.load(); }),
                        items.end());
            // The copy keeps the items alive and in the order of the poll set while others change
            // the shared list. An index from DoPoll is thus valid for both.
            watched = items;
            set.clear();
            for (auto& item : watched) set.push_back({item->descriptor, item->kind});
            // The pipe comes last. With three items watched it has index 3, which the bounds check
            // below skips, as it belongs to no item.
            set.push_back({container->readDescriptor, 0});
        }
        _threadControl->DoPoll(set, ready);
        {
            Locker guard(*container->lock);
            ++container->passes;
            container->condition->Broadcast();
            if (container->stop.load()) break;
            // An item is in the list before its signal is written, so a signal drained here
            // concerns an item that the next pass will see. A signal written later makes the next
            // poll return at once.
            _threadControl->DrainWakeupPipe(container->readDescriptor);
        }
        for (int32_t index : ready) {
            if (index < 0 || static_cast<size_t>(index) >= watched.size()) continue;
            PollableItem& item = *watched[index];
            int32_t expected = 0;
            // The descriptor may have been cancelled while the poll was running. The loser of this
            // exchange does nothing, so the callback is enqueued at most once and registered falls
            // by one.
            if (item.fired.compare_exchange_strong(expected, 1)) {
                --container->registered;
                item.queue->Enqueue(std::move(item.callback));
            }
        }
    }
}

// ---- limits and statistics ----

void ThreadPoolFair::GetThreadLimits(ThreadLimits& out) {
    Locker guard(*this);
    out = _limits;
}

// Checks the request as a whole before storing anything, so a refused one leaves the old limits in
// force. Only the two maxima are barred from falling; a minimum may go down, and no running worker
// is stopped for it. The I/O limits are stored without starting I/O threads.
void ThreadPoolFair::SetThreadLimits(const ThreadLimits& limits) {
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Thread limits update requested - taskMin: %1, taskMax: %2",
                limits.TaskMin, limits.TaskMax);
    int32_t minWorkers, maxWorkers;
    {
        Locker guard(*this);
        if (limits.TaskMax < _limits.TaskMax) {
            throw InvalidArgumentException(FormatString(
                "Reducing TaskMax from %1 to %2 is not supported.", _limits.TaskMax, limits.TaskMax));
        }
        if (limits.TaskMin > limits.TaskMax) {
            throw InvalidArgumentException(FormatString("TaskMin %1 is greater than TaskMax %2",
                                                        limits.TaskMin, limits.TaskMax));
        }
        if (limits.IoMax < _limits.IoMax) {
            throw InvalidArgumentException(FormatString(
                "Reducing IoMax from %1 to %2 is not supported.", _limits.IoMax, limits.IoMax));
        }
        if (limits.IoMin > limits.IoMax) {
            throw InvalidArgumentException(
                FormatString("IoMin %1 is greater than IoMax %2", limits.IoMin, limits.IoMax));
        }
        _limits = limits;
        // With ratio 9, a TaskMax of 20 gives 20 + 2 + 2 = 24 workers. Worker counts that were
        // configured directly are replaced by the derived ones.
        _minWorkers = WorkersFor(limits.TaskMin, _reservationRatio);
        _maxWorkers = WorkersFor(limits.TaskMax, _reservationRatio);
        uint32_t maximum = static_cast<uint32_t>(std::max(_maxWorkers, 0));
        _workers->SetMaximum(maximum);
        _scheduler->SetThreadBudget(maximum);
        minWorkers = _minWorkers;
        maxWorkers = _maxWorkers;
        // Before the initial threads exist, only the numbers change. Afterwards the gap to the new
        // minimum is filled at once: TaskMin 12 means 12 + 1 + 2 = 15 workers, so with 4 running,
        // 11 registrations are tried, and the worker set may refuse some.
        if (!_threadsNotYetSpawned.load()) {
            for (int64_t n = static_cast<int64_t>(minWorkers) - _runningWorkers.load(); n > 0; --n) {
                if (_workers->Register()) SpawnWorker();
            }
        }
    }
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Thread limits updated - Min workers: %1, Max workers: %2",
                minWorkers, maxWorkers);
}

void ThreadPoolFair::GetStats(PerfCounter::LwStatsBuilder& builder) {
    // The snapshot and the running count are read one after the other, not as a unit, so the busy
    // figure is approximate while workers come and go.
    WorkerSet::Snapshot snapshot = _workers->GetSnapshot();
    int64_t running = _runningWorkers.load();
    int64_t queues;
    {
        Locker guard(*this);
        queues = _queueCount.load();
    }
    builder.PushName("ThreadPool");
    builder.PushName("Quillet");
    builder.SetValue("BusyThreads", running - snapshot.idle);
    builder.SetValue("RunningThreads", running);
    builder.SetValue("IdleThreads", snapshot.idle);
    builder.SetValue("MinThreads", _minWorkers);
    builder.SetValue("MaxThreads", _maxWorkers);
    builder.SetValue("IOThreads", _runningIOThreads.load());
    builder.SetValue("QueueExec", static_cast<int64_t>(snapshot.ready));
    builder.SetValue("QueueInput", static_cast<int64_t>(_input->GetSize()));
    builder.SetValue("Queues", queues);
    builder.SetValue("Priorities", _scheduler->GetLevelCount());
    builder.PopName();
    builder.PopName();
}

std::string ThreadPoolFair::ToString() const {
    // The worker set does not exist until Init, and a pool printed before that shows no idle
    // workers.
    int32_t idle = _workers ? _workers->GetIdle() : 0;
    int64_t busy = static_cast<int64_t>(_runningWorkers.load()) - idle;
    return FormatString("ThreadPoolFair[idle:%1, busy:%2, queues:%3]", idle, busy,
                        _queueCount.load());
}

// ---- the calling thread's pool ----

ThreadPoolFair& GetCallingThreadPool() {
    // The record holds the general pool type. A thread without a pool gives null here and is
    // refused like one that belongs to another kind of pool. The reference is not counted; the
    // thread's enlistment keeps the pool alive.
    auto* pool = dynamic_cast<ThreadPoolFair*>(GetThreadPoolRecord().pool);
    if (!pool || !IsThreadInPool()) throw WrongThreadException();
    return *pool;
}

// Works only on a pool thread, as the context is found through the caller's membership; elsewhere
// it throws WrongThreadException.
boost::asio::io_context& GetIoContext() { return GetCallingThreadPool().GetIOContext(); }

// ---- work binder ----

namespace {

WorkQueue& Target(WorkQueue& queue, int32_t useCompletionQueue) {
    // Only the value 1 selects the completion queue; any other value binds to the queue itself.
    if (useCompletionQueue != 1) return queue;
    // The pool keeps every completion queue for as long as queues use it.
    return *queue.GetCompletionQueue();
}

template <class Functor>
Functor MakeBound(typename Functor::Handler handler, WorkQueue& queue) {
    // The work item is made at binding time, on the thread that starts the operation, and travels
    // inside the functor. The queue is thereby fixed before the operation completes.
    return Functor(std::move(handler), queue.CreateWorkItem());
}

}  // namespace

boost::asio::io_context& ThreadPoolFairWorkBinder::GetIOContext() { return GetIoContext(); }

BinderCallbackFunctor_1 ThreadPoolFairWorkBinder::Bind(BinderCallbackFunctor_1::Handler handler,
                                                       WorkQueue& queue) {
    return MakeBound<BinderCallbackFunctor_1>(std::move(handler), queue);
}

BinderCallbackFunctor_1 ThreadPoolFairWorkBinder::Bind(BinderCallbackFunctor_1::Handler handler,
                                                       WorkQueue& queue,
                                                       int32_t useCompletionQueue) {
    return MakeBound<BinderCallbackFunctor_1>(std::move(handler),
                                              Target(queue, useCompletionQueue));
}

BinderCallbackFunctor_2 ThreadPoolFairWorkBinder::Bind(BinderCallbackFunctor_2::Handler handler,
                                                       WorkQueue& queue) {
    return MakeBound<BinderCallbackFunctor_2>(std::move(handler), queue);
}

BinderCallbackFunctor_2 ThreadPoolFairWorkBinder::Bind(BinderCallbackFunctor_2::Handler handler,
                                                       WorkQueue& queue,
                                                       int32_t useCompletionQueue) {
    return MakeBound<BinderCallbackFunctor_2>(std::move(handler),
                                              Target(queue, useCompletionQueue));
}

ResolverCallbackFunctor ThreadPoolFairWorkBinder::Bind(ResolverCallbackFunctor::Handler handler,
                                                       WorkQueue& queue,
                                                       int32_t useCompletionQueue) {
    return MakeBound<ResolverCallbackFunctor>(std::move(handler),
                                              Target(queue, useCompletionQueue));
}

}  // namespace Quillet::System
