/*
 * Turns the outcome of a call into a finished SOAP reply by letting a SoapBinding, built for the
 * request's version, serialize it. Each outcome sets the status, serializes, then finishes the
 * reply. SetMethod comes before SetResult, which needs the method and its form.
 */
#include "ostik/soap/service/SoapActivationResponse.h"

#include "ostik/soap/SoapBinding.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "quillet/main/session/Session.h"

namespace Ostik::Soap {

SoapActivationResponseImpl::SoapActivationResponseImpl(
    const Version* version, Reply* reply, Quillet::Service::Logger* logger,
    Quillet::Session* session, RequestContext* context, std::string serverGuid)
    : _reply(reply),
      _logger(logger),
      _version(version),
      _session(session),
      _context(context),
      _serverGuid(std::move(serverGuid)) {}

SoapActivationResponseImpl::~SoapActivationResponseImpl() = default;

void SoapActivationResponseImpl::SetMethod(const ManagedMethod* method, bool plainForm) {
    _method = const_cast<ManagedMethod*>(method);
    _plainForm = plainForm ? 1 : 0;
}

void SoapActivationResponseImpl::SetResult(Any* result) {
    Quillet::Ref<SoapBinding> binding = Quillet::MakeRef<SoapBinding>(
        _version, _logger.GetPtr(), std::string(), _serverGuid);
    _reply->SetOkStatus();
    binding->SerializeResponse(_reply.GetPtr(), _method.GetPtr(), result,
                               _plainForm != 0);
    // Reached only if serialization did not throw; otherwise the envelope stays unfinished.
    _reply->Finish();
}

void SoapActivationResponseImpl::SetError(MethodFault* fault) {
    // The reset comes first because a failed result may already have started the envelope; the
    // fault then begins a new one.
    _reply->ResetFault();
    SetErrorInt(fault);
}

void SoapActivationResponseImpl::SetInvalidRequestError(MethodFault* fault) {
    _reply->ResetFaultAndClose();
    SetErrorInt(fault);
}

// Expects the caller to have reset the reply. The two public error methods differ only in which
// reset they choose.
void SoapActivationResponseImpl::SetErrorInt(MethodFault* fault) {
    Quillet::Ref<SoapBinding> binding = Quillet::MakeRef<SoapBinding>(
        _version, _logger.GetPtr(), std::string(), _serverGuid);
    _reply->SetFaultStatus();
    binding->SerializeFault(_reply.GetPtr(), _method.GetPtr(), fault);
    _reply->FinishFault();
}

}  // namespace Ostik::Soap
