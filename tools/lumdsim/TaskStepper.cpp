#include "tools/lumdsim/TaskStepper.h"

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "kvx/common/KvxScheduler.h"

namespace Lumdsim {

namespace {

using Lock = std::unique_lock<std::mutex>;
using Due = std::multimap<int64_t, TaskStepper::Step>;

// One thread steps every task: a thread per task cost its start and end,
// and their waits on one condition woke each other at every task's end.
class ThreadStepper final : public TaskStepper {
  public:
    ThreadStepper() : _steps([this] { RunSteps(); }) {}
    ~ThreadStepper() override { Stop(); }

    int64_t NowUs() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }

    void At(int64_t atUs, Step step) override {
        {
            Lock lock(_lock);
            if (_stopping) return;
            _due.emplace(atUs, std::move(step));
        }
        _changed.notify_one();
    }

    void Every(int64_t intervalUs, Step beat) override {
        Lock lock(_lock);
        if (_stopping || _beat.joinable()) return;
        _beat = std::thread([this, intervalUs, beat = std::move(beat)] {
            Lock held(_lock);
            while (!_stopping) {
                held.unlock();
                beat();
                held.lock();
                _beatStop.wait_for(held, std::chrono::microseconds(intervalUs),
                                   [this] { return _stopping; });
            }
        });
    }

    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
              const std::function<bool()>& done) override {
        changed.wait(lock, done);
    }

    void Stop() override {
        {
            Lock lock(_lock);
            _stopping = true;
        }
        _changed.notify_all();
        _beatStop.notify_all();
        if (_steps.joinable()) _steps.join();
        if (_beat.joinable()) _beat.join();
        Due dropped;
        Lock lock(_lock);
        dropped.swap(_due);
        lock.unlock();
    }

  private:
    using Clock = std::chrono::steady_clock;

    void RunSteps() {
        Lock lock(_lock);
        while (!_stopping) {
            if (_due.empty()) {
                _changed.wait(lock);
                continue;
            }
            auto first = _due.begin();
            const Clock::time_point at{std::chrono::microseconds(first->first)};
            if (at > Clock::now()) {
                _changed.wait_until(lock, at);
                continue;
            }
            Step step = std::move(first->second);
            _due.erase(first);
            lock.unlock();
            step();
            // What the step holds goes before its owner may.
            step = nullptr;
            lock.lock();
        }
    }

    std::mutex _lock;  // guards what follows but the threads
    // Each its own: a step's notice must not wake the beat instead.
    std::condition_variable _changed, _beatStop;
    Due _due;
    bool _stopping = false;
    std::thread _steps;  // made last, once the members above are
    std::thread _beat;
};

// One timer at a time, for the earliest step due, so that steps due
// together keep their order whatever the scheduler draws.
class SchedulerStepper final : public TaskStepper {
  public:
    explicit SchedulerStepper(KvxScheduler& scheduler)
        : _state(std::make_shared<State>(scheduler)) {}
    ~SchedulerStepper() override { Stop(); }

    int64_t NowUs() override { return _state->scheduler.NowUs(); }

    void At(int64_t atUs, Step step) override {
        Lock lock(_state->lock);
        if (_state->stopped) return;
        _state->due.emplace(atUs, std::move(step));
        if (_state->timer && atUs >= _state->timerAtUs) return;
        if (_state->timer && !_state->timer->Cancel()) return;  // firing: it rearms
        _state->timer.reset();
        Arm(_state);
    }

    void Every(int64_t intervalUs, Step beat) override {
        Lock lock(_state->lock);
        if (_state->stopped || _state->beat) return;
        Beat(_state, intervalUs, std::make_shared<Step>(std::move(beat)), 0);
    }

    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
              const std::function<bool()>& done) override {
        _state->scheduler.WaitFor(lock, changed, KvxScheduler::kNoTimeoutUs, done);
    }

    void Stop() override {
        Due dropped;
        Lock lock(_state->lock);
        _state->stopped = true;
        dropped.swap(_state->due);
        for (auto* timer : {&_state->timer, &_state->beat}) {
            if (*timer) (*timer)->Cancel();
            timer->reset();
        }
        lock.unlock();
    }

  private:
    // Shared with the timers, which may outlive the stepper.
    struct State {
        explicit State(KvxScheduler& scheduler) : scheduler(scheduler) {}
        KvxScheduler& scheduler;
        std::mutex lock;  // guards what follows
        Due due;
        std::shared_ptr<KvxScheduler::Timer> timer;
        int64_t timerAtUs = 0;
        bool stopped = false;
        bool stepping = false;
        std::shared_ptr<KvxScheduler::Timer> beat;
    };
    using Shared = std::shared_ptr<State>;

    // With the lock held: a timer for the earliest step, unless one is set.
    static void Arm(const Shared& state) {
        if (state->stopped || state->stepping || state->timer || state->due.empty()) return;
        state->timerAtUs = state->due.begin()->first;
        state->timer = state->scheduler.ScheduleTimer(
            [state] { Fire(state); },
            std::max<int64_t>(0, state->timerAtUs - state->scheduler.NowUs()));
    }

    static void Fire(const Shared& state) {
        Lock lock(state->lock);
        state->timer.reset();
        if (state->stepping) return;  // the steps under way take what is due
        state->stepping = true;
        while (!state->stopped && !state->due.empty() &&
               state->due.begin()->first <= state->scheduler.NowUs()) {
            Step step = std::move(state->due.begin()->second);
            state->due.erase(state->due.begin());
            lock.unlock();
            step();
            step = nullptr;
            lock.lock();
        }
        state->stepping = false;
        Arm(state);
    }

    // With the lock held.
    static void Beat(const Shared& state, int64_t intervalUs, const std::shared_ptr<Step>& beat,
                     int64_t delayUs) {
        state->beat = state->scheduler.ScheduleTimer(
            [state, intervalUs, beat] {
                {
                    Lock lock(state->lock);
                    if (state->stopped) return;
                }
                (*beat)();
                Lock lock(state->lock);
                if (!state->stopped) Beat(state, intervalUs, beat, intervalUs);
            },
            delayUs);
    }

    const Shared _state;
};

}  // namespace

std::unique_ptr<TaskStepper> MakeThreadStepper() {
    return std::make_unique<ThreadStepper>();
}

std::unique_ptr<TaskStepper> MakeSchedulerStepper(KvxScheduler& scheduler) {
    return std::make_unique<SchedulerStepper>(scheduler);
}

}  // namespace Lumdsim
