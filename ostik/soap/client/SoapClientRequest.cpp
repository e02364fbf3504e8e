/*
 * Turns one method invocation into an HTTP POST holding a SOAP envelope, and the answer back into
 * a value or an exception. BuildRequest sets the HTTP headers, then writes prologue, header and
 * body in document order, straight into the request or, when there is a signing key, into a buffer
 * that RequestSigner signs into the request. HandleResponse reads the answer: status 200 is parsed
 * as a result, 500 as a fault, and other statuses end in an HttpException. The tracing span passed
 * along may be null throughout.
 */
#include "ostik/soap/client/SoapClientRequest.h"

#include <cstdio>
#include <typeinfo>

#include "ostik/rpc/RequestContext.h"
#include "ostik/soap/Serializer.h"
#include "ostik/soap/SoapBinding.h"
#include "ostik/soap/SoapClient.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/client/RequestSigner.h"
#include "ostik/soap/parse/ObjectParser.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/crypto/Certificate.h"
#include "quillet/http/Request.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/Trazo.h"

namespace Ostik::Soap {
namespace {

using Quillet::Ref;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;

// Prefixes declared here hold for the whole envelope, so header entries and body can use xsd and
// xsi without declaring them again.
constexpr const char kPrologue[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope\n"
    " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
    " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
constexpr const char kHeaderStart[] = "<soapenv:Header>\n";
constexpr const char kHeaderEnd[] = "\n</soapenv:Header>\n";
constexpr const char kBodyStart[] = "<soapenv:Body>\n";
constexpr const char kBodyEnd[] = "\n</soapenv:Body>\n";
constexpr const char kEnvelopeEnd[] = "</soapenv:Envelope>";
// Declares wsu besides wsse because the Timestamp that WriteSoapHeader puts inside this element
// uses the wsu prefix.
constexpr const char kSecurityStart[] =
    "<wsse:Security"
    " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-secext-1.0.xsd\""
    " xmlns:wsse11=\"http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd\""
    " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-utility-1.0.xsd\">";
constexpr const char kSecurityEnd[] = "</wsse:Security>";
constexpr int64_t kDefaultLifetimeSeconds = 60;

void Put(Quillet::Writer* writer, std::string_view text) {
    writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

bool IsTaskMethod(const ManagedMethod* method) { return method->IsTask(); }

// Records before throwing, so the span carries the error however far up it is caught. The closing
// marker is there because the compiler cannot see that Throw does not return.
[[noreturn]] void ThrowRecorded(opentracing::Span* span, const Quillet::Exception& error) {
    RecordError(span, error);
    error.Throw();
    QEL_NOT_REACHED();
}

}  // namespace

std::string FormatXsdDateTime(const Quillet::System::DateTime& time) {
    Quillet::System::DateTime utc = time;
    // A time with an offset is rebuilt from its microseconds as UTC, since the text below ends in
    // a fixed Z.
    if (time.offset != 0) utc = Quillet::System::DateTime(time.ToMicros(), false);
    char text[40];
    // The year is stored in two parts: century 20 and year 24 give 20 * 100 + 24 = 2024. The usual
    // result has 24 characters, so the buffer has room to spare.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  utc.century * 100 + utc.year, unsigned(utc.month), unsigned(utc.day),
                  unsigned(utc.hour), unsigned(utc.minute), unsigned(utc.second),
                  unsigned(utc.milliseconds));
    return text;
}

RpcSpan StartRpcSpan(const MoRef* moRef, const ManagedMethod* method,
                     const std::string& endpointText) {
    opentracing::Tracer* tracer = Trazo::GetGlobalTracer();
    if (!tracer) return nullptr;
    std::vector<opentracing::SpanReference> references;
    // The thread's current span becomes the parent; without one the reference list stays empty and
    // the new span has no parent.
    if (opentracing::Span* parent = Trazo::GetCurrentSpan())
        references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, &parent->context());
    RpcSpan span(Trazo::StartSpan(*tracer, method->GetName() + ".rpc", references.data(),
                                  references.size()));
    if (!span) return nullptr;
    Trazo::SetEntityTag(*span, moRef ? moRef->GetId() : std::string());
    span->SetTag("http.method", "POST");
    span->SetTag("peer.address", endpointText);
    span->SetTag("span.kind", "client");
    return span;
}

void RecordError(opentracing::Span* span, const std::exception& error) {
    // A null span makes this a no-op, so callers need no check. As the parameter is a reference to
    // a polymorphic class, typeid yields the type of the object actually thrown, not
    // std::exception.
    if (span) Trazo::SetErrorTags(*span, Trazo::MakeExceptionTags(typeid(error).name(), error.what()));
}

opentracing::expected<void> HttpHeadersWriter::Set(opentracing::string_view key,
                                                   opentracing::string_view value) const {
    // The views need not end in a null character, so the strings are built from pointer and
    // length.
    _request->SetHeader(std::string(key.data(), key.size()),
                        std::string(value.data(), value.size()));
    return {};
}

void WriteSoapHeader(RequestContextImpl* context, const Version* version,
                     Quillet::Writer* writer) {
    // Held to the end of the function: the keys, their values and the authn reference below all
    // belong to the context and must not change between being listed and being written.
    Quillet::System::Locker guard(*context);
    std::set<std::string> keys;
    context->GetKeys(keys);
    const AuthnInfo& authn = context->GetAuthnInfoRef();
    // With neither entries nor token the Header element is left out altogether, not written empty.
    if (keys.empty() && !authn.token) return;
    Put(writer, kHeaderStart);
    for (const std::string& key : keys) {
        Ref<Any> value;
        context->Get(key, value);
        SoapSerializationVisitor visitor(writer, version, nullptr, key.c_str(), 1);
        Serialize(value.GetPtr(), visitor, 0);
    }
    if (authn.token) {
        Put(writer, kSecurityStart);
        // The token goes in unescaped, so its text must already be well-formed XML.
        Put(writer, authn.token->text);
        // The timestamp accompanies a signing key because RequestSigner signs it and refuses an
        // envelope without one.
        if (authn.signingKey) {
            const int64_t lifetime = authn.value ? authn.value : kDefaultLifetimeSeconds;
            const Quillet::System::DateTime now = Quillet::System::GetUtcTimeNow();
            // Lifetime is in seconds and the sum in microseconds: the default adds 60 * 1000000,
            // so a Created of 07:08:09.010 gives an Expires of 07:09:09.010.
            const Quillet::System::DateTime expires(now.ToMicros() + lifetime * 1000000, false);
            Put(writer, Quillet::FormatString(
                            "<%1:%2><%1:%3>%4</%1:%3><%1:%5>%6</%1:%5></%1:%2>", "wsu",
                            "Timestamp", "Created", FormatXsdDateTime(now), "Expires",
                            FormatXsdDateTime(expires)));
        }
        Put(writer, kSecurityEnd);
    }
    Put(writer, kHeaderEnd);
}

Ref<Quillet::Http::ClientRequest> BuildRequest(
    const std::string& path, const MoRef* moRef, const ManagedMethod* method,
    const std::vector<Ref<Any>>& args, const Version* version, RequestContext* context,
    bool taskForm, RequestSigner* signer, const std::string& endpointText,
    opentracing::Span* span, Quillet::Service::Logger* logger) {
    if (span) span->SetTag("http.url", path);
    Ref<Quillet::Http::ClientRequest> request;
    Quillet::Http::CreateClientRequest(static_cast<uint32_t>(Quillet::Http::Method::Post),
                                       path, request);
    request->SetHeader("Content-Type", "text/xml; charset=utf-8");
    if (opentracing::Tracer* tracer = Trazo::GetGlobalTracer()) {
        // The thread's current span is injected, not the span argument. InvokeCommon swaps its own
        // span in before calling, so there the service sees the call's span as parent.
        if (opentracing::Span* current = Trazo::GetCurrentSpan())
            tracer->Inject(current->context(), HttpHeadersWriter(request.GetPtr()));
    }
    Ref<SoapBinding> binding(new SoapBinding(version, logger, endpointText, ""));
    // The quotes are part of the header value. Namespace key "abc" and wire id "1.0" give
    // "urn:abc/1.0" in quotes; an empty wire id gives just the two quotes.
    request->SetHeader("SOAPAction",
                       version->GetWireId().empty()
                           ? std::string("\"\"")
                           : "\"urn:" + GetNamespaceKey(*version) + "/" +
                                 version->GetWireId() + "\"");
    RequestContextImpl* impl = AsRequestContextImpl(context);
    AuthnInfo authn;
    // Without a context implementation there are no extra headers, no SOAP header and no signing.
    if (impl) {
        for (const auto& [name, value] : impl->GetAttributes()) request->SetHeader(name, value);
        authn = impl->GetAuthnInfo();
    }
    Ref<Quillet::Crypto::PrivateKey> key;
    if (authn.signingKey) {
        key = dynamic_cast<Quillet::Crypto::PrivateKey*>(authn.signingKey.GetPtr());
        // Checked before anything is written, so a key of the wrong kind cannot lead to an
        // unsigned request.
        if (!key) throw Quillet::InvalidArgumentException("The signing key holds no private key");
    }
    Ref<Quillet::WriteReadBuffer> buffer;
    // Signing needs the complete envelope as a tree, so it is collected here first; without a key
    // it is written into the request directly.
    if (key) Quillet::CreateWriteReadBuffer(buffer);
    Quillet::Writer* writer = key ? static_cast<Quillet::Writer*>(buffer.GetPtr())
                                  : static_cast<Quillet::Writer*>(request.GetPtr());
    try {
        Put(writer, kPrologue);
        if (impl) WriteSoapHeader(impl, version, writer);
        Put(writer, kBodyStart);
        binding->SerializeRequest(method, moRef, args, taskForm, writer);
        Put(writer, kBodyEnd);
        Put(writer, kEnvelopeEnd);
    } catch (const Fault::InvalidRequest::Exception& e) {
        // Only an invalid-request fault is recorded at this point; other exceptions pass through
        // unmarked. The bare rethrow keeps the exception's own type.
        RecordError(span, e);
        throw;
    }
    if (key) signer->Sign(buffer.GetPtr(), key.GetPtr(), request.GetPtr());
    return request;
}

Ref<Any> HandleResponse(Quillet::Http::ClientResponse* response, const ManagedMethod* method,
                        const Version* version, const std::string& serverGuid,
                        const std::string& description, bool taskForm,
                        opentracing::Span* span, Quillet::Service::Logger* logger) {
    uint32_t status = 0;
    std::string reason;
    response->GetStatusLine(status, reason);
    if (span) span->SetTag("http.status_code", static_cast<int64_t>(status));
    // The connection goes back to the pool as soon as the body is read.
    Quillet::ScopeGuard close([response] {
        // The guard runs on return and while an exception unwinds, where a second exception
        // escaping would end the process, so Close's failures stay inside.
        try {
            response->Close();
        } catch (const Quillet::Exception&) {
            // A connection that cannot be handed back is dropped.
        }
    });
    if (status == 200) {
        Parse::ResponseParser parser;
        Ref<Any> result;
        std::string error;
        Parse::ServerGuidDefaults guids{1, serverGuid};
        if (!parser.ParseResponse(response, method, version, result, error, &guids,
                                  !taskForm)) {
            if (logger->IsEnabled(Error)) {
                Quillet::Service::Log(
                    logger, Error,
                    "Error deserializating SOAP response body; %1, method: %2, e: %3",
                    description, method->GetName(), error);
            }
            ThrowRecorded(span, InvalidResponseException(error));
        }
        // A task reference comes back only in task form; the blocking form yields the task's
        // outcome, so there is no task to tag.
        if (span && taskForm && IsTaskMethod(method)) {
            if (auto* task = dynamic_cast<MoRef*>(result.GetPtr()))
                Trazo::SetTaskTags(*span, task->ToString());
        }
        return result;
    }
    // Stays null for statuses other than 500, which the check further down turns into an
    // HttpException.
    Ref<MethodFault> fault;
    int32_t level = Info;
    if (status == 500) {
        ParseFaultResponse(response, version, fault, description, method->GetName());
        // The cast of a null fault is null too, so a fault that could not be read keeps the Info
        // level.
        if (method->GetName() == "waitForUpdates" &&
            dynamic_cast<Fault::RequestCanceled*>(fault.GetPtr())) {
            level = Verbose;
        }
    }
    if (logger->IsEnabled(level)) {
        Quillet::Service::Log(
            logger, level,
            "SOAP request returned HTTP failure; %1, method: %2; code: %3(%4); fault: %5",
            description, method->GetName(), static_cast<int32_t>(status), reason,
            fault ? fault->ToString() : std::string("null"));
    }
    // ThrowRecorded does not return, so the fault is non-null from here on.
    if (!fault) ThrowRecorded(span, Quillet::Http::HttpException(static_cast<int>(status), reason));
    if (span) {
        // This exception object exists just to give the span a type and text; the one the caller
        // sees comes from Raise.
        std::unique_ptr<Quillet::Exception> error(fault->CreateException());
        RecordError(span, *error);
    }
    fault->Raise();
}

}  // namespace Ostik::Soap
