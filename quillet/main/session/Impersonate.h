#pragma once
// Impersonation: a session records which local user to become, and the
// thread that serves the session switches to that user and back. Set up by
// the App when "quillet/impersonate" is true.

#include <string>

#include "quillet/main/session/Session.h"
#include "quillet/posix/AuthToken.h"
#include "quillet/posix/Impersonator.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Impersonate {

inline constexpr const char* ImpersonationContextKey = "ImpersonationContext";

class ImpersonateManager : public virtual Object {
public:
    // NotInitializedException before set-up; the session's own exceptions
    // when it is closed or already has a context.
    virtual void SetImpersonation(Session* session, const std::string& userName,
                                  System::AuthTokenHelper* token) = 0;
    virtual void ClearImpersonation(Session* session) = 0;
    virtual bool IsImpersonating(Session* session) = 0;
    // False, and nothing changes, for a session without a context.
    virtual bool ApplyImpersonation(Session* session) = 0;
    virtual bool RevertImpersonation() = 0;
    virtual std::string GetEffectiveUserName() = 0;

protected:
    virtual ~ImpersonateManager() = default;
};

class ImpersonateManagerImpl final : public ImpersonateManager, public ObjectImpl {
public:
    // The impersonator comes from the system factory.
    ImpersonateManagerImpl();

    void SetImpersonation(Session* session, const std::string& userName,
                          System::AuthTokenHelper* token) override;
    void ClearImpersonation(Session* session) override;
    bool IsImpersonating(Session* session) override;
    bool ApplyImpersonation(Session* session) override;
    bool RevertImpersonation() override;
    std::string GetEffectiveUserName() override;

private:
    Ref<System::Impersonator> _impersonator;
};

class ImpersonateSessionObject final : public SessionObject, public ObjectImpl {
public:
    ImpersonateSessionObject(const std::string& userName, System::AuthTokenHelper* token)
        : _userName(userName), _token(token) {}

    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}
    const std::string& GetUserName() const { return _userName; }
    System::AuthTokenHelper* GetToken() const { return _token.GetPtr(); }

private:
    const std::string _userName;
    const Ref<System::AuthTokenHelper> _token;
};

// AlreadyInitializedException on a second call.
void InitImpersonation();
void ShutdownImpersonation();
// The process-wide manager, or null when impersonation is not set up.
void GetImpersonateManager(Ref<ImpersonateManager>& out);

}  // namespace Quillet::Impersonate
