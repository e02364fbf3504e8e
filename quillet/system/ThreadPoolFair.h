/*
 * Declares a thread pool whose callers hand in functions, timers and descriptor waits through the
 * ThreadPool interface, while WorkerLoop, IOLoop, FairLoop and PollLoop are declared as private
 * members beside the state they share. That state is of two kinds: atomics, which can be read
 * without a lock, and ordinary containers and references, which need a lock around access once
 * several threads are running. Construction and Init are separate steps, so a pool built directly
 * has no default queues until Init is called. Member order matters too, because it fixes the order
 * of construction and, reversed, of destruction.
 */
#pragma once
// The process thread pool: input/output threads running the asynchronous I/O
// context, worker threads fed by the fair scheduler, the one fair thread,
// poll threads for plain descriptors, dedicated threads, and the main-thread
// queue served by RunMainThreadQueue. Configured from the "quillet/threadPool"
// node; every key has a default.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/system/FairScheduler.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Service {
class Logger;
class SettingSource;
}  // namespace Quillet::Service

namespace Quillet::System {

class ThreadControl;
class ThreadPoolFairWorkBinder;

// Inheriting LockableObjectImpl gives each pool a lock of its own, so the pool object can be
// handed to a Locker in the way TraceHistory hands itself.
class ThreadPoolFair final : public ThreadPool, public LockableObjectImpl {
public:
    class MainThreadQueue;
    class PollContainer;
    class PollableItem;

    // config may be null (the node is absent). A negative "reservationRatio"
    // throws InvalidArgumentException.
    ThreadPoolFair(const Service::SettingSource* config, ThreadControl* threadControl);
    // Keep the definition out of this header: _workBinder is a unique_ptr to a class that is only
    // forward-declared here, and deleting it requires the complete type.
    ~ThreadPoolFair() override;

    // Default queues, the initial threads (unless "initSingleThreaded") and
    // the main-thread queue.
    void Init();

    void GetStats(PerfCounter::LwStatsBuilder& builder) override;
    // This and the next getter return a borrowed pointer: the pool keeps its own reference, and a
    // caller that needs the queue for longer must take one itself.
    WorkQueue* GetLongTaskQueue() override { return _longTaskQueue.GetPtr(); }
    WorkQueue* GetIOQueue() override { return _ioQueue.GetPtr(); }
    WorkQueue* GetMainThreadQueue() override;
    void GetQueue(const std::string& name, Ref<WorkQueue>& out) override;
    WorkQueue* GetCurrentQueue() override;
    void CreateQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) override;
    void CreateSerialQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) override;
    void RemoveQueue(const std::string& name, Ref<WorkQueue>& out) override;
    void Enqueue(std::function<void()> function) override;
    void ScheduleIOCompletion(Exception* exception, int64_t value,
                              std::function<void(Exception*, int64_t)> function) override;
    void ScheduleTimer(TimerFunction function, int64_t delayUs, Ref<ScheduledItem>& out) override;
    void ScheduleIOTimer(TimerFunction function, int64_t delayUs,
                         Ref<ScheduledItem>& out) override;
    void ScheduleReadable(std::function<void()> function, WorkQueue* queue, int descriptor,
                          Ref<ScheduledItem>& out) override;
    void ScheduleReadableAlt(std::function<void()> function, WorkQueue* queue, int descriptor,
                             Ref<ScheduledItem>& out) override;
    void ScheduleWritable(std::function<void()> function, WorkQueue* queue, int descriptor,
                          Ref<ScheduledItem>& out) override;
    void EnlistThread() override;
    void DelistThread() override;
    bool RunAsWorker() override;
    void RunMainThreadQueue() override;
    void Shutdown() override;
    // Reads the atomic without taking the pool's lock, so it is cheap to poll, but a false answer
    // can be out of date before the caller acts on it.
    bool IsShutdownInitiated() override { return _shutdownInitiated.load(); }
    bool WaitForThreads(int64_t timeoutUs) override;
    void CreateDedicatedThread(std::function<void()> function, const std::string& name,
                               Ref<Thread>& out) override;
    void GetThreadLimits(ThreadLimits& out) override;
    void SetThreadLimits(const ThreadLimits& limits) override;
    std::string ToString() const override;

    // Where the socket layer's operations and the pool's timers complete.
    boost::asio::io_context& GetIOContext() { return _io; }
    // The pool remains the owner through its unique_ptr, so callers must neither delete the result
    // nor use it after the pool is gone.
    ThreadPoolFairWorkBinder* GetWorkBinder() { return _workBinder.get(); }

    // The configured values, as read.
    int32_t GetIOThreadCount() const { return _ioThreadCount; }
    int64_t GetStackSizeKb() const { return _stackSizeKb; }
    uint32_t GetReservationRatio() const { return _reservationRatio; }
    int32_t GetMinWorkers() const { return _minWorkers; }
    int32_t GetMaxWorkers() const { return _maxWorkers; }

