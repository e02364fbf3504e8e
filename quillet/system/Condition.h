#pragma once
// Conditions and the waitable base. Timed waits run on CLOCK_MONOTONIC, so
// setting the wall clock neither stretches nor cuts them.

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class WaitableObject : public virtual LockableObject {
public:
    // The caller holds the object's lock around Wait and TimedWait.
    virtual void Wait() = 0;
    // True when woken, false on time-out.
    virtual bool TimedWait(int64_t microseconds) = 0;
    virtual void Notify() = 0;
    virtual void NotifyAll() = 0;

protected:
    ~WaitableObject() = default;
};

class Condition : public virtual Object {
public:
    // The caller holds lock when calling and holds it again on return, on
    // every path. Wait always answers true.
    virtual bool Wait(Lockable& lock) = 0;
    // True when a wakeup was granted, false on time-out; a negative time-out
    // answers false at once without releasing lock.
    virtual bool TimedWait(Lockable& lock, int64_t microseconds) = 0;
    // Grants one wakeup to a thread already waiting; none waiting: no effect.
    virtual void Signal() = 0;
    // Grants a wakeup to every thread already waiting.
    virtual void Broadcast() = 0;

protected:
    virtual ~Condition() = default;
};

// Each granted wakeup releases exactly one waiter, however many threads the
// system wakes.
class ConditionPosix : public Condition, public ObjectImpl {
public:
    ConditionPosix();
    ~ConditionPosix() override;

    bool Wait(Lockable& lock) override;
    bool TimedWait(Lockable& lock, int64_t microseconds) override;
    void Signal() override;
    void Broadcast() override;

private:
    bool Block(Lockable& lock, const int64_t* microseconds);

    Mutex _mutex;
    pthread_cond_t _cond;
    int64_t _waiters = 0;
    int64_t _pending = 0;
};

// The CLOCK_MONOTONIC deadline durationUs after startUs, saturated at the
// largest representable instant. Both are monotonic microseconds.
timespec MonotonicDeadline(int64_t startUs, int64_t durationUs);

class WaitableObjectImpl : public virtual WaitableObject, public LockableObjectImpl {
public:
    WaitableObjectImpl();
    // A copy has a mutex and a condition of its own.
    WaitableObjectImpl(const WaitableObjectImpl& other);
    WaitableObjectImpl& operator=(const WaitableObjectImpl&) { return *this; }
    ~WaitableObjectImpl() override;

    void Wait() override;
    bool TimedWait(int64_t microseconds) override;
    void Notify() override;
    void NotifyAll() override;

private:
    Ref<Condition> _condition;
};

}  // namespace Quillet::System
