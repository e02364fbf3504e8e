/*
 * Forwards a handler's calls on one HTTP/2 exchange to its stream, in a server-side and a
 * client-side wrapper. The server side keeps two shared pointers: the request descriptor, which
 * answers the request getters without locking, and the stream, which a recursive lock guards and
 * which is dropped when the response is completed, failed or aborted. Once it is dropped or its
 * outbound side has ended, reads and writes fail with an IOException, thrown or passed to the
 * completion, while the header, cookie and status setters mostly log and do nothing. The client
 * side has no lock or completion state of its own and keeps its stream for its whole life.
 */
#include "quillet/http/Http2Transaction.h"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>

#include "quillet/http/HttpModule.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Format.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Trazo.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {

constexpr const char* kAfterComplete =
    "Attempted to access Http2Transaction's stream after Complete()";
constexpr const char* kAlreadySent = "Data already transmitted; cannot reset.";

using Guard = std::lock_guard<std::recursive_mutex>;

// Lengths are compared first, so the loop never indexes past either string. The casts to unsigned
// char are needed because tolower is undefined for negative char values, which octets above 127
// may be.
bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// The descriptor is held apart from the stream so that the request getters still work after
// _stream has been released.
Http2ServerTransaction::Http2ServerTransaction(std::shared_ptr<Http2Stream> stream,
                                               std::shared_ptr<RequestDescriptor> request)
    : _stream(std::move(stream)), _request(std::move(request)) {}

// Balances the BeginUse of SetSession. The stream is told only if it is still held, that is, when
// the transaction dies without having been completed, failed or aborted. Exceptions from that call
// are caught because one leaving a destructor would end the process.
Http2ServerTransaction::~Http2ServerTransaction() {
    QUILLET_LOG(GetHttpModuleLogger(), Level::Trivia, "Destroying Http2ServerTransaction");
    if (_session) _session->EndUse();
    if (_stream) {
        try {
            _stream->OnTransactionDestroyed();
        } catch (const std::exception&) {
            QUILLET_LOG(GetHttpModuleLogger(), Level::Error,
                        "Exception was thrown while notifying the Http2Stream the "
                        "transaction has ended.");
        }
    }
}

std::string Http2ServerTransaction::ToString() const {
    return FormatString("Http2ServerTransaction <%1>", _request->target);
}

// The caller holds _lock, since other threads may release _stream. The stream can also end by
// itself while still held, so its state counts too: OutIdle, OutCreated and OutBody (0 to 2) are
// open, anything above is complete.
bool Http2ServerTransaction::IsCompleteLocked() const {
    return !_stream || _stream->GetOutboundState() > Http2Stream::OutBody;
}

// The completeness test comes first because it covers a null _stream, which the second test would
// dereference. In state OutCreated (1) the head can still change; from OutBody (2) on it cannot.
bool Http2ServerTransaction::IsHeaderSentLocked() const {
    return IsCompleteLocked() || _stream->GetOutboundState() >= Http2Stream::OutBody;
}

bool Http2ServerTransaction::CheckOpen(const char* operation) {
    if (!IsCompleteLocked()) return true;
    QUILLET_LOG(GetHttpModuleLogger(), Level::Error,
                "Http2ServerTransaction::%1 called after Complete()", operation);
    return false;
}

bool Http2ServerTransaction::WasReset() {
    Guard guard(_lock);
    return _stream && _stream->GetOutboundState() == Http2Stream::Reset;
}

// Tests only whether the stream is still held, not whether the response has ended, and leaves that
// distinction to the stream. Releasing it makes the transaction complete, so a second Abort just
// logs.
void Http2ServerTransaction::Abort(const std::string& reason) {
    try {
        Guard guard(_lock);
        if (_stream) {
            _stream->Abort(reason);
            _stream = nullptr;
            return;
        }
        QUILLET_LOG(GetHttpModuleLogger(), Level::Info,
                    "Abort called on a transaction which was already completed. Exception "
                    "was thrown because someone tried to access the stream after "
                    "Complete()ing");
    } catch (const std::exception&) {
        // The session is gone: the stream ended with it.
        _stream = nullptr;
    }
}

// Depends on the stream being held rather than on the response being open, so it can still give a
// count after the response has ended.
size_t Http2ServerTransaction::GetBufferedRequestBytes() {
    Guard guard(_lock);
    return _stream ? _stream->GetBufferedRequestBytes() : 0;
}

int32_t Http2ServerTransaction::Read(char* buffer, int32_t length) {
    Guard guard(_lock);
    if (IsCompleteLocked()) throw IOException(kAfterComplete);
    return _stream->Read(buffer, length);
}

