#include "quillet/main/session/Impersonate.h"

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::Impersonate {

namespace Level = Service::Level;

namespace {

System::Mutex g_managerMutex;
Ref<ImpersonateManager>* g_manager = new Ref<ImpersonateManager>();

Ref<ImpersonateSessionObject> FindContext(Session* session) {
    Ref<SessionObject> object;
    session->GetSessionObject(ImpersonationContextKey, object);
    return Ref<ImpersonateSessionObject>(CheckedCast<ImpersonateSessionObject>(object.GetPtr()));
}

}  // namespace

ImpersonateManagerImpl::ImpersonateManagerImpl() {
    System::GetSystemFactory()->CreateImpersonator(_impersonator);
}

void ImpersonateManagerImpl::SetImpersonation(Session* session, const std::string& userName,
                                              System::AuthTokenHelper* token) {
    Ref<ImpersonateManager> manager;
    GetImpersonateManager(manager);
    if (!manager) {
        QUILLET_LOG(Service::GetDefaultLogger(), Level::Error, "Impersonation not initialized");
        throw NotInitializedException("impersonation", "not initialized");
    }
    Ref<ImpersonateSessionObject> context(new ImpersonateSessionObject(userName, token));
    session->SetSessionObject(ImpersonationContextKey, context.GetPtr());
    QUILLET_LOG(Service::GetDefaultLogger(), Level::Info, "Impersonating user %1 in session %2",
                userName, session->GetLogName());
}

void ImpersonateManagerImpl::ClearImpersonation(Session* session) {
    session->SetSessionObject(ImpersonationContextKey, nullptr);
    QUILLET_LOG(Service::GetDefaultLogger(), Level::Info, "Stopped impersonating in session %1",
                session->GetLogName());
}

bool ImpersonateManagerImpl::IsImpersonating(Session* session) {
    Ref<SessionObject> object;
    session->GetSessionObject(ImpersonationContextKey, object);
    return static_cast<bool>(object);
}

bool ImpersonateManagerImpl::ApplyImpersonation(Session* session) {
    Ref<ImpersonateSessionObject> context = FindContext(session);
    if (!context) return false;
    return _impersonator->Impersonate(context->GetUserName(), context->GetToken());
}

bool ImpersonateManagerImpl::RevertImpersonation() { return _impersonator->RevertToSelf(); }

std::string ImpersonateManagerImpl::GetEffectiveUserName() {
    return _impersonator->GetEffectiveUserName();
}

void InitImpersonation() {
    Ref<ImpersonateManager> made(new ImpersonateManagerImpl());
    System::Locker hold(g_managerMutex);
    if (*g_manager) throw AlreadyInitializedException();
    *g_manager = made;
}

void ShutdownImpersonation() {
    Ref<ImpersonateManager> old;
    System::Locker hold(g_managerMutex);
    old = std::move(*g_manager);
}

void GetImpersonateManager(Ref<ImpersonateManager>& out) {
    System::Locker hold(g_managerMutex);
    out = *g_manager;
}

}  // namespace Quillet::Impersonate
