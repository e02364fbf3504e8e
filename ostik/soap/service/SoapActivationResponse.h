#pragma once
// The server's activation response: a running call delivers its result or
// fault through it, written in the request's version into the SOAP reply.

#include <cstdint>
#include <string>

#include "ostik/rpc/Activation.h"
#include "ostik/soap/Reply.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Session;
}

namespace Ostik::Soap {

class SoapActivationResponseImpl final : public ActivationResponse,
                                         public Quillet::ObjectImpl {
  public:
    SoapActivationResponseImpl(const Version* version, Reply* reply,
                               Quillet::Service::Logger* logger,
                               Quillet::Session* session, RequestContext* context,
                               std::string serverGuid);
    ~SoapActivationResponseImpl() override;

    void SetMethod(const ManagedMethod* method, bool plainForm);
    // 200 and the response element.
    void SetResult(Any* result) override;
    // The reply reset to 500, then the fault.
    void SetError(MethodFault* fault) override;
    // The same with the connection closed after the answer.
    void SetInvalidRequestError(MethodFault* fault);

  private:
    void SetErrorInt(MethodFault* fault);

    Quillet::Ref<Reply> _reply;
    Quillet::Ref<Quillet::Service::Logger> _logger;
    Quillet::Ref<ManagedMethod> _method;
    uint8_t _plainForm = 1;
    const Version* _version;
    Quillet::Ref<Quillet::Session> _session;
    Quillet::Ref<RequestContext> _context;
    std::string _serverGuid;
};

}  // namespace Ostik::Soap
