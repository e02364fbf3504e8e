#pragma once
// Scope guards over a Lockable or a plain mutex record. Their destructors
// never let an exception out: a failing unlock or relock ends the process.

#include "quillet/system/Mutex.h"

namespace Quillet::System {

class Locker {
public:
    explicit Locker(Lockable& lock) : _lockable(&lock), _isRecord(false) { lock.Lock(); }
    explicit Locker(Mutex& mutex) : _mutex(&mutex), _isRecord(true) { mutex.Lock(); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;
    ~Locker() noexcept;

private:
    union {
        Lockable* _lockable;
        Mutex* _mutex;
    };
    bool _isRecord;
};

// Releases a lock the caller holds for the scope and takes it back at its
// end, also when the scope is left by an exception.
class Unlocker {
public:
    explicit Unlocker(Lockable& lock) : _lockable(&lock), _isRecord(false) { lock.Unlock(); }
    explicit Unlocker(Mutex& mutex) : _mutex(&mutex), _isRecord(true) { mutex.Unlock(); }
    Unlocker(const Unlocker&) = delete;
    Unlocker& operator=(const Unlocker&) = delete;
    ~Unlocker() noexcept;

private:
    union {
        Lockable* _lockable;
        Mutex* _mutex;
    };
    bool _isRecord;
};

}  // namespace Quillet::System
