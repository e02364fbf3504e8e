#pragma once
// Stream time-outs without a timer per operation: one process-wide ticker
// wakes every tick period (5 seconds) while some stream with a time-out
// exists, counts down the budget of every running operation and closes the
// stream of one whose budget ran out. An operation is therefore timed out at
// the n-th tick after it began (n = its budget), between (n - 1) and n
// periods later.
//
// Lock order: the ticker, then a stream. The set holds plain pointers; a
// stream leaves it from its last-reference hook, before it is destroyed.

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "quillet/system/Mutex.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class StreamBase;
class ThreadPool;

class TimeoutTicker final : public LockableObjectImpl {
  public:
    static constexpr int64_t TickPeriodUs = 5000000;

    // Cancels what a scheduler started; true when it had not run yet.
    using CancelFunction = std::function<bool()>;
    // Runs tick once on a pool thread after delayUs microseconds.
    using Scheduler =
        std::function<CancelFunction(int64_t delayUs, std::function<void()> tick)>;

    // Made on first use, never destroyed.
    static TimeoutTicker* GetInstance();

    // Adds the stream and schedules a tick when none is pending.
    void RegisterStream(StreamBase* stream);
    // Removes the stream; an empty set cancels the pending tick.
    void UnregisterStream(StreamBase* stream);
    // One pass over all registered streams.
    void Tick();

    // Replaces how ticks are scheduled and their period, for the process or a
    // test; a pending tick keeps its old schedule. An empty scheduler restores
    // the thread pool's timers: those of the registering thread's pool, kept
    // while ticks are due (a stream that enters an idle ticker from outside
    // any pool gets WrongThreadException).
    void SetScheduler(Scheduler scheduler, int64_t periodUs);

    // Ticks from an asio timer on the I/O threads of pool (kept alive by the
    // scheduler): they fire while every worker is held by a blocked handler,
    // which the pool's own timers, run by workers, cannot.
    static Scheduler IoThreadScheduler(ThreadPool* pool);

  private:
    TimeoutTicker();
    void ScheduleLocked();
    CancelFunction ScheduleOnPool(std::function<void()> tick);

    std::unordered_set<StreamBase*> _streams;
    CancelFunction _tickItem;
    Scheduler _scheduler;
    int64_t _periodUs = TickPeriodUs;
    Ref<ThreadPool> _pool;
};

}  // namespace Quillet::System
