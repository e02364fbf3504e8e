#pragma once
// Reader-writer locks: the interface, the counted lock object that classes
// inherit, and the scope guards. The system factory makes the lock objects
// by kind (CreateRWLock).

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

// The queries speak of the calling thread only.
class RwLockable {
public:
    virtual void LockShared() = 0;
    virtual void LockExclusive() = 0;
    // Releases whichever hold the caller has.
    virtual void Unlock() = 0;
    // Only for a shared holder: true when the caller now holds the lock
    // exclusively; false at once when another thread is upgrading (the caller
    // keeps its shared hold).
    virtual bool TryUpgrade() = 0;
    // Only for the exclusive holder: the hold becomes a single shared one.
    virtual void Downgrade() = 0;
    virtual bool IsLockedShared() const = 0;
    virtual bool IsLockedExclusive() const = 0;
    virtual bool IsUnlocked() const = 0;

protected:
    ~RwLockable() = default;
};

class RWLockableObject : public RwLockable, public virtual Object {
protected:
    ~RWLockableObject() = default;
};

// Base of classes with their own reader-writer lock (fair, shared holds
// re-entrant).
class RWLockableObjectImpl : public virtual RWLockableObject, public ObjectImpl {
public:
    RWLockableObjectImpl();
    RWLockableObjectImpl(const RWLockableObjectImpl&) = delete;
    RWLockableObjectImpl& operator=(const RWLockableObjectImpl&) = delete;
    ~RWLockableObjectImpl() override;

    void LockShared() override { _lock->LockShared(); }
    void LockExclusive() override { _lock->LockExclusive(); }
    void Unlock() override { _lock->Unlock(); }
    bool TryUpgrade() override { return _lock->TryUpgrade(); }
    void Downgrade() override { _lock->Downgrade(); }
    bool IsLockedShared() const override { return _lock->IsLockedShared(); }
    bool IsLockedExclusive() const override { return _lock->IsLockedExclusive(); }
    bool IsUnlocked() const override { return _lock->IsUnlocked(); }

private:
    Ref<RWLockableObject> _lock;
};

// Guards; an exception from the unlock in a destructor ends the process.
class ReadLocker {
public:
    explicit ReadLocker(RwLockable& lock) : _lock(lock) { lock.LockShared(); }
    ReadLocker(const ReadLocker&) = delete;
    ReadLocker& operator=(const ReadLocker&) = delete;
    ~ReadLocker() noexcept { _lock.Unlock(); }

private:
    RwLockable& _lock;
};

class WriteLocker {
public:
    explicit WriteLocker(RwLockable& lock) : _lock(lock) { lock.LockExclusive(); }
    WriteLocker(const WriteLocker&) = delete;
    WriteLocker& operator=(const WriteLocker&) = delete;
    ~WriteLocker() noexcept { _lock.Unlock(); }

private:
    RwLockable& _lock;
};

}  // namespace Quillet::System
