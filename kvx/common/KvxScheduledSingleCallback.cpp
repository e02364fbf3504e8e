#include "kvx/common/KvxScheduledSingleCallback.h"

#include <algorithm>

#include "kvx/common/KvxWorkItem.h"
#include "quillet/system/Clock.h"
#include "quillet/system/ScopeGuard.h"

KvxScheduledSingleCallback::KvxScheduledSingleCallback(Function function)
    : _function(std::move(function)), _mutex(new KvxMutex("KvxScheduledSingleCallback", 0)) {}

void KvxScheduledSingleCallback::SetFunction(Function function) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    _function = std::move(function);
}

void KvxScheduledSingleCallback::SetMinInterval(int64_t us) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    _minInterval = us;
}

int64_t KvxScheduledSingleCallback::GetMinInterval() {
    KvxMutex::Locker hold(_mutex.GetPtr());
    return _minInterval;
}

bool KvxScheduledSingleCallback::Request(int64_t nowUs, int64_t spacingUs) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    if (_scheduled) return true;
    if (nowUs < _lastStart + spacingUs) return false;
    _scheduled = true;
    if (_running)
        _due = nowUs;  // started when the current run ends
    else
        ScheduleInt(0);
    return true;
}

void KvxScheduledSingleCallback::ScheduleInt(int64_t delayUs) {
    Quillet::Ref<KvxScheduledSingleCallback> self(this);
    Quillet::Ref<Quillet::System::ScheduledItem> item;
    KvxUtil_ScheduleTimerWrapper([self] { self->Callback(); }, delayUs, item, false);
}

void KvxScheduledSingleCallback::Callback() {
    Function function;
    {
        KvxMutex::Locker hold(_mutex.GetPtr());
        _scheduled = false;
        _running = true;
        _lastStart = Quillet::System::GetMonotonicTimeUs();
        function = _function;
    }
    Quillet::ScopeGuard finished([this] {
        KvxMutex::Locker hold(_mutex.GetPtr());
        _running = false;
        if (_scheduled)
            ScheduleInt(std::max<int64_t>(0, _due - Quillet::System::GetMonotonicTimeUs()));
    });
    if (function) function();
}
