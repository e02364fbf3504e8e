#pragma once
// When an inventory's timed work runs: its tasks' steps, its heartbeat, and
// the waits for a task's end. The lumdsim process steps them on threads of
// their own on the steady clock; a host inside a simulated agent's process
// steps them as that agent's timers on its scheduler's clock, so that a
// task takes its duration on the simulated clock and a plain call waiting
// for it parks instead of blocking the one thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class KvxScheduler;

namespace Lumdsim {

class TaskStepper {
  public:
    using Step = std::function<void()>;
    virtual ~TaskStepper() = default;
    // Monotonic microseconds on the clock the steps are due by.
    virtual int64_t NowUs() = 0;
    // Runs step once atUs has come; steps due together run in the order
    // they came, one at a time, without the caller's locks.
    virtual void At(int64_t atUs, Step step) = 0;
    // Runs beat now and then every intervalUs, until Stop.
    virtual void Every(int64_t intervalUs, Step beat) = 0;
    // The caller holds lock, released while waiting; true once done holds
    // (checked with it held), whoever changes it notifying changed.
    virtual void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                      const std::function<bool()>& done) = 0;
    // Nothing runs once this returns, and the steps not run are dropped.
    // Not from a step.
    virtual void Stop() = 0;
};

// A thread for the steps and one for the beat, on the steady clock.
std::unique_ptr<TaskStepper> MakeThreadStepper();
// Timers on scheduler, which outlives the stepper.
std::unique_ptr<TaskStepper> MakeSchedulerStepper(KvxScheduler& scheduler);

}  // namespace Lumdsim
