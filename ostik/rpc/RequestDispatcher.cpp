/*
 * Feeds the body of one SOAP request to a streaming parser and hands the resulting call to the
 * adapter server. Start sets up the parser and the first read; then ReadDone and StartNextRead
 * alternate until a read delivers no bytes, while OnBodyStart runs in the middle of a parse to
 * choose the version and create the response. Dispatch follows as a posted task and works on what
 * the parse handlers stored in the members. Failures while reading or parsing go through
 * SendError, later ones through SetResponseError.
 */
#include "ostik/rpc/RequestDispatcher.h"

#include "ostik/rpc/Activation.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/soap/Reply.h"
#include "ostik/soap/SoapRequest.h"
#include "ostik/soap/parse/RequestHandlers.h"
#include "ostik/soap/parse/SaxParser.h"
#include "ostik/soap/service/SoapActivationResponse.h"
#include "ostik/soap/service/SoapRequestHandler.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/http/ConnectionScheduler.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/Trazo.h"

namespace Ostik {

using namespace Quillet::Service;
using Quillet::FormatString;
using Quillet::Ref;
using Quillet::System::Locker;

namespace {
constexpr int32_t kChunkSize = 8172;
}

RequestDispatcher::RequestDispatcher(Soap::SoapRequest* request, Soap::Reply* reply,
                                     Quillet::Session* session,
                                     Soap::OstikSoapRequestHandler* handler,
                                     int64_t maxBodyLength)
    : _request(request),
      _reply(reply),
      _session(session),
      _handler(handler),
      _logger(handler->GetLogger()),
      _maxBodyLength(maxBodyLength),
      _parser(std::make_unique<Soap::Parse::SaxParser>(kChunkSize, handler->GetMaxDepth(),
                                                       handler->GetMaxElements())),
      _requestText(std::make_shared<std::string>()) {
    // The request's span context is passed on only when a global tracer exists.
    _context = Trazo::GetGlobalTracer() ? CreateRequestContext(request->GetSpanContext())
                                        : CreateRequestContext();
    std::string text;
    _context->SetUserAgent(request->GetUserAgent(text) ? text : std::string());
    text.clear();
    _context->SetClientId(request->GetClientId(text) ? text : std::string());
}

RequestDispatcher::~RequestDispatcher() = default;

// Runs once per dispatcher: the end of the body drops the parser, which the Reset here needs. The
// lock is held until the first read is under way, so a completion on another thread waits in
// ReadDone.
void RequestDispatcher::Start() {
    Locker guard(*this);
    _plainForm = false;
    _bytesRead = 0;
    _keepRequestText = false;
    _bodyStarted = false;
    // The slots are mostly raw pointers into this object; the parse handlers write method, target
    // and arguments straight into the members that Dispatch reads.
    Soap::Parse::RequestSlots slots{
        &_versionUris,  _context.GetPtr(), &_keepRequestText,
        &_bodyStarted,  &_bodyNamespace,   [this] { return OnBodyStart(); },
        &_plainVersion, &_method,          &_plainForm,
        &_target,       &_arguments,       &_guids};
    _root = std::make_unique<Soap::Parse::RequestContextHandler>(std::move(slots));
    _parser->Reset();
    _parser->PushRootHandler(_root.get());
    StartNextRead();
}

// Both callers hold the lock. The read goes straight into the parser's own buffer, which is why
// Parse later takes just a count.
void RequestDispatcher::StartNextRead() {
    _readBuffer = _parser->GetBuffer();
    // The callback owns a reference, so the dispatcher lives at least until the pending read has
    // reported back.
    Ref<RequestDispatcher> self(this);
    try {
        _request->AsyncRead(_readBuffer, kChunkSize,
                            [self](Soap::SoapRequest*, Quillet::Exception* e, int32_t n) {
                                self->ReadDone(e, n);
                            });
    } catch (const Quillet::Exception& e) {
        _errorText += FormatString("Failed to read next part of request; %1", e);
        _parser->Abort(_errorText);
        SendError();
    }
}

void RequestDispatcher::ReadDone(Quillet::Exception* exception, int32_t count) {
    Locker guard(*this);
    if (exception) {
        _errorText +=
            FormatString("Unexpected error reading SOAP request; %1", *exception);
        _parser->Abort(_errorText);
        SendError();
        return;
    }
    // A count of zero or less marks the end of the body. The final Parse call lets the parser
    // reject an unfinished document before anything is dispatched.
    if (count <= 0) {
        if (!_parser->Parse(0, true, _errorText)) {
            SendError();
            return;
        }
        _parser.reset();
        Ref<RequestDispatcher> self(this);
        // A connection on a scheduler of its own dispatches there too.
        if (auto* scheduler = Quillet::Http::ConnectionSchedulerScope::Current())
            scheduler->Post([self] { self->Dispatch(); });
        else
            Quillet::System::GetThreadPool()->Enqueue([self] { self->Dispatch(); });
        return;
    }
    _bytesRead += count;
    // The limit is inclusive. With a maximum of 10000, reads of 8172 and 1828 bytes add up to
    // 10000 and pass; one byte more is refused before the parser sees that chunk.
    if (_maxBodyLength > 0 && _bytesRead > _maxBodyLength) {
        _errorText += FormatString(
            "Length of HTTP request body exceeds configured maximum; %1 > %2", _bytesRead,
            _maxBodyLength);
        _parser->Abort(_errorText);
        SendError();
        return;
    }
    if (!_parser->Parse(count, false, _errorText)) {
        SendError();
        return;
    }
    // Comes after Parse on purpose: Parse may just have run OnBodyStart, which empties the text
    // unless it is to be kept. Chunks before the body are stored because that decision may still
    // be open.
    if (_keepRequestText || !_bodyStarted) _requestText->append(_readBuffer, count);
    StartNextRead();
}

// Called back from the parser. On failure _response stays null, so a following SendError answers
// through _reply and uses _errorCode to pick the fault code.
bool RequestDispatcher::OnBodyStart() {
    Quillet::Optional<std::string> headerUri;
    auto found = _versionUris.find(_bodyNamespace);
    if (found != _versionUris.end()) headerUri = found->second;
    if (!_handler->ResolveVersion(headerUri, _bodyNamespace, _request.GetPtr(),
                                  _reply.GetPtr(), _version, _logger, _errorText,
                                  _errorCode)) {
        return false;
    }
    _plainVersion = _version.GetPtr();
    _response = Quillet::MakeRef<Soap::SoapActivationResponseImpl>(
        _plainVersion, _reply.GetPtr(), _logger.GetPtr(), _session.GetPtr(),
        _context.GetPtr(), _handler->GetServerGuid());
    if (!_keepRequestText) _requestText->clear();
    return true;
}

// Runs without the lock, after the last read, so ReadDone no longer changes the members. A refused
// login ends here, before an activation is made.
void RequestDispatcher::Dispatch() {
    _request = nullptr;
    _response->SetMethod(_method.GetPtr(), _plainForm);
    if (Ref<MethodFault> refusal =
            _handler->CheckLogin(_method.GetPtr(), _target.GetPtr(), _session.GetPtr())) {
        SetResponseError(_response.GetPtr(), refusal.GetPtr());
        return;
    }
    Ref<Activation> activation = Quillet::MakeRef<Activation>(
        _target.GetPtr(), _method.GetPtr(), _arguments, _session.GetPtr(),
        _context.GetPtr(), _response.GetPtr(), _plainVersion, _requestText,
        _handler->GetClockTolerance());
    AdapterServer* server = _handler->GetAdapterServer();
    try {
        if (_method->IsTask() && _plainForm) {
            server->InvokeAndWait(activation.GetPtr());
        } else {
            server->Invoke(activation.GetPtr());
        }
    } catch (const MethodFault::Exception& e) {
        SetResponseError(_response.GetPtr(), e.GetFault());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "OSTIK server method invocation failed; %1, %2", activation, e);
        Ref<Fault::SystemError> fault =
            Quillet::MakeRef<Fault::SystemError>("Internal error");
        fault->msg = e.GetMessage();
        SetResponseError(_response.GetPtr(), fault.GetPtr());
    } catch (...) {
    }
}

void RequestDispatcher::SetResponseError(Soap::SoapActivationResponseImpl* response,
                                         MethodFault* fault) {
    // Dispatch calls this from its catch blocks, where a second exception would leave the posted
    // task. It is logged and dropped instead.
    try {
        response->SetError(fault);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                    "Exception '%1' is thrown while setting error '%2'", e, fault->msg);
    }
}

void RequestDispatcher::SendError() {
    QUILLET_LOG(_logger.GetPtr(), Level::Error, "%1\nreq: %2", _errorText, _request);
    try {
        // With a response the version is already resolved and the fault goes through it; without
        // one a bare SOAP fault is sent, with the version mismatch code when _errorCode is 1.
        if (_response) {
            Ref<Fault::InvalidRequest> fault = Quillet::MakeRef<Fault::InvalidRequest>();
            fault->msg = _errorText;
            _response->SetInvalidRequestError(fault.GetPtr());
        } else {
            _reply->SendFault(
                _errorCode == 1 ? Soap::VersionMismatchFaultCode : Soap::ClientFaultCode,
                _errorText, std::string(), nullptr);
        }
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info,
                    "Ignored failure to write reply; %1, %2", _request, e);
    }
}

}  // namespace Ostik
