/*
 * Runs callers' operations on the host with a bounded number in progress. Enqueue and EnqueueTask
 * wrap the operation in a work item, EnqueueInt puts it in the waiting line, and ScheduleWork
 * hands the front item to the connection's timers, which call DoWork. Complete or Fail then goes
 * through Finish, which gives the slot back through WorkDone, and that starts the next waiting
 * item. The queue's lock guards the waiting line and the running count, while each item keeps its
 * own end state, so an operation may end on another thread.
 */
#include "brix/qel/inventory/hal/ZundOperationQueue.h"

#include <algorithm>
#include <climits>

#include "bindings/zund/zund.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/QelTaskInfo.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ThreadPool.h"

namespace Brix {

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// Task tracking: 100 progress units, the configured task time-out, and a
// poll of the task every 10 s when its updates stop.
constexpr int kProgressSpan = 100;
constexpr int kDefaultTimeout = -2;
constexpr int kPollingIntervalMs = 10'000;

// Runs a caller's callback; what it throws is logged and stops there, so it
// can neither keep the item's slot nor reach the pool thread.
template <class Fn, class Arg>
void CallBack(Fn& callback, Arg* arg) {
    if (!callback) return;
    // The callback is moved out first, so whatever it captured is released when this call returns
    // and not when the item dies. A moved-from std::function has an unspecified state, hence the
    // explicit null.
    Fn call = std::move(callback);
    callback = nullptr;
    try {
        call(arg);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(HalLogger(), Level::Error,
                    "[ZundOperationQueue] Operation callback failed: %1", e);
    } catch (const std::exception& e) {
        QUILLET_LOG(HalLogger(), Level::Error,
                    "[ZundOperationQueue] Operation callback failed: %1", e.what());
    }
}

// Runs an operation; what escapes it fails the item instead of leaving it
// running for ever.
template <class Item, class Body>
void RunGuarded(Item* item, Body&& body) {
    try {
        body();
    } catch (const Quillet::Exception& e) {
        // The clone gives Fail the non-const pointer it needs and lives only until this statement
        // ends, so an error callback must not keep the pointer.
        item->Fail(std::unique_ptr<Quillet::Exception>(e.Clone()).get());
    } catch (const std::exception& e) {
        Quillet::InternalErrorException error(e.what());
        item->Fail(&error);
    }
}

// The operations block a pool thread for their lumd call, and the call's
// answer is itself completed on the pool: without threads of their own, a
// queue full of slow calls would take every thread and wait for ever.
void AddPoolThreads(int32_t n) {
    Quillet::Service::App* app = Quillet::Service::GetApp();
    Quillet::System::ThreadPool* pool = app ? app->GetThreadPool() : nullptr;
    if (!pool || n <= 0) return;
    try {
        Quillet::System::ThreadLimits limits;
        pool->GetThreadLimits(limits);
        // The sum is made in 64 bits and capped: a limit of 2147483000 plus 1000 would overflow
        // int32_t and becomes 2147483647.
        limits.TaskMax = static_cast<int32_t>(
            std::min<int64_t>(INT32_MAX, static_cast<int64_t>(limits.TaskMax) + n));
        pool->SetThreadLimits(limits);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(HalLogger(), Level::Error,
                    "[ZundOperationQueue] Could not raise the thread limit: %1", e);
    }
}

}  // namespace

// ---- work items ----

template <class L>
void ZundOperationQueue<L>::WorkItem::DoWork(ZundOperationQueue* queue) {
    {
        // The queue is noted before the body runs, because the operation may end inside DoWorkInt
        // and Finish needs it to give the slot back.
        std::lock_guard<std::mutex> hold(_queueLock);
        _queue = queue;
    }
    RunGuarded(this, [this] { DoWorkInt(); });
}

// Picks the single winner among competing ends. True entitles the caller to run its callback; a
// later or simultaneous second end gets false and must do nothing.
template <class L>
bool ZundOperationQueue<L>::WorkItem::Finish() {
    bool expected = false;
    if (!_done.compare_exchange_strong(expected, true)) return false;
    Ref<ZundOperationQueue> queue;
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        queue = std::move(_queue);
    }
    // Called after _queueLock is released, so the two locks are not nested here. The local
    // reference keeps the queue alive through the call even if the item held the last one.
    if (queue) queue->WorkDone();
    return true;
}