bool Http2ServerTransaction::GetContentType(std::string& out) {
    return GetHeader("Content-Type", out);
}

// Returns -1 both for an absent field and for one that does not parse. The local is read only
// after the other overload has returned true and set it.
int64_t Http2ServerTransaction::GetContentLength() {
    int64_t length;
    return GetContentLength(length) ? length : -1;
}

bool Http2ServerTransaction::GetContentLength(int64_t& out) {
    std::string text;
    if (!GetHeader("Content-Length", text)) return false;
    int64_t value = 0;
    // The whole text must be one decimal number that fits 64 bits. "120" gives 120, while "120x"
    // stops before the end, " 120" fails on the space, and an empty or overflowing text reports an
    // error. On failure the caller's value is left untouched.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return false;
    out = value;
    return true;
}

// Rebuilt from the parsed parts, not the raw target: path "/a" with query "x=1" gives "/a?x=1". An
// empty query adds no question mark.
std::string Http2ServerTransaction::GetURI() {
    if (_request->query.empty()) return _request->path;
    return FormatString("%1?%2", _request->path, _request->query);
}

const std::string& Http2ServerTransaction::GetRequestTarget() {
    return _request->target;
}

// Names match with case, and the first of several equal names wins. When none matches, the output
// keeps its old value.
bool Http2ServerTransaction::GetCookie(const std::string& name, Ref<Cookie>& out) {
    for (const Ref<Cookie>& cookie : _request->cookies) {
        if (cookie->GetName() == name) {
            out = cookie;
            return true;
        }
    }
    return false;
}

void Http2ServerTransaction::GetCookies(CookieList& out) {
    out.assign(_request->cookies.begin(), _request->cookies.end());
}

Method Http2ServerTransaction::GetMethod() {
    return _request->method;
}

bool Http2ServerTransaction::GetHeader(const std::string& name, std::string& out) {
    return FindField(*_request, name, out);
}

void Http2ServerTransaction::GetHeaders(HeaderMap& out) {
    _request->fields.CopyTo(out);
}

const QueryParameters& Http2ServerTransaction::GetQueryParameters() {
    return _request->queryParameters;
}

// Without a global tracer the field copying is skipped. Otherwise the fields go through a
// HeaderMap into a temporary Header, which knows how to extract the context; the shared pointer
// takes ownership of the result.
std::shared_ptr<opentracing::SpanContext> Http2ServerTransaction::ExtractSpanContext() {
    if (!Trazo::GetGlobalTracer()) return nullptr;
    HeaderMap fields;
    _request->fields.CopyTo(fields);
    Header header;
    for (const auto& [name, value] : fields) header.SetHeader(name, value);
    return std::shared_ptr<opentracing::SpanContext>(header.ExtractSpanContext());
}

void Http2ServerTransaction::GetBindingInfo(const std::type_info& type,
                                            Ref<System::BindingInfo>& local,
                                            Ref<System::BindingInfo>& peer) {
    // Cleared first so that a request without bindings yields null rather than whatever the
    // caller's references held before.
    local = nullptr;
    peer = nullptr;
    if (_request->bindings) _request->bindings->Get(type, local, peer);
}

void Http2ServerTransaction::AsyncRead(char* buffer, int32_t length,
                                       ReadCompletion completion) {
    Guard guard(_lock);
    // The completion captures this reference, so the transaction lives until the read has finished
    // even if the handler drops its own.
    Ref<Http2ServerTransaction> self(this);
    if (IsCompleteLocked()) {
        // The failure is posted to the pool instead of being reported here, so the handler's
        // completion does not run inside this call with _lock held. The exception lives on the
        // pool task's stack, so the pointer is good only during the completion.
        return PostToPool([self, completion = std::move(completion)] {
            IOException error(kAfterComplete);
            completion(self.GetPtr(), &error, 0);
        });
    }
    _stream->AsyncRead(buffer, length,
                       [self, completion = std::move(completion)](Exception* e, int32_t n) {
                           // The completion takes an unsigned count, so a negative one becomes 0
                           // instead of a huge number.
                           completion(self.GetPtr(), e, n > 0 ? static_cast<size_t>(n) : 0);
                       });
}

void Http2ServerTransaction::Write(const char* data, int32_t length) {
    Guard guard(_lock);
    if (IsCompleteLocked()) throw IOException(kAfterComplete);
    // A true result from the stream ends the response here without a call to Complete, and a
    // further Write then throws.
    if (_stream->Write(data, length)) CompleteLocked();
}

void Http2ServerTransaction::AddCookie(Cookie* cookie) {
    Guard guard(_lock);
    if (CheckOpen("AddCookie")) _stream->AddCookie(cookie);
}

