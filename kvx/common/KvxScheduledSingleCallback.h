#pragma once
// One function run on the scheduler's timer at most once per schedule: a
// request while a run is pending changes nothing, and one made while the
// function runs is taken up after it returns. The state backup, the
// reconnection and the policies' rescans each keep one.

#include <cstdint>
#include <functional>
#include <memory>

#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class KvxScheduledSingleCallback : public Quillet::ObjectImpl {
  public:
    // Runs on timers, which outlive this object (null: the process-wide
    // scheduler as installed at each schedule).
    explicit KvxScheduledSingleCallback(std::function<void()> function,
                                        KvxScheduler* timers = nullptr);

    // True when this call scheduled a run (or, while the function runs, a
    // run after it); false while one is pending or once stopped.
    bool ScheduleInt(int64_t delayUs);
    bool IsScheduled();
    // Cancels a pending run; later requests are refused. The function is
    // let go at once, or when a running call returns, so that an owner it
    // holds can go.
    void Stop();

  private:
    ~KvxScheduledSingleCallback() override = default;
    void ArmLocked(int64_t delayUs);
    void Run();
    // Under no lock, after the function ran.
    void Finish(std::function<void()>& dropped);

    std::function<void()> _function;
    KvxScheduler* const _timers;
    Quillet::Ref<KvxMutex> _lock;
    std::shared_ptr<KvxScheduler::Timer> _timer;
    bool _scheduled = false;
    bool _running = false;
    bool _rerun = false;
    bool _stopped = false;
    int64_t _rerunDelayUs = 0;
};