template <class L>
void ZundOperationQueue<L>::WorkItem::Fail(Quillet::Exception* error) {
    if (Finish()) CallBack(_onError, error);
}

template <class L>
void ZundOperationQueue<L>::WorkItem::Complete(Ostik::Any* result) {
    if (Finish()) CallBack(_onResult, result);
}

template <class L>
class ZundOperationQueue<L>::AsyncWorkItem : public WorkItem, public Quillet::ObjectImpl {
  public:
    AsyncWorkItem(Op op, ResultFn onResult, ErrorFn onError)
        : WorkItem(std::move(onResult), std::move(onError)), _op(std::move(op)) {}

  protected:
    void DoWorkInt() override {
        // The two callbacks share this reference, so the item survives after DoWork returns for as
        // long as the operation holds either of them.
        Ref<AsyncWorkItem> self(this);
        Op op = std::move(_op);
        _op = nullptr;
        // An empty operation ends in the error callback: RunGuarded catches this and turns it into
        // an InternalErrorException.
        if (!op) throw std::bad_function_call();
        op([self](Ostik::Any* result) { self->Complete(result); },
           [self](Quillet::Exception* error) { self->Fail(error); });
    }

  private:
    ~AsyncWorkItem() override = default;
    Op _op;
};

template <class L>
class ZundOperationQueue<L>::AsyncTaskWorkItem : public WorkItem, public KvxLRO {
  public:
    // A tracking time-out of zero or less selects the default, and a larger one is capped to int:
    // 3000000000 ms becomes 2147483647.
    AsyncTaskWorkItem(TaskOp op, const std::string& name, ResultFn onResult,
                      ErrorFn onError, int64_t trackingTimeoutMs,
                      Ref<HalConnection> connection)
        : WorkItem(std::move(onResult), std::move(onError)),
          KvxLRO(KvxLRO::LongRunning, {"kvx", name}, name, "", false, KvxLRO::kNoTask,
                 ""),
          _connection(std::move(connection)),
          _op(std::move(op)),
          _timeoutMs(trackingTimeoutMs > 0
                         ? static_cast<int>(std::min<int64_t>(trackingTimeoutMs, INT_MAX))
                         : kDefaultTimeout) {}

  protected:
    void DoWorkInt() override {
        Ref<AsyncTaskWorkItem> self(this);
        // Made before the task starts, so that a task that ends at once is
        // still seen.
        Ref<Ostik::SoapStubAdapter> adapter;
        _connection->GetStubAdapter(adapter);
        _listener = std::make_shared<L>(*_connection, adapter.GetPtr());
        TaskOp op = std::move(_op);
        _op = nullptr;
        if (!op) throw std::bad_function_call();
        // OnTask gets a guard of its own because the operation may report its task after DoWork,
        // and the guard there, have returned.
        op([self](Ostik::MoRef* task) { RunGuarded(self.GetPtr(), [&] { self->OnTask(task); }); },
           [self](Quillet::Exception* error) { self->Fail(error); });
    }

    void Run() override {
        Ref<AsyncTaskWorkItem> self(this);
        RequestTracking(
            _listener, _task.GetPtr(),
            [self](Zund::TaskInfo* info) {
                // The result callback receives the whole TaskInfo, not just the result value
                // inside it.
                self->Complete(info);
                return true;
            },
            [self](Ostik::MethodFault* fault) {
                // The exception made from the fault is owned here and freed after the error
                // callback returns.
                std::unique_ptr<Ostik::MethodFault::Exception> error(
                    fault->CreateException());
                self->Fail(error.get());
                return true;
            },
            kProgressSpan, _timeoutMs, nullptr, KvxLRO::FallbackPolling::UsePolled,
            kPollingIntervalMs);
        _task = nullptr;
        _listener.reset();
    }

  private:
    ~AsyncTaskWorkItem() override = default;

    void OnTask(Ostik::MoRef* task) {
        // An item that already failed does not start following a task reported afterwards.
        if (this->IsDone()) return;
        const Ostik::ManagedObjectType* type = task ? task->GetManagedType() : nullptr;
        // A null reference is treated like one of another type; the exception reaches the error
        // callback through the guard around OnTask.
        if (!type || !type->IsSubtypeOf(Zund::Task::_GetStaticType()))
            throw Quillet::TypeMismatchException("MoRef is not of type Zund::Task");
        // Stored before Start, since Run reads it on another thread.
        _task = task;
        Start();
    }

