#pragma once
// Switching the calling thread to a local user's identity and back. Only the
// calling thread's group ids and effective user id change, so one thread can
// serve a user while the others keep the superuser's identity; the process
// must run as the superuser.

#include <string>

#include "quillet/posix/AuthToken.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class Impersonator : public virtual Object {
public:
    // Without a token one is made for the name. SystemException on failure;
    // the steps taken before it stay in effect and the caller must revert.
    virtual bool Impersonate(const std::string& userName, AuthTokenHelper* token) = 0;
    virtual bool RevertToSelf() = 0;
    // The login name of the calling thread's effective user.
    virtual std::string GetEffectiveUserName() = 0;

protected:
    virtual ~Impersonator() = default;
};

class ImpersonatorPosix final : public Impersonator, public ObjectImpl {
public:
    bool Impersonate(const std::string& userName, AuthTokenHelper* token) override;
    bool RevertToSelf() override;
    std::string GetEffectiveUserName() override;
};

// Makes the system factory's CreateImpersonator build ImpersonatorPosix;
// called during single-threaded start-up.
void RegisterImpersonatorPosix();

}  // namespace Quillet::System
