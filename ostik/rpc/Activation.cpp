#include "ostik/rpc/Activation.h"

#include <atomic>

#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/StringUtil.h"

namespace Ostik {

namespace {
thread_local Activation* t_current = nullptr;
std::atomic<AdapterServer*> g_adapterServer{nullptr};
}  // namespace

Activation::Activation(MoRef* target, const ManagedMethod* method,
                       const std::vector<Quillet::Ref<Any>>& arguments,
                       Quillet::Session* session, RequestContext* context,
                       ActivationResponse* response, const Version* version,
                       std::shared_ptr<std::string> requestText, int64_t clockTolerance)
    : _target(target),
      _method(const_cast<ManagedMethod*>(method)),
      _arguments(arguments),
      _session(session),
      _context(context),
      _response(response),
      _version(version),
      _requestText(std::move(requestText)),
      _clockTolerance(clockTolerance) {}

Activation::Activation(MoRef* target, const ManagedMethod* method,
                       const std::vector<Quillet::Ref<Any>>& arguments,
                       Quillet::Session* session, RequestContext* context,
                       ActivationResponse* response, const Version* version)
    : Activation(target, method, arguments, session, context, response, version, nullptr,
                 0) {}

Activation::~Activation() = default;

std::string Activation::ToString() const {
    // The session by its log name: its id is a credential.
    std::string session = _session ? _session->GetLogName() : std::string("<none>");
    std::string target = _target ? _target->GetId() : std::string("<none>");
    std::string method = _method ? _method->GetName() : std::string("<none>");
    return Quillet::FormatString("<%1, %2, %3>", session, target, method);
}

Activation* Activation::GetCurrent() {
    return t_current;
}

void Activation::SetCurrent(Activation* activation) {
    if (activation == t_current) return;
    Activation* previous = t_current;
    if (activation) activation->IncRef();
    t_current = activation;
    if (previous) previous->DecRef();
}

ActivationScope::ActivationScope(Activation* activation, Activation* restore)
    : _restore(restore) {
    Activation* current = t_current;
    if (activation != current) {
        if (!restore && current) {
            t_current = nullptr;
            current->DecRef();
        }
        t_current = activation;
        if (activation) activation->IncRef();
    } else if (restore && activation) {
        activation->IncRef();
    }
}

ActivationScope::~ActivationScope() {
    Activation* current = t_current;
    t_current = _restore;
    if (current) current->DecRef();
}

void AdapterServer::FilterResult(Activation*, Any* value, Quillet::Ref<Any>& out) {
    out = value;
}

void AdapterServer::RegisterObject(ManagedObject*) {
    throw Quillet::NotSupportedException("RegisterObject");
}

AdapterServer* GetAdapterServer() {
    return g_adapterServer.load();
}

void SetAdapterServer(AdapterServer* server) {
    if (server) server->IncRef();
    AdapterServer* old = g_adapterServer.exchange(server);
    if (old) old->DecRef();
}

std::string MakeSessionScopedMoId(Quillet::Session* session) {
    // The log name stands for the session: its id is a credential and never
    // part of an object id.
    return "session[" + session->GetLogName() + "]" + Quillet::GenerateUuid();
}

}  // namespace Ostik