void Http2ServerTransaction::AddOrReplaceCookie(Cookie* cookie) {
    Guard guard(_lock);
    if (CheckOpen("AddOrReplaceCookie")) _stream->AddOrReplaceCookie(cookie);
}

// The CR and LF check comes before the other tests, so a bad name or value throws even for a
// Connection field or a completed response.
void Http2ServerTransaction::SetHeader(const std::string& name, const std::string& value) {
    // Refused as on HTTP/1.1, where such a field would split the head.
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
        throw InvalidArgumentException("Header name or value contains CR or LF");
    }
    // Connection fields do not exist in HTTP/2.
    if (EqualsNoCase(name, "Connection")) return;
    Guard guard(_lock);
    if (CheckOpen("SetHeader")) _stream->SetOutboundHeader(name, value);
}

void Http2ServerTransaction::RemoveHeader(const std::string& name) {
    Guard guard(_lock);
    if (CheckOpen("RemoveHeader")) _stream->RemoveOutboundHeader(name);
}

void Http2ServerTransaction::SendError(const StatusInfo& status) {
    SendError(status, std::string());
}

void Http2ServerTransaction::SendError(const StatusInfo& status, const std::string& message) {
    Guard guard(_lock);
    if (IsCompleteLocked()) throw IOException(kAfterComplete);
    // The stream is moved out before the error is sent, so the transaction counts as complete even
    // if sending throws. The local pointer keeps the stream alive for the call.
    std::shared_ptr<Http2Stream> stream = std::move(_stream);
    _stream = nullptr;
    stream->SendError(status, message.data(), static_cast<int32_t>(message.size()));
}

// Holds the lock over the whole sequence so that no other thread can write in between; the calls
// below lock again, which the recursive mutex allows. Reset goes first because it throws once the
// head is sent, before anything has been changed.
void Http2ServerTransaction::Redirect(const std::string& location) {
    Guard guard(_lock);
    Reset();
    SetStatus(Status::SeeOther);
    SetHeader("Location", location);
    SetContentLength(0);
    Complete();
}

// Same sequence and locking as Redirect. A realm of files gives the value Basic realm="files".
void Http2ServerTransaction::RequireBasicAuth(const std::string& realm) {
    Guard guard(_lock);
    std::string value = "Basic realm=\"" + realm + "\"";
    Reset();
    SetStatus(Status::Unauthorized);
    SetHeader("WWW-Authenticate", value);
    SetContentLength(0);
    Complete();
}

void Http2ServerTransaction::SendContinue() {
    std::shared_ptr<Http2Stream> stream;
    {
        Guard guard(_lock);
        if (IsCompleteLocked())
            throw IOException("Cannot send continue -- not in state where output is valid.");
        // Copied so the stream stays alive while it is used after the lock is released; another
        // thread may complete the transaction meanwhile.
        stream = _stream;
    }
    stream->SendContinue();
}

void Http2ServerTransaction::SetCacheable(bool cacheable) {
    Guard guard(_lock);
    if (IsCompleteLocked()) return;
    if (cacheable) {
        _stream->RemoveOutboundHeader("Cache-Control");
    } else {
        _stream->SetOutboundHeader("Cache-Control", "no-cache");
    }
}

// Type "text/html" with charset "utf-8" gives "text/html; charset=utf-8"; with an empty charset
// the type stands alone.
void Http2ServerTransaction::SetContentType(const std::string& type,
                                            const std::string& charset) {
    Guard guard(_lock);
    if (!CheckOpen("SetContentType")) return;
    _stream->SetOutboundHeader("Content-Type",
                               charset.empty() ? type : type + "; charset=" + charset);
}

void Http2ServerTransaction::SetContentLength(int64_t length) {
    Guard guard(_lock);
    if (CheckOpen("SetContentLength"))
        _stream->SetOutboundHeader("Content-Length", std::to_string(length));
}

// The caller holds _lock. Calling it again is harmless: a missing or already ended stream is only
// released, so CompleteOutbound is not called for a response known to have ended.
void Http2ServerTransaction::CompleteLocked() {
    if (IsCompleteLocked()) {
        _stream = nullptr;
        return;
    }
    std::shared_ptr<Http2Stream> stream = std::move(_stream);
    _stream = nullptr;
    stream->CompleteOutbound();
}

void Http2ServerTransaction::Complete() {
    Guard guard(_lock);
    CompleteLocked();
}

bool Http2ServerTransaction::IsComplete() {
    Guard guard(_lock);
    return IsCompleteLocked();
}

bool Http2ServerTransaction::IsHeaderSent() {
    Guard guard(_lock);
    return IsHeaderSentLocked();
}