    // Declared before the listener, which is built on this connection, so the item's listener
    // reference is destroyed first.
    const Ref<HalConnection> _connection;
    TaskOp _op;
    int _timeoutMs;
    Ref<Ostik::MoRef> _task;
    std::shared_ptr<TaskInfoListener> _listener;
};

// ---- the queue ----

template <class L>
ZundOperationQueue<L>::~ZundOperationQueue() = default;

template <class L>
ZundOperationQueue<L>::ZundOperationQueue(int32_t maxConcurrent, int32_t maxSize,
                                          HalConnection& connection)
    : _lock(new KvxMutex("ZundOperationQueue", Brix::kLeafLockRank)),
      _maxConcurrent(maxConcurrent),
      _maxSize(maxSize),
      _connection(&connection) {
    AddPoolThreads(maxConcurrent);
}

template <class L>
void ZundOperationQueue<L>::Enqueue(Op op, ResultFn onResult, ErrorFn onError) {
    EnqueueInt(new AsyncWorkItem(std::move(op), std::move(onResult), std::move(onError)));
}

template <class L>
void ZundOperationQueue<L>::EnqueueTask(TaskOp op, const std::string& name,
                                        ResultFn onResult, ErrorFn onError,
                                        int64_t trackingTimeoutMs) {
    EnqueueInt(new AsyncTaskWorkItem(std::move(op), "ZundOperationQ: " + name,
                                     std::move(onResult), std::move(onError),
                                     trackingTimeoutMs, _connection));
}

template <class L>
void ZundOperationQueue<L>::EnqueueInt(const Ref<WorkItem>& item) {
    // Fetched before the lock is taken, so the connection is not asked while this leaf-ranked lock
    // is held.
    KvxScheduler& timers = Timers();
    KvxMutex::Locker hold(_lock.GetPtr());
    // With a maximum of 2 and two waiting, 2 + 1 exceeds 2 and the item is refused. The check
    // comes before the search for a free slot, so a maximum of 0 refuses everything.
    if (static_cast<int64_t>(_waiting.size()) + 1 > _maxSize) {
        QUILLET_LOG(HalLogger(), Level::Error,
                    "[ZundOperationQueue::EnqueueInt] Queue overflow (max size is %1)",
                    _maxSize);
        throw QueueFullException("ZUND operation queue is full");
    }
    _waiting.push_back(item);
    // With two slots, the first two items leave the line at once and the third stays until
    // WorkDone takes it.
    if (_running < static_cast<uint32_t>(_maxConcurrent)) ScheduleWork(timers);
}

template <class L>
KvxScheduler& ZundOperationQueue<L>::Timers() {
    return _connection->Timers();
}

template <class L>
void ZundOperationQueue<L>::ScheduleWork(KvxScheduler& timers) {
    Ref<WorkItem> item = _waiting.front();
    // Keeps the queue alive until the item has started, even if its owner drops it meanwhile.
    Ref<ZundOperationQueue> self(this);
    timers.RunNamedWorkItem("", [self, item] { item->DoWork(self.GetPtr()); });
    _waiting.pop_front();
    // The caller still holds the lock, so an item that ends at once on another thread waits in
    // WorkDone until it has been counted.
    ++_running;
}

// One end starts at most one successor: with two running and one waiting, the count goes from 2 to
// 1 and back to 2.
template <class L>
void ZundOperationQueue<L>::WorkDone() {
    KvxScheduler& timers = Timers();
    KvxMutex::Locker hold(_lock.GetPtr());
    --_running;
    if (!_waiting.empty()) ScheduleWork(timers);
}

template <class L>
uint32_t ZundOperationQueue<L>::GetRunningCount() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _running;
}

template <class L>
size_t ZundOperationQueue<L>::GetWaitingCount() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _waiting.size();
}

// The member definitions live in this source, so a queue with another listener type needs its own
// instantiation here.
template class ZundOperationQueue<QelTaskInfoListener>;

}  // namespace Brix
