#include "kvx/common/KvxScheduledSingleCallback.h"

#include <utility>

using Quillet::Ref;

KvxScheduledSingleCallback::KvxScheduledSingleCallback(std::function<void()> function)
    : _function(std::move(function)), _lock(new KvxMutex("KvxScheduledSingleCallback", 0)) {}

bool KvxScheduledSingleCallback::ScheduleInt(int64_t delayUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    if (_stopped || _scheduled) return false;
    if (_running) {
        if (_rerun) return false;
        _rerun = true;
        _rerunDelayUs = delayUs;
        return true;
    }
    Arm(delayUs);
    return true;
}

bool KvxScheduledSingleCallback::IsScheduled() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _scheduled || _rerun;
}

void KvxScheduledSingleCallback::Stop() {
    std::shared_ptr<KvxScheduler::Timer> timer;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _stopped = true;
        _rerun = false;
        timer = std::move(_timer);
    }
    // Outside the lock: a timer that is firing waits for it in Run.
    if (timer && timer->Cancel()) {
        KvxMutex::Locker hold(_lock.GetPtr());
        _scheduled = false;
    }
}

// Under the lock.
void KvxScheduledSingleCallback::Arm(int64_t delayUs) {
    _scheduled = true;
    Ref<KvxScheduledSingleCallback> self(this);
    _timer = KvxScheduler_Get().ScheduleTimer([self] { self->Run(); },
                                              delayUs < 0 ? 0 : delayUs);
}

void KvxScheduledSingleCallback::Run() {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _scheduled = false;
        _timer.reset();
        if (_stopped) return;
        _running = true;
    }
    try {
        _function();
    } catch (...) {
        KvxMutex::Locker hold(_lock.GetPtr());
        _running = false;
        if (_rerun && !_stopped) Arm(_rerunDelayUs);
        _rerun = false;
        throw;
    }
    KvxMutex::Locker hold(_lock.GetPtr());
    _running = false;
    if (_rerun && !_stopped) Arm(_rerunDelayUs);
    _rerun = false;
}
