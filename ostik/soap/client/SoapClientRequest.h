#pragma once
// The message layer of the SOAP client: one invocation as an HTTP request
// (the envelope, the HTTP headers, the SOAP header with the request context's
// entries and the WS-Security block, signed for holder-of-key tokens), its
// tracing span, and the HTTP response read as the result or an exception.

#include <memory>
#include <string>
#include <vector>

#include <opentracing/span.h>
#include <opentracing/propagation.h>

#include "quillet/http/ClientMessage.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Logger;
}

namespace Ostik {
class Any;
class ManagedMethod;
class MoRef;
class RequestContext;
class RequestContextImpl;
class Version;
}  // namespace Ostik

namespace Ostik::Soap {

class RequestSigner;

using RpcSpan = std::shared_ptr<opentracing::Span>;

// "2024-03-05T07:08:09.010Z": always UTC, always milliseconds.
std::string FormatXsdDateTime(const Quillet::System::DateTime& time);

// Null while no tracer is installed.
RpcSpan StartRpcSpan(const MoRef* moRef, const ManagedMethod* method,
                     const std::string& endpointText);

// Marks the span failed with the exception's type and text.
void RecordError(opentracing::Span* span, const std::exception& error);

// The POST of one call, ready to send; taskForm false names a "_Task"
// method without its suffix. Signs the envelope when the context's
// authentication carries a signing key.
Quillet::Ref<Quillet::Http::ClientRequest> BuildRequest(
    const std::string& path, const MoRef* moRef, const ManagedMethod* method,
    const std::vector<Quillet::Ref<Any>>& args, const Version* version,
    RequestContext* context, bool taskForm, RequestSigner* signer,
    const std::string& endpointText, opentracing::Span* span,
    Quillet::Service::Logger* logger);

// The context's entries, one element each named by its key in key order,
// and the security block of its token; nothing without either.
void WriteSoapHeader(RequestContextImpl* context, const Version* version,
                     Quillet::Writer* writer);

// 200: the method's result (references without a server GUID take
// serverGuid); 500: the fault's exception; other statuses HttpException.
Quillet::Ref<Any> HandleResponse(Quillet::Http::ClientResponse* response,
                                 const ManagedMethod* method, const Version* version,
                                 const std::string& serverGuid,
                                 const std::string& description, bool taskForm,
                                 opentracing::Span* span, Quillet::Service::Logger* logger);

// Adds the trace context to a request's headers.
class HttpHeadersWriter : public opentracing::HTTPHeadersWriter {
  public:
    explicit HttpHeadersWriter(Quillet::Http::ClientRequest* request) : _request(request) {}
    opentracing::expected<void> Set(opentracing::string_view key,
                                    opentracing::string_view value) const override;

  private:
    Quillet::Http::ClientRequest* _request;
};

}  // namespace Ostik::Soap
