/*
 * Builds a condition on a pthread condition variable that counts the wakeups it grants. Waiters
 * and signallers meet under an internal mutex guarding two counters: _waiters, the threads inside
 * Block, and _pending, the grants not yet taken. A waiter returns true only by taking a grant, so
 * a spurious system wakeup is not reported as a signal. WaitableObjectImpl pairs such a condition
 * with an object's own lock.
 */
#include "quillet/system/Condition.h"

#include <errno.h>

#include <limits>

#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

timespec MonotonicDeadline(int64_t startUs, int64_t durationUs) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t at;
    // Tested before adding, since signed overflow is undefined. Normally 1500000 plus 700000 gives
    // 2200000, hence 2 s and 200000000 ns.
    if (durationUs > 0 && startUs > kMax - durationUs) {
        at = kMax;
    } else {
        at = startUs + durationUs;
    }
    if (at < 0) at = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(at / 1000000);
    ts.tv_nsec = static_cast<long>(at % 1000000) * 1000;
    return ts;
}

ConditionPosix::ConditionPosix() {
    _mutex.Init();
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&_cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        // The destructor does not run when a constructor throws, so the mutex must be destroyed
        // here.
        _mutex.Destroy();
        throw SystemException(rc);
    }
}

ConditionPosix::~ConditionPosix() {
    pthread_cond_destroy(&_cond);
    _mutex.Destroy();
}

bool ConditionPosix::Wait(Lockable& lock) { return Block(lock, nullptr); }

bool ConditionPosix::TimedWait(Lockable& lock, int64_t microseconds) {
    if (microseconds < 0) return false;
    return Block(lock, &microseconds);
}

namespace {
// The way out of a wait: the waiter leaves the count, the internal mutex is
// released, and only then is the caller's lock taken again, so the two locks
// are never waited for in the opposite order.
class Leave {
public:
    Leave(Mutex& inner, Lockable& outer, int64_t& waiters)
        : _inner(inner), _outer(outer), _waiters(waiters) {}
    ~Leave() {
        // Runs on exceptions too, and while the internal mutex is still held, as the count
        // requires.
        --_waiters;
        _inner.Unlock();
        _outer.Lock();
    }

private:
    Mutex& _inner;
    Lockable& _outer;
    int64_t& _waiters;
};
}  // namespace

bool ConditionPosix::Block(Lockable& lock, const int64_t* microseconds) {
    // The internal mutex is taken before the caller's lock is released, so no
    // Signal falls between the release and the wait.
    _mutex.Lock();
    lock.Unlock();
    ++_waiters;
    Leave leave(_mutex, lock, _waiters);

    if (!microseconds) {
        for (;;) {
            int rc = _mutex.WaitOn(&_cond, nullptr);
            if (rc != 0) throw SystemException(rc);
            // Zero here means a spurious wakeup or a grant already taken by another waiter, so the
            // thread waits again.
            if (_pending > 0) {
                --_pending;
                return true;
            }
        }
    }

    const int64_t t = *microseconds;
    const int64_t start = GetMonotonicTimeUs();
    const timespec deadline = MonotonicDeadline(start, t);
    for (;;) {
        int rc = _mutex.WaitOn(&_cond, &deadline);
        if (rc != 0 && rc != ETIMEDOUT) throw SystemException(rc);
        int64_t remaining = t - (GetMonotonicTimeUs() - start);
        // The grant is checked before the time-out, so a Signal that arrives just as the deadline
        // passes is still consumed and reported as true.
        bool took = _pending > 0;
        if (took) --_pending;
        if (took || rc == ETIMEDOUT || remaining < 0) return took;
    }
}

void ConditionPosix::Signal() {
    _mutex.Lock();
    // The cap stops grants from being stored for later waiters: with two waiters, three quick
    // signals leave _pending at 2.
    if (_pending < _waiters) ++_pending;
    int rc = pthread_cond_signal(&_cond);
    _mutex.Unlock();
    if (rc != 0) throw SystemException(rc);
}

void ConditionPosix::Broadcast() {
    _mutex.Lock();
    // Assigned, not added: three waiters with one grant outstanding need three grants, not four.
    _pending = _waiters;
    int rc = pthread_cond_broadcast(&_cond);
    _mutex.Unlock();
    if (rc != 0) throw SystemException(rc);
}

WaitableObjectImpl::WaitableObjectImpl() { GetSystemFactory()->CreateCondition(_condition); }

WaitableObjectImpl::WaitableObjectImpl(const WaitableObjectImpl& other)
    : Object(),
      LockableObject(),
      WaitableObject(),
      LockableObjectImpl(other) {
    GetSystemFactory()->CreateCondition(_condition);
}

WaitableObjectImpl::~WaitableObjectImpl() = default;

// The object passes itself as the lock, so it is unlocked during the wait and other threads can
// change its state and notify.
void WaitableObjectImpl::Wait() { _condition->Wait(*this); }

bool WaitableObjectImpl::TimedWait(int64_t microseconds) {
    return _condition->TimedWait(*this, microseconds);
}

void WaitableObjectImpl::Notify() { _condition->Signal(); }

void WaitableObjectImpl::NotifyAll() { _condition->Broadcast(); }

}  // namespace Quillet::System
