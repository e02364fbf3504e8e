#pragma once
// The reader-writer lock cores and the lock objects over them. state counts
// the shared holders, or is exactly the top bit while the lock is held
// exclusively; the exclusive holder also holds the writer mutex for its whole
// hold.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "quillet/system/Mutex.h"
#include "quillet/system/RWLock.h"

namespace Quillet::System {

constexpr uint32_t kRWLockExclusive = 0x80000000u;

// Writers wait on a condition of the writer mutex; new readers are let in
// while writers wait. Used only with per-thread counts.
class UnfairRWLockImpl {
public:
    UnfairRWLockImpl();
    ~UnfairRWLockImpl();
    UnfairRWLockImpl(const UnfairRWLockImpl&) = delete;
    UnfairRWLockImpl& operator=(const UnfairRWLockImpl&) = delete;

    void AcquireShared();
    void AcquireExclusive();
    void ReleaseShared();
    void ReleaseExclusive();
    bool Upgrade();
    void DowngradeHold();
    bool IsExclusiveHolder() const { return _writer.IsLockedByCurrentThread(); }

private:
    void WaitForState();

    std::atomic<uint32_t> _state{0};
    Mutex _writer;
    std::atomic<uint8_t> _upgrading{0};
    Mutex _upgrade;
    pthread_cond_t _writerCond;
    int32_t _waitingWriters = 0;  // under the writer mutex
};

// New readers queue behind waiting writers; writers wait for the last reader
// on an auto-reset gate.
class FairRWLockImpl {
public:
    FairRWLockImpl();
    ~FairRWLockImpl();
    FairRWLockImpl(const FairRWLockImpl&) = delete;
    FairRWLockImpl& operator=(const FairRWLockImpl&) = delete;

    void AcquireShared();
    void AcquireExclusive();
    void ReleaseShared();
    void ReleaseExclusive();
    bool Upgrade();
    void DowngradeHold();
    bool IsExclusiveHolder() const { return _writer.IsLockedByCurrentThread(); }

    // The plain form, without per-thread counts: shared holds do not nest.
    void LockShared() { AcquireShared(); }
    void LockExclusive() { AcquireExclusive(); }
    void Unlock();
    bool TryUpgrade() { return Upgrade(); }
    void Downgrade() { DowngradeHold(); }
    bool IsLockedShared() const;  // not available: ends the process
    bool IsLockedExclusive() const { return IsExclusiveHolder(); }
    bool IsUnlocked() const;  // not available: ends the process

private:
    void GateWait();
    void GateSet();

    std::atomic<uint32_t> _state{0};
    Mutex _writer;
    std::atomic<uint8_t> _upgrading{0};
    Mutex _upgrade;
    std::atomic<uint32_t> _writersWaiting{0};
    Mutex _gateMutex;
    pthread_cond_t _gateCond;
    bool _gateSignalled = false;  // under the gate mutex
    int32_t _gateWaiters = 0;     // under the gate mutex
};

// Per-thread shared-hold counts, one table per thread for every lock of the
// two counted kinds; only the first shared hold of a thread reaches the core.
class RWLockTlsTable {
public:
    // The counter of lock on this thread, or null.
    static uint32_t* Find(const void* lock);
    static uint32_t& GetOrAdd(const void* lock);
    static void Remove(const void* lock);
};

template <class Core>
class RWLockWithTls {
public:
    void LockShared() {
        uint32_t& count = RWLockTlsTable::GetOrAdd(this);
        if (++count > 1) return;
        _core.AcquireShared();
    }
    void LockExclusive() { _core.AcquireExclusive(); }
    void Unlock() {
        uint32_t* count = RWLockTlsTable::Find(this);
        if (!count) {
            _core.ReleaseExclusive();
            return;
        }
        if (--*count == 0) {
            _core.ReleaseShared();
            RWLockTlsTable::Remove(this);
        }
    }
    // Refused unless the caller holds the lock shared exactly once: with
    // nested shared holds the later Unlock calls could not tell the exclusive
    // hold from the remaining shares.
    bool TryUpgrade() {
        uint32_t* count = RWLockTlsTable::Find(this);
        if (!count || *count != 1) return false;
        if (!_core.Upgrade()) return false;
        RWLockTlsTable::Remove(this);
        return true;
    }
    void Downgrade() {
        _core.DowngradeHold();
        RWLockTlsTable::GetOrAdd(this) = 1;
    }
    bool IsLockedShared() const {
        uint32_t* count = RWLockTlsTable::Find(this);
        return count && *count > 0;
    }
    bool IsLockedExclusive() const { return _core.IsExclusiveHolder(); }
    bool IsUnlocked() const {
        uint32_t* count = RWLockTlsTable::Find(this);
        return (!count || *count == 0) && !_core.IsExclusiveHolder();
    }

private:
    Core _core;
};

template <class Core>
class RWLockObjImpl final : public RWLockableObject, public ObjectImpl {
public:
    void LockShared() override { _core.LockShared(); }
    void LockExclusive() override { _core.LockExclusive(); }
    void Unlock() override { _core.Unlock(); }
    bool TryUpgrade() override { return _core.TryUpgrade(); }
    void Downgrade() override { _core.Downgrade(); }
    bool IsLockedShared() const override { return _core.IsLockedShared(); }
    bool IsLockedExclusive() const override { return _core.IsLockedExclusive(); }
    bool IsUnlocked() const override { return _core.IsUnlocked(); }

private:
    Core _core;
};

using UnfairRWLock = RWLockObjImpl<RWLockWithTls<UnfairRWLockImpl>>;
using FairCountedRWLock = RWLockObjImpl<RWLockWithTls<FairRWLockImpl>>;
using FairPlainRWLock = RWLockObjImpl<FairRWLockImpl>;

// The lock of a kind: 0 unfair with per-thread counts, 1 and 3 fair with
// per-thread counts, any other fair without.
Ref<RWLockableObject> MakeRWLock(int32_t kind);

}  // namespace Quillet::System
