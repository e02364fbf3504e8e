/*
 * Decides whether a remote call may run, from the method called and the login data kept on its
 * session. Validate lets free methods through first, then looks for the login data, then checks
 * the user; a refusal goes onto the response as a fault. IsPrivileged applies the same user rule
 * outside a call. Init sets up the user directory and tests it with one lookup, while the checks
 * themselves read only the session.
 */
#include "brix/qel/service/QelAccessChecker.h"

#include "bindings/brix/brix.fault.h"
#include "bindings/zund/zund.fault.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/rpc/Activation.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/session/Session.h"
#include "quillet/main/session/UserDirectory.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be local to its source file.
const char KvxServiceAccountName[] = "srvagnt";

namespace {

Quillet::Service::Logger* Root() { return Quillet::Service::GetDefaultLogger(); }

Ref<Quillet::Authorize::UserDirectory>& Directory() {
    static auto* directory = new Ref<Quillet::Authorize::UserDirectory>;  // until process end
    return *directory;
}

// "selectCommonVersions" is free on every type, but "login" only on the service object's own type,
// so a method of that name elsewhere still needs a session. A null method is not free.
bool IsFreeMethod(const Ostik::ManagedMethod* method) {
    if (!method) return false;
    if (method->GetName() == "selectCommonVersions") return true;
    const Ostik::ManagedObjectType* owner = method->GetOwnerType();
    return method->GetName() == "login" && owner &&
           owner == Brix::QelService::_GetStaticType();
}

// Without a response there is nowhere to put the fault, but Validate still returns false.
void Refuse(Ostik::Activation* activation, Ostik::MethodFault* fault) {
    if (Ostik::ActivationResponse* response = activation->GetResponse())
        response->SetError(fault);
}

// Null for a missing session, a session without auth data, and one whose data is of another type.
// Callers treat all three as not logged in.
Ref<QelSessionAuthData> AuthDataOf(Quillet::Session* session) {
    Ref<Quillet::SessionAuthData> data;
    if (session) session->GetAuthData(data);
    return Ref<QelSessionAuthData>(dynamic_cast<QelSessionAuthData*>(data.GetPtr()));
}

bool MayCallEverything(QelSessionAuthData& auth) {
    return auth.GetUserName() == KvxServiceAccountName || auth.HasAdminRole();
}

}  // namespace

bool QelAccessChecker::Init() {
    try {
        std::string principal;
        KvxConfig::GetString(principal, "root", "auth.defaultPrincipal");
        const bool isGroup = KvxConfig::GetBool(false, "auth.defaultPrincipalIsGroup");
        Directory() = new Quillet::Authorize::UserDirectoryPosix(principal, isGroup);
    } catch (const Quillet::Exception&) {
        QUILLET_LOG(Root(), Level::Error, "[QelAccessChecker] Unable to create user directory");
        return false;
    }
    try {
        // Only the exception matters here; the result is not kept. The name is fixed and does not
        // follow auth.defaultPrincipal.
        Directory()->LookupPrincipal("root", true);
    } catch (const Quillet::Authorize::AuthException& e) {
        QUILLET_LOG(Root(), Level::Error, "[QelAccessChecker] Error getting admin group info: %1",
                    e);
        return false;
    }
    return true;
}

// A disabled checker passes every call, even one without a session. The two refusals differ: no
// auth data gives NotAuthenticated, while a known user without the rights gives NoPermission.
bool QelAccessChecker::Validate(Ostik::Activation* activation) const {
    if (!_enabled) return true;
    const Ostik::ManagedMethod* method = activation->GetMethod();
    if (IsFreeMethod(method)) return true;
    const std::string name = method ? method->GetName() : std::string();
    Quillet::Session* session = activation->GetSession();
    Ref<QelSessionAuthData> auth = AuthDataOf(session);
    if (!auth) {
        QUILLET_LOG(Root(), Level::Warning,
                    "No auth data found for privileged operation %1 (session=%2)", name,
                    session ? session->GetLogName() : std::string("<none>"));
        Ref<Brix::Fault::NotAuthenticated> fault(new Brix::Fault::NotAuthenticated());
        Refuse(activation, fault.GetPtr());
        return false;
    }
    if (MayCallEverything(*auth)) return true;
    QUILLET_LOG(Root(), Level::Verbose, "Disallowing method %1 for user %2", name,
                auth->GetUserName());
    Ref<Zund::Fault::NoPermission> fault(new Zund::Fault::NoPermission());
    Refuse(activation, fault.GetPtr());
    return false;
}

int32_t QelAccessChecker::CheckSessionAuthData(Quillet::Session* session) {
    if (!AuthDataOf(session))
        QUILLET_LOG(Root(), Level::Warning,
                    "[QelAccessChecker] No auth data found for privileged operation");
    return 0;
}

// Static, so it does not see whether a checker is enabled: an ordinary user gets false here even
// where Validate would let the call through.
bool QelAccessChecker::IsPrivileged(Quillet::Session* session) {
    Ref<QelSessionAuthData> auth = AuthDataOf(session);
    return auth && MayCallEverything(*auth);
}
