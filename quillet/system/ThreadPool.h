#pragma once
// The process thread pool and its work queues. Work reaches the pool as work
// items (a function without arguments or result) enqueued on named queues;
// the pool's fair scheduler decides which queued item runs next and on which
// worker thread. The system factory creates the one pool of the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quillet/system/LwStats.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Exception;
}

namespace Quillet::System {

class ExecutionStrategy;
class ScheduledItem;
class Thread;
struct WorkInfo;

// A work item owned by whoever holds it; items are made by a queue.
struct WorkInfoDeleter {
    void operator()(WorkInfo* item) const;
};
using WorkItemPtr = std::unique_ptr<WorkInfo, WorkInfoDeleter>;

// Fills a prepared item (see WorkQueue::CreateWorkItem).
void SetWorkItemFunction(WorkInfo& item, std::function<void()> function);

using TimerFunction = std::function<void(ScheduledItem* item)>;

class WorkQueue : public PerfCounter::LwStatsProvider, public virtual Object {
public:
    virtual std::string GetName() const = 0;
    virtual void Enqueue(std::function<void()> function) = 0;
    // Runs function on this queue after delayUs microseconds; the returned
    // item cancels it. A negative delay throws InvalidArgumentException.
    virtual void ScheduleTimer(TimerFunction function, int64_t delayUs,
                               Ref<ScheduledItem>& out) = 0;
    // Where completions of this queue's asynchronous work run; a queue
    // without one of its own answers itself.
    virtual Ref<WorkQueue> GetCompletionQueue() = 0;
    // Hands over an item prepared by CreateWorkItem and filled since.
    virtual void Push(WorkItemPtr item) = 0;
    // An item bound to this queue without function, so that a later Push
    // allocates nothing.
    virtual WorkItemPtr CreateWorkItem() = 0;

protected:
    virtual ~WorkQueue() = default;
};

struct WorkQueueSpec {
    std::string name;                              // not empty
    int32_t priority = 0;                          // 0 (most urgent) to 25
    std::string completionQueueName;               // the own name: none
    int32_t itemWeight = 1;                        // 1 or more
    std::shared_ptr<ExecutionStrategy> strategy;   // null: unrestricted
};

// How many work items callers want to run at once (Task*), and the
// input/output thread counts (Io*, only stored and validated).
struct ThreadLimits {
    int32_t TaskMin = 0;
    int32_t TaskMax = 0;
    int32_t IoMin = 0;
    int32_t IoMax = 0;
};

class ThreadPool : public PerfCounter::LwStatsProvider, public virtual Object {
public:
    // The pool keeps the default queues for its whole life.
    virtual WorkQueue* GetLongTaskQueue() = 0;
    virtual WorkQueue* GetIOQueue() = 0;
    virtual WorkQueue* GetMainThreadQueue() = 0;
    // Null when no queue has that name.
    virtual void GetQueue(const std::string& name, Ref<WorkQueue>& out) = 0;
    // The queue of the item the calling thread runs, or the long-task queue
    // between items; WrongThreadException on a thread outside the pool.
    virtual WorkQueue* GetCurrentQueue() = 0;
    virtual void CreateQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) = 0;
    // A queue that never runs two of its items at once.
    virtual void CreateSerialQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) = 0;
    // The removed queue stays usable by its holders; null for an unknown name.
    virtual void RemoveQueue(const std::string& name, Ref<WorkQueue>& out) = 0;
    virtual void Enqueue(std::function<void()> function) = 0;
    // Calls function with the exception (owned by the pool from here on;
    // may be null) and value on the input/output queue.
    virtual void ScheduleIOCompletion(Exception* exception, int64_t value,
                                      std::function<void(Exception*, int64_t)> function) = 0;
    virtual void ScheduleTimer(TimerFunction function, int64_t delayUs,
                               Ref<ScheduledItem>& out) = 0;
    virtual void ScheduleIOTimer(TimerFunction function, int64_t delayUs,
                                 Ref<ScheduledItem>& out) = 0;
    // Enqueues function on queue once the descriptor is readable (or
    // writable); it fires at most once.
    virtual void ScheduleReadable(std::function<void()> function, WorkQueue* queue,
                                  int descriptor, Ref<ScheduledItem>& out) = 0;
    virtual void ScheduleReadableAlt(std::function<void()> function, WorkQueue* queue,
                                     int descriptor, Ref<ScheduledItem>& out) = 0;
    virtual void ScheduleWritable(std::function<void()> function, WorkQueue* queue,
                                  int descriptor, Ref<ScheduledItem>& out) = 0;
    // Membership of the calling thread; calls nest.
    virtual void EnlistThread() = 0;
    virtual void DelistThread() = 0;
    // Runs the worker loop on the calling thread until the pool stops (false)
    // when one more worker is accepted; otherwise answers whether the pool
    // still runs.
    virtual bool RunAsWorker() = 0;
    // Serves the main-thread queue on the calling thread until Shutdown.
    virtual void RunMainThreadQueue() = 0;
    // Stops the pool without waiting; queued items are not run.
    virtual void Shutdown() = 0;
    virtual bool IsShutdownInitiated() = 0;
    // After Shutdown: waits up to timeoutUs for the threads the pool started
    // (other than the caller) to leave; true when they all did.
    virtual bool WaitForThreads(int64_t timeoutUs) = 0;
    // A thread named name (no prefix) that runs function once in the pool.
    virtual void CreateDedicatedThread(std::function<void()> function, const std::string& name,
                                       Ref<Thread>& out) = 0;
    virtual void GetThreadLimits(ThreadLimits& out) = 0;
    // Limits may grow but not shrink: InvalidArgumentException otherwise.
    virtual void SetThreadLimits(const ThreadLimits& limits) = 0;

protected:
    virtual ~ThreadPool() = default;
};

// Makes the system factory's CreateThreadPool build the fair pool; called
// once during start-up.
void RegisterThreadPoolFair();

}  // namespace Quillet::System
