#pragma once
// A reader-writer lock that runs a change notification whenever an
// exclusive hold ends, while the releasing thread still holds the lock
// shared: managed objects record the property changes of one write batch
// there.

#include "quillet/system/RWLock.h"

namespace Quillet::System {

class RWLockableNotifiedObject : public virtual RWLockableObject {
public:
    // Runs at every end (release or downgrade) of an exclusive hold.
    virtual void ChangeNotification() = 0;
    // Whether changes made under an exclusive hold may wait for the
    // notification.
    virtual bool AcceptsBatchedNotification() const = 0;

protected:
    ~RWLockableNotifiedObject() = default;
};

class RWLockableNotifiedObjectImpl : public virtual RWLockableNotifiedObject, public RWLockableObjectImpl {
public:
    void Unlock() override {
        if (RWLockableObjectImpl::IsLockedExclusive()) {
            RWLockableObjectImpl::Downgrade();
            struct Release {
                RWLockableNotifiedObjectImpl* self;
                ~Release() { self->RWLockableObjectImpl::Unlock(); }
            } release{this};
            ChangeNotification();
            return;
        }
        RWLockableObjectImpl::Unlock();
    }
    void Downgrade() override {
        RWLockableObjectImpl::Downgrade();
        ChangeNotification();
    }
    bool AcceptsBatchedNotification() const override { return true; }
};

}  // namespace Quillet::System
