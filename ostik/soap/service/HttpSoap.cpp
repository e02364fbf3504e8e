/*
 * Carries one SOAP exchange over an HTTP request and response. The request side passes reads
 * through and hands out optional header values fixed at construction. On the reply side, the first
 * body output writes the envelope start, and finishing writes its end and completes the response.
 * A flag remembers whether the start is out, and the resets clear it so a new answer can begin.
 * Status and headers belong before the first body output, and a reply must be finished only once.
 */
#include "ostik/soap/service/HttpSoap.h"

#include <algorithm>

#include "quillet/http/Status.h"
#include "quillet/system/Format.h"

namespace Ostik::Soap {

const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
    " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
const char kHeaderStart[] = "<soapenv:Header>\n";
const char kHeaderEnd[] = "\n</soapenv:Header>\n";
const char kBodyStart[] = "<soapenv:Body>\n";
const char kBodyEnd[] = "\n</soapenv:Body>\n";
const char kEnvelopeEnd[] = "</soapenv:Envelope>";
const char kSoapActionHeader[] = "SOAPAction";
const char kAppliedSoapActionHeader[] = "x-applied-SOAPAction";

const char* GetFaultCodeName(int32_t code) {
    static const char* const kNames[] = {"ClientFaultCode", "ServerFaultCode",
                                         "MustUnderstandFaultCode",
                                         "VersionMismatchFaultCode"};
    // A code outside 0 to 3 is reported as a server fault, so 7 gives the same name as
    // ServerFaultCode and the array is never read out of bounds.
    return code >= 0 && code < 4 ? kNames[code] : kNames[ServerFaultCode];
}

}  // namespace Ostik::Soap

