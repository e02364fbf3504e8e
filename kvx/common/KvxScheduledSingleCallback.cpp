#include "kvx/common/KvxScheduledSingleCallback.h"

#include <utility>

using Quillet::Ref;

KvxScheduledSingleCallback::KvxScheduledSingleCallback(std::function<void()> function,
                                                       KvxScheduler* timers)
    : _function(std::move(function)),
      _timers(timers),
      _lock(new KvxMutex("KvxScheduledSingleCallback", 0)) {}

bool KvxScheduledSingleCallback::ScheduleInt(int64_t delayUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    if (_stopped || _scheduled) return false;
    if (_running) {
        if (_rerun) return false;
        _rerun = true;
        _rerunDelayUs = delayUs;
        return true;
    }
    ArmLocked(delayUs);
    return true;
}

bool KvxScheduledSingleCallback::IsScheduled() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _scheduled || _rerun;
}

void KvxScheduledSingleCallback::Stop() {
    // Destroyed last: the function may hold the owner of this object.
    std::function<void()> dropped;
    std::shared_ptr<KvxScheduler::Timer> timer;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _stopped = true;
        _rerun = false;
        timer = std::move(_timer);
        if (!_running) dropped = std::move(_function);
    }
    // Outside the lock: a timer that is firing waits for it in Run.
    if (timer && timer->Cancel()) {
        KvxMutex::Locker hold(_lock.GetPtr());
        _scheduled = false;
    }
}

// Under the lock.
void KvxScheduledSingleCallback::ArmLocked(int64_t delayUs) {
    _scheduled = true;
    Ref<KvxScheduledSingleCallback> self(this);
    KvxScheduler& timers = _timers ? *_timers : KvxScheduler_Get();
    _timer = timers.ScheduleTimer([self] { self->Run(); }, delayUs < 0 ? 0 : delayUs);
}

void KvxScheduledSingleCallback::Run() {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _scheduled = false;
        _timer.reset();
        if (_stopped) return;
        _running = true;
    }
    std::function<void()> dropped;  // destroyed last, as in Stop
    try {
        _function();
    } catch (...) {
        Finish(dropped);
        throw;
    }
    Finish(dropped);
}

void KvxScheduledSingleCallback::Finish(std::function<void()>& dropped) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _running = false;
    // Stopped while it ran: the function is let go now.
    if (_stopped)
        dropped = std::move(_function);
    else if (_rerun)
        ArmLocked(_rerunDelayUs);
    _rerun = false;
}