private:
    class LiveThreads;

    void CreateQueueInt(const WorkQueueSpec& spec, std::shared_ptr<ExecutionStrategy> strategy,
                        Ref<WorkQueue>& out);
    void PushItem(WorkItemPtr item);
    void SpawnInitialThreads(int32_t workers);
    void StartThread(std::function<void()> body, Ref<Thread>* out);
    void StartWorkerThread();
    void StartIOThread();
    void StartTheFairWorkThread();
    void SpawnWorker();
    void WorkerLoop();
    void IOLoop();
    void FairLoop();
    void PollLoop(PollContainer* container);
    void RunWorkItem(WorkInfo& item);
    void HandBack(WorkItemPtr& item, WorkItemPtr& next);
    // The kind is a plain int32_t, so the compiler cannot reject a wrong value; callers must pass
    // one the implementation knows.
    void SchedulePollableImpl(int32_t kind, std::function<void()> function, WorkQueue* queue,
                              int descriptor, Ref<ScheduledItem>& out);
    Ref<PollContainer> GetAvailablePollContainer();

    // Members are initialised in declaration order, so this has its value before _io is
    // constructed and can be used in _io's initialiser.
    int32_t _ioThreadCount = 2;
    boost::asio::io_context _io;
    Ref<ThreadControl> _threadControl;
    // While it holds a guard, the context's run() does not return merely because no operation is
    // pending; resetting it lets run() return once outstanding work is done. Declared after _io so
    // that it is destroyed first, since releasing a guard touches the context.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        _ioWork;
    Ref<Service::Logger> _logger;
    std::atomic<uint32_t> _runningWorkers{0};
    std::atomic<uint32_t> _runningIOThreads{0};
    std::vector<Ref<PollContainer>> _pollContainers;
    std::atomic<bool> _shutdownInitiated{false};
    std::string _threadNamePrefix;
    int64_t _stackSizeKb = 256;
    bool _catchWorkItemExceptions = false;
    ThreadLimits _limits;
    int32_t _minWorkers = 0;
    int32_t _maxWorkers = 0;
    // Unsigned, which is why a negative setting has to be rejected before it is stored: -1
    // converted to this type would become 4294967295.
    uint32_t _reservationRatio = 9;
    std::shared_ptr<ExecutionStrategy> _unrestricted;
    std::shared_ptr<ExecutionStrategy> _serial;
    Ref<WorkQueue> _longTaskQueue;
    Ref<WorkQueue> _ioQueue;
    Ref<WorkQueue> _ioCompletionQueue;
    // Keyed by name, so a name maps to at most one queue, and iteration goes in name order rather
    // than creation order.
    std::map<std::string, Ref<WorkQueue>> _queues;
    // Separate from _queues.size() because an atomic can be read without the lock that reading the
    // map would need.
    std::atomic<int32_t> _queueCount{0};
    Ref<MainThreadQueue> _mainThreadQueue;
    std::unique_ptr<ThreadPoolFairWorkBinder> _workBinder;
    bool _initSingleThreaded = false;
    // Starts true and is atomic, so threads can test it without holding a lock.
    std::atomic<bool> _threadsNotYetSpawned{true};
    Ref<FairInputQueue> _input;
    Ref<FairScheduler> _scheduler;
    // Destroyed before _scheduler and _input, which are declared above it, so the pool's
    // references to both are still held while the worker set is torn down.
    std::unique_ptr<WorkerSet> _workers;
    std::vector<WorkItemPtr> _finished;
    Mutex _finishedMutex;
    Ref<LiveThreads> _live;
};

// The pool the calling thread is enlisted in; WrongThreadException "Wrong
// Thread" on any other thread.
ThreadPoolFair& GetCallingThreadPool();

// The system factory's creator: a thread control, the pool, Init.
void CreateThreadPoolFair(const Service::SettingSource* config, Ref<ThreadPool>& out);

}  // namespace Quillet::System
