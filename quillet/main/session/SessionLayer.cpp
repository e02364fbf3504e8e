#include "quillet/main/session/SessionLayer.h"

#include "quillet/main/service/App.h"
#include "quillet/main/session/Impersonate.h"
#include "quillet/main/session/Session.h"
#include "quillet/posix/Impersonator.h"

namespace Quillet {

namespace {

// The App's pool, kept for the life of the process.
SessionPool* CreateAppSessionPool() {
    static Ref<SessionPool>* pool = new Ref<SessionPool>();
    if (!*pool) CreateSessionPool(nullptr, *pool);
    return pool->GetPtr();
}

}  // namespace

void RegisterSessionLayer() {
    System::RegisterImpersonatorPosix();
    Service::AppLayerHooks hooks;
    hooks.createSessionPool = &CreateAppSessionPool;
    hooks.enableStackTracer = &EnableStackTracer;
    hooks.initImpersonation = &Impersonate::InitImpersonation;
    hooks.shutdownImpersonation = &Impersonate::ShutdownImpersonation;
    Service::SetAppLayerHooks(hooks);
}

}  // namespace Quillet
