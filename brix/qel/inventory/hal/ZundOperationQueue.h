#pragma once
// The bounded queue of asynchronous operations on the host: at most
// maxConcurrent run at once as work items of the connection's timers (the
// program's run them on the process thread pool), the others wait in
// arrival order, and more than maxSize waiting are refused. Every accepted
// operation ends exactly once, in its result or its error callback; the
// slot is given back before that callback runs, so a callback may enqueue.
//
// A plain item's operation reports its own end; a task item's operation
// reports the host task it started, which is then followed on the
// long-running-operation threads until it succeeds or fails.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class HalConnection;  // QelInvtHost.h
class QelTaskInfoListener;

namespace Brix {

template <class Listener>
class ZundOperationQueue : public Quillet::ObjectImpl {
  public:
    using ResultFn = std::function<void(Ostik::Any*)>;
    using ErrorFn = std::function<void(Quillet::Exception*)>;
    using TaskFn = std::function<void(Ostik::MoRef*)>;
    using Op = std::function<void(ResultFn, ErrorFn)>;
    using TaskOp = std::function<void(TaskFn, ErrorFn)>;

    QUILLET_DECLARE_EXCEPTION(QueueFullException, Quillet::Exception,
                              "ZUND operation queue is full");

    class WorkItem : public virtual Quillet::Object {
      public:
        void DoWork(ZundOperationQueue* queue);
        // Only the first of Complete and Fail has an effect.
        virtual void Fail(Quillet::Exception* error);
        virtual void Complete(Ostik::Any* result);

      protected:
        WorkItem(ResultFn onResult, ErrorFn onError)
            : _onResult(std::move(onResult)), _onError(std::move(onError)) {}
        virtual ~WorkItem() = default;
        virtual void DoWorkInt() = 0;
        bool IsDone() const { return _done.load(); }

      private:
        bool Finish();
        std::atomic<bool> _done{false};
        ResultFn _onResult;
        ErrorFn _onError;
        std::mutex _queueLock;  // guards _queue alone
        Quillet::Ref<ZundOperationQueue> _queue;
    };

    // The items run on connection's timers, and the task items start and
    // follow their tasks on it: the agent's own, never the installed one.
    ZundOperationQueue(int32_t maxConcurrent, int32_t maxSize, HalConnection& connection);

    // Both throw QueueFullException when maxSize operations wait; neither
    // callback of a refused operation is called.
    void Enqueue(Op op, ResultFn onResult, ErrorFn onError);
    // trackingTimeoutMs: how long the task may go without news before its
    // tracking gives up (0: the configured task time-out).
    void EnqueueTask(TaskOp op, const std::string& name, ResultFn onResult,
                     ErrorFn onError, int64_t trackingTimeoutMs = 0);

    // For the tests: items handed to the timers and not yet ended, and waiting.
    uint32_t GetRunningCount();
    size_t GetWaitingCount();

  protected:
    ~ZundOperationQueue() override;

  private:
    class AsyncWorkItem;
    class AsyncTaskWorkItem;

    void EnqueueInt(const Quillet::Ref<WorkItem>& item);
    // The connection's timers, where the items run.
    KvxScheduler& Timers();
    void ScheduleWork(KvxScheduler& timers);  // lock held
    void WorkDone();

    Quillet::Ref<KvxMutex> _lock;
    std::deque<Quillet::Ref<WorkItem>> _waiting;
    uint32_t _running = 0;
    int32_t _maxConcurrent;
    int32_t _maxSize;
    const Quillet::Ref<HalConnection> _connection;
};

extern template class ZundOperationQueue<QelTaskInfoListener>;
using HostOperationQueue = ZundOperationQueue<QelTaskInfoListener>;

}  // namespace Brix