namespace Ostik::Soap::Service {

using namespace Quillet::Service;
using Quillet::Ref;

namespace {
void PutText(Quillet::Http::Response* response, const char* text) {
    response->Write(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}
}  // namespace

// The three resets in HttpReplyImpl call this right after resetting the response, so the new
// answer is again labelled as XML and kept out of caches.
void ApplyContentSettings(Quillet::Http::Response* response) {
    response->SetCacheable(false);
    response->SetContentType("text/xml", "utf-8");
}

// --- RequestOverHttp -----------------------------------------------------

RequestOverHttp::RequestOverHttp(Logger* logger, Quillet::Http::Request* request,
                                 const Quillet::Optional<std::string>& soapAction,
                                 const Quillet::Optional<std::string>& userAgent,
                                 const Quillet::Optional<std::string>& clientId)
    : _logger(logger),
      _request(request),
      _soapAction(soapAction),
      _userAgent(userAgent),
      _clientId(clientId) {}

RequestOverHttp::~RequestOverHttp() = default;

int32_t RequestOverHttp::Read(char* buffer, int32_t length) {
    return _request->Read(buffer, length);
}

void RequestOverHttp::Close() {
    _request->Close();
}

std::shared_ptr<opentracing::SpanContext> RequestOverHttp::GetSpanContext() {
    return _request->ExtractSpanContext();
}

namespace {
// Returns false and leaves out untouched when the value is unset. A value that is set but empty
// still returns true, so callers can tell the two cases apart.
bool CopyOut(const Quillet::Optional<std::string>& value, std::string& out) {
    if (!value.IsSet()) return false;
    out = value.GetValue();
    return true;
}
}  // namespace

bool RequestOverHttp::GetSoapAction(std::string& out) {
    return CopyOut(_soapAction, out);
}
bool RequestOverHttp::GetUserAgent(std::string& out) {
    return CopyOut(_userAgent, out);
}
bool RequestOverHttp::GetClientId(std::string& out) {
    return CopyOut(_clientId, out);
}
int64_t RequestOverHttp::GetDeclaredLength() {
    return _request->GetContentLength();
}

void RequestOverHttp::AsyncRead(char* buffer, int32_t length, ReadCallback callback) {
    // There is one slot for the callback, so a second read must not start before the first has
    // completed; it would replace the waiting callback.
    _pending = std::move(callback);
    // The lambda's copy of this Ref keeps the object alive until the read completes, even if the
    // caller has dropped its own.
    Ref<RequestOverHttp> self(this);
    try {
        _request->AsyncRead(
            buffer, length,
            [self](Quillet::Http::Request*, Quillet::Exception* e, size_t n) {
                // The slot is emptied before the callback runs, because the callback may start the
                // next AsyncRead, which fills it again. Clearing it afterwards would lose that new
                // callback.
                ReadCallback done = std::move(self->_pending);
                self->_pending = nullptr;
                if (done) {
                    done(self.GetPtr(), e, static_cast<int32_t>(n));
                }
            });
    } catch (...) {
        // When the read cannot be started, the caller learns of it through the exception, and the
        // stored callback is dropped.
        _pending = nullptr;
        throw;
    }
}

std::string RequestOverHttp::ToString() const {
    // The path without its query, which may carry the CSRF token.
    std::string path = _request ? _request->GetURI() : std::string();
    // Without a '?' find returns npos, the largest size_t, so min keeps the full length. For
    // "/sdk?a=1" find gives 4 and "/sdk" remains.
    path.resize(std::min(path.size(), path.find('?')));
    return Quillet::FormatString(
        "<%1, %2>", path,
        _soapAction.IsSet() ? _soapAction.GetValue() : std::string("<unset>"));
}

// --- HttpReplyImpl -------------------------------------------------------

HttpReplyImpl::HttpReplyImpl(Quillet::Http::Response* response, Logger* logger)
    : _response(response), _logger(logger) {}

HttpReplyImpl::~HttpReplyImpl() = default;

// Runs before every piece of body output and does its work once per answer. Write, WriteNodes and
// Finish can therefore each come first, and an answer without content still gets a complete
// envelope.
void HttpReplyImpl::WriteHead() {
    if (_headWritten) return;
    PutText(_response.GetPtr(), kEnvelopeHead);
    PutText(_response.GetPtr(), kBodyStart);
    _headWritten = 1;
}

// Has no guard of its own, unlike WriteHead: a second call would write the closing tags again. It
// relies on the head having been written.
void HttpReplyImpl::WriteTail() {
    PutText(_response.GetPtr(), kBodyEnd);
    PutText(_response.GetPtr(), kEnvelopeEnd);
    _response->Complete();
}

void HttpReplyImpl::Write(const char* data, int32_t length) {
    WriteHead();
    _response->Write(data, length);
}

void HttpReplyImpl::Close() {
    _response->Close();
}

void HttpReplyImpl::Flush() {
    _response->Flush();
}

// Writes a chain of siblings as the whole body and completes the response, so Finish must not
// follow. A null first node gives an empty body. A Quillet exception on the way is logged and goes
// no further, so the caller gets no sign of the failure.
void HttpReplyImpl::WriteNodes(Quillet::Xml::Node* first) {
    try {
        WriteHead();
        for (Quillet::Xml::Node* node = first; node; node = node->GetNextSibling()) {
            node->Write(_response.GetPtr());
            // The node is serialized a second time for the log, a cost paid only when this level
            // is enabled.
            if (_logger->IsEnabled(Level::Trivia)) {
                std::string text;
                Quillet::StackStringWriter writer(text);
                node->Write(&writer);
                Log(_logger.GetPtr(), Level::Trivia, "Soap reply body:\n%1", text);
            }
        }
        WriteTail();
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                    "Failed to write reply to connection; %1", e);
    }
}

void HttpReplyImpl::SetAppliedSoapAction(const std::string& text) {
    _response->SetHeader(kAppliedSoapActionHeader, text);
}

void HttpReplyImpl::SetFaultStatus() {
    _response->SetStatus(Quillet::Http::Status::InternalServerError);
}

void HttpReplyImpl::SetOkStatus() {
    _response->SetStatus(Quillet::Http::Status::OK);
}

void HttpReplyImpl::SendFault(int32_t code, const std::string& faultString,
                              const std::string& faultActor, Quillet::Xml::Node* detail) {
    using namespace Quillet::Xml;
    Ref<ElementNode> fault;
    CreateElement("soapenv", "Fault", fault);
    // Each child gets an empty prefix, since SOAP 1.1 leaves the children of Fault unqualified.
    // The order of the calls below is the order in the message.
    auto addText = [&](const char* name, const std::string& text) {
        Ref<ElementNode> element;
        CreateElement("", name, element);
        Ref<TextNode> node;
        CreateTextNode(node);
        node->SetText(text);
        element->AppendTextChild(node.GetPtr());
        fault->AppendElementChild(element.GetPtr());
    };
    addText("faultcode", GetFaultCodeName(code));
    addText("faultstring", faultString);
    if (!faultActor.empty()) addText("faultactor", faultActor);
    if (detail) fault->AppendChild(detail);
    // The status has to be set before WriteNodes, which sends body output and completes the
    // response.
    SetFaultStatus();
    WriteNodes(fault.GetPtr());
}

void HttpReplyImpl::CreateDetailElement(Ref<Quillet::Xml::ElementNode>& out) {
    Quillet::Xml::CreateElement("", "detail", out);
}

void HttpReplyImpl::Finish() {
    WriteHead();
    WriteTail();
}

void HttpReplyImpl::FinishFault() {
    Finish();
}

// Clearing the flag goes together with resetting the response: if it stayed set, the next write
// would skip the envelope start and the answer would begin in mid-body.
void HttpReplyImpl::ResetOk() {
    _response->Reset();
    ApplyContentSettings(_response.GetPtr());
    _headWritten = 0;
}

void HttpReplyImpl::ResetFault() {
    _response->ResetToServerError();
    ApplyContentSettings(_response.GetPtr());
    _headWritten = 0;
}

void HttpReplyImpl::ResetFaultAndClose() {
    _response->ResetToServerErrorAndClose();
    ApplyContentSettings(_response.GetPtr());
    _headWritten = 0;
}

// Answers with a bare HTTP 413 and no SOAP envelope, so neither WriteHead nor Finish takes part.
void HttpReplyImpl::SendTooLarge(const std::string& text) {
    _response->SendError(Quillet::Http::Status::RequestEntityTooLarge, text);
}

}  // namespace Ostik::Soap::Service
