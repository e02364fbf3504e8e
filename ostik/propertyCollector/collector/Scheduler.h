#pragma once
// Where the collector runs its passes and time-outs: the process thread pool
// by default, a hand-driven one in tests so that time-outs need no sleeping,
// or the one a collector is given (a host inside a simulated agent's
// process, on that agent's timers and clock).

#include <cstdint>
#include <functional>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik::PropertyCollectorInt {

class Timer : public virtual Quillet::Object {
public:
    // Harmless when the timer has fired.
    virtual void Cancel() = 0;

protected:
    ~Timer() = default;
};

class Scheduler : public virtual Quillet::Object {
public:
    virtual void ScheduleWork(std::function<void()> function) = 0;
    virtual Quillet::Ref<Timer> ScheduleTimer(std::function<void()> function, int64_t delayUs) = 0;

protected:
    ~Scheduler() = default;
};

// The process thread pool's.
Scheduler* GetPoolScheduler();
// What new collectors use; null restores the pool's.
void SetCollectorScheduler(Scheduler* scheduler);
Quillet::Ref<Scheduler> GetCollectorScheduler();

}  // namespace Ostik::PropertyCollectorInt
