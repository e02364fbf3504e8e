#pragma once
// Mutexes and the lockable base that most core classes inherit. None of these
// locks is re-entrant: a thread must not lock what it already holds.

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class Lockable {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsLockedByCurrentThread() const = 0;

protected:
    ~Lockable() = default;
};

class LockableObject : public Lockable, public virtual Object {
protected:
    ~LockableObject() = default;
};

// Plain mutex record, embedded by value where no counted object is wanted.
// Constant-initialised, so a global record is usable before any constructor
// runs. It records its holder so that IsLockedByCurrentThread needs no call.
class Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Makes the record fresh (free, default attributes); only for a record
    // that is not in use, such as one after Destroy.
    void Init();
    // Makes the record fresh and lets a contended Lock spin briefly before it
    // sleeps: for records held only for a few instructions at a time by
    // threads that are mostly running. Like Init, only for a record not in use.
    void InitSpinning();
    void Lock();
    void Unlock();
    void Destroy();
    bool IsLockedByCurrentThread() const {
        return _owner.load(std::memory_order_relaxed) == pthread_self();
    }

    // Waits on cond with this record held; the holder is cleared for the wait
    // and restored after. deadline null waits without limit. Returns the
    // system's result (0, ETIMEDOUT or an error number).
    int WaitOn(pthread_cond_t* cond, const timespec* deadline);

private:
    pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<pthread_t> _owner{0};
};

class MutexImpl : public LockableObject, public ObjectImpl {
public:
    MutexImpl();
    ~MutexImpl() override;

    void Lock() override { _mutex.Lock(); }
    void Unlock() override { _mutex.Unlock(); }
    bool IsLockedByCurrentThread() const override { return _mutex.IsLockedByCurrentThread(); }

private:
    Mutex _mutex;
};

// Base of classes that carry their own mutex.
class LockableObjectImpl : public virtual LockableObject, public ObjectImpl {
public:
    LockableObjectImpl();
    // A copy has a mutex of its own; assignment keeps each side's.
    LockableObjectImpl(const LockableObjectImpl& other);
    LockableObjectImpl& operator=(const LockableObjectImpl&) { return *this; }
    ~LockableObjectImpl() override;

    void Lock() override { _lock->Lock(); }
    void Unlock() override { _lock->Unlock(); }
    bool IsLockedByCurrentThread() const override { return _lock->IsLockedByCurrentThread(); }

private:
    Ref<LockableObject> _lock;
};

}  // namespace Quillet::System