void Http2ServerTransaction::SetStatus(const StatusInfo& status) {
    Guard guard(_lock);
    if (!CheckOpen("SetStatus")) return;
    _stream->SetStatus(status);
}

void Http2ServerTransaction::SetSession(Session* session) {
    Guard guard(_lock);
    // Setting the same session again must not change its use count. For a different one, the new
    // session's use begins before the old one's ends, and null merely gives up the current
    // session.
    if (session == _session.GetPtr()) return;
    if (session) session->BeginUse();
    if (_session) _session->EndUse();
    _session = session;
}

// The pointer is borrowed: the transaction's own reference is dropped by the next SetSession with
// another session or by the destructor.
Session* Http2ServerTransaction::GetSession() {
    Guard guard(_lock);
    return _session.GetPtr();
}

void Http2ServerTransaction::ResetStatus(const StatusInfo& status) {
    Guard guard(_lock);
    // This test also covers a released stream, so _stream is not null below it.
    if (IsHeaderSentLocked()) throw IOException(kAlreadySent);
    _stream->SetStatus(status);
}

void Http2ServerTransaction::Reset() {
    ResetStatus(Status::OK);
}

void Http2ServerTransaction::ResetToServerError() {
    ResetStatus(Status::InternalServerError);
}

void Http2ServerTransaction::ResetToServerErrorAndClose() {
    ResetStatus(Status::InternalServerError);
}

void Http2ServerTransaction::AsyncWrite(const char* data, int32_t length,
                                        WriteCompletion completion) {
    Guard guard(_lock);
    Ref<Http2ServerTransaction> self(this);
    if (IsCompleteLocked()) {
        return PostToPool([self, completion = std::move(completion)] {
            IOException error(kAfterComplete);
            completion(self.GetPtr(), &error);
        });
    }
    _stream->AsyncWrite(data, length,
                        [self, completion = std::move(completion)](Exception* e, bool done) {
                            completion(self.GetPtr(), e);
                            // Runs after the handler's completion, and only when the stream
                            // reports the declared length written or the stream ended, without an
                            // error. Complete takes _lock again and does nothing if the handler
                            // has already completed the response.
                            if (done && !e) self->Complete();
                        });
}

Http2ClientTransaction::Http2ClientTransaction(std::shared_ptr<Http2Stream> stream,
                                               std::shared_ptr<RequestDescriptor> response)
    : _stream(std::move(stream)), _response(std::move(response)) {}

// The captured reference keeps the transaction alive until the response head arrives or the
// request fails. The handler may therefore drop its own reference after this call.
void Http2ClientTransaction::AsyncSendRequestHead(bool endOfRequest,
                                                  HeadCompletion completion) {
    Ref<Http2ClientTransaction> self(this);
    _stream->AsyncSubmitRequest(
        endOfRequest, [self, completion = std::move(completion)](Exception* e, bool end) {
            completion(self.GetPtr(), e, end);
        });
}

// Takes counted text, so neither the name nor the value needs a terminating null.
void Http2ClientTransaction::SetHeader(const char* name, size_t nameLength,
                                       const char* value, size_t valueLength) {
    _stream->SetOutboundHeader(std::string(name, nameLength), std::string(value, valueLength));
}

bool Http2ClientTransaction::GetHeader(const std::string& name, std::string& out) {
    return FindField(*_response, name, out);
}

void Http2ClientTransaction::AsyncRecvBody(char* destination, int32_t length,
                                           BodyCompletion completion) {
    Ref<Http2ClientTransaction> self(this);
    _stream->AsyncRead(destination, length,
                       [self, completion = std::move(completion)](Exception* e, int32_t n) {
                           // The count is passed on unchanged, unlike on the server side; 0
                           // without an exception is the end of the body.
                           completion(self.GetPtr(), e, n);
                       });
}

bool Http2ClientTransaction::IsResponseComplete() {
    return _stream->IsResponseComplete();
}

// The stream's result goes back to the caller. Unlike the server side, a true result does not
// complete the request here.
bool Http2ClientTransaction::Write(const char* data, int32_t length) {
    return _stream->Write(data, length);
}

void Http2ClientTransaction::Complete() {
    _stream->CompleteOutbound();
}

CookieList Http2ClientTransaction::GetCookies() {
    return CookieList(_response->cookies.begin(), _response->cookies.end());
}

// Resets the stream with the CANCEL code, which tells the peer that the exchange is no longer
// wanted. The stream pointer is kept, so later calls still reach the stream.
void Http2ClientTransaction::Cancel() {
    _stream->SendRstStream(NGHTTP2_CANCEL);
}

}  // namespace Quillet::Http
