#pragma once
// Where the long-running operations, task-info deliveries and the agent's
// modules run their background work: LRO threads, work items, one-shot
// timers, the waits and sleeps of that work, and the monotonic clock they
// measure ages with. The process pool serves them unless a test installs a
// steppable scheduler with a fake clock, or hands its modules a simulated
// one (brix/qel/common/SimulatedScheduler.h) that runs them on one thread.
//
// A wait or sleep goes through the scheduler so that a scheduler running
// everything on one thread can run other work meanwhile; by default both
// block the calling thread, timed by the process's monotonic clock whatever
// NowUs answers.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quillet/http/ConnectionScheduler.h"

class KvxMutex;

class KvxScheduler {
  public:
    using Function = std::function<void()>;

    class Timer {
      public:
        virtual ~Timer() = default;
        // True when this call prevented the timer from firing.
        virtual bool Cancel() = 0;
    };

    // A wait's time-out for no limit, the HTTP layer's: a wait handed down
    // to a connection's scheduler means the same.
    static constexpr int64_t kNoTimeoutUs =
        Quillet::Http::ConnectionScheduler::kNoTimeoutUs;

    virtual ~KvxScheduler() = default;
    // Runs function once on a pool thread (an LRO thread's loop).
    virtual void RunOnThread(Function function) = 0;
    // A work item under exactly opId.
    virtual void RunWorkItem(const std::string& opId, Function function) = 0;
    // Fires once after delayUs under the calling thread's operation id.
    virtual std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) = 0;
    // Monotonic microseconds.
    virtual int64_t NowUs() = 0;

    // A work item under a new operation id made of the calling thread's and
    // name (which outlives the item: a literal).
    virtual void RunNamedWorkItem(const char* name, Function function);
    // As ScheduleTimer, but what the function throws is logged and dropped.
    virtual std::shared_ptr<Timer> ScheduleGuardedTimer(Function function, int64_t delayUs);
    // The caller holds lock, which is released while waiting; done is called
    // with it held. True once done() holds, false when timeoutUs ran out
    // first. The lock's holder notifies it when done may have changed.
    virtual bool WaitFor(KvxMutex& lock, int64_t timeoutUs, const std::function<bool()>& done);
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                         int64_t timeoutUs, const std::function<bool()>& done);
    virtual void Sleep(int64_t us);
};

KvxScheduler& KvxScheduler_Get();
// Installs a scheduler (null: the process pool's again); returns the previous
// one. Only while nothing is scheduled.
KvxScheduler* KvxScheduler_Set(KvxScheduler* scheduler);
