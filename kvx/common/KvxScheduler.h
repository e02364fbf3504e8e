#pragma once
// Where the long-running operations and task-info deliveries run their
// background work: LRO threads, work items under an operation id, one-shot
// timers, and the monotonic clock they measure ages with. The process pool
// serves them unless a test installs a steppable scheduler with a fake clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class KvxScheduler {
  public:
    using Function = std::function<void()>;

    class Timer {
      public:
        virtual ~Timer() = default;
        // True when this call prevented the timer from firing.
        virtual bool Cancel() = 0;
    };

    virtual ~KvxScheduler() = default;
    // Runs function once on a pool thread (an LRO thread's loop).
    virtual void RunOnThread(Function function) = 0;
    // A work item under exactly opId.
    virtual void RunWorkItem(const std::string& opId, Function function) = 0;
    // Fires once after delayUs under the calling thread's operation id.
    virtual std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) = 0;
    // Monotonic microseconds.
    virtual int64_t NowUs() = 0;
};

KvxScheduler& KvxScheduler_Get();
// Installs a scheduler (null: the process pool's again); returns the previous
// one. Only while nothing is scheduled.
KvxScheduler* KvxScheduler_Set(KvxScheduler* scheduler);
