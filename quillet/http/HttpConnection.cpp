/*
 * Drives one server connection through its cycle of requests. AsyncProcessRequest or
 * WaitForNextRequest makes a request and response pair and starts the head read; HeadDone judges
 * the head and goes to Dispatch, directly or by way of BodyPrefetched. When the answer is
 * finished, ResponseCompleted disposes of what is left of the body and either waits again or
 * closes. The keep-alive and chunking flags describe the latest head, and the steps are chained by
 * completions that hold references, so no thread belongs to the connection.
 */
#include "quillet/http/HttpConnection.h"

#include "lib/misc/codeset.h"
#include "quillet/http/HttpModule.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Format.h"
#include "quillet/system/Trazo.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {
constexpr const char* kReadTimeoutText = "Timed out reading HTTP request.";
}  // namespace

// Shortens the key until it is registered. For "/a/b/?x" it tries "/a/b/?x", "/a/b/", "/a/b" and
// "/a", then the key is empty and the search ends. A handler at "/" is thus found for "/" and
// "/?x", but not for "/a". The result is a bare pointer owned by the map.
RequestHandler* FindRequestHandler(const std::string& uri, const HandlerMap& handlers) {
    std::string key = uri;
    while (!key.empty()) {
        auto it = handlers.find(key);
        if (it != handlers.end()) return it->second.GetPtr();
        if (key.size() > 1 && key.back() == '/') {
            key.pop_back();
            continue;
        }
        size_t cut = key.find_last_of("/?#");
        if (cut == std::string::npos) return nullptr;
        key.resize(cut);
    }
    return nullptr;
}

HttpConnection::HttpConnection(System::Stream* stream, HttpSvcConfig* config,
                               Service::Logger* logger,
                               std::shared_ptr<const HandlerMap> handlers,
                               RequestHandler* defaultHandler)
    : _stream(stream),
      _config(config),
      _logger(logger),
      _defaultHandler(defaultHandler),
      _handlers(std::move(handlers)) {}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::CanKeepAlive() {
    return _requestKeepAlive && !(_activeRequest && _activeRequest->HasBodyFailed());
}

// Once true, the answer is carried from request to request by the flag. Otherwise the session of
// the latest response decides, if that response still exists. Ask before NewRequest, which points
// the weak link at a response without a session.
bool HttpConnection::IsAuthenticated() {
    if (_authenticated) return true;
    Ref<ResponseImpl> response;
    if (!_response || !_response->ResolveAs(response)) return false;
    Session* session = response->GetSession();
    return session && session->HasAuthData();
}

int64_t HttpConnection::ReadTimeoutFor(bool authenticated) const {
    return authenticated ? _config->authenticatedReadTimeoutUs : _config->readTimeoutUs;
}

void HttpConnection::CloseStream() {
    if (_stream) _stream->Close();
}

// Replaces the pair of the previous request. The response and the connection hold each other
// through _headResponse; HeadDone breaks that cycle, and a caller whose read fails to start must
// break it itself, or neither object would be freed.
Ref<RequestImpl> HttpConnection::NewRequest(bool authenticated,
                                            RequestImpl::HeadCompletion& done,
                                            bool awaited) {
    Ref<RequestImpl> request(new RequestImpl());
    Ref<ResponseImpl> response(new ResponseImpl(this));
    _request = request;
    response->GetWeakLink(_response);
    request->SetStream(_stream.GetPtr());
    response->SetStream(_stream.GetPtr());
    _authenticated = authenticated;
    // The new response has no session yet: the flag alone decides.
    request->SetReadTimeout(ReadTimeoutFor(authenticated), Level::Warning,
                            kReadTimeoutText);
    // The response holds the connection until the head is done, so the
    // completion carries plain values and is not allocated.
    _headResponse = response;
    done = [this, awaited](RequestImpl* r, Exception* e, bool read) {
        HeadDone(r, e, read, awaited);
    };
    return request;
}

void HttpConnection::AsyncProcessRequest(bool authenticated, const std::string& initial) {
    RequestImpl::HeadCompletion done;
    Ref<RequestImpl> request = NewRequest(authenticated, done, false);
    try {
        _stream->SetReadTimeout(ReadTimeoutFor(authenticated), Level::Warning,
                                kReadTimeoutText);
        if (!initial.empty()) {
            request->ProcessInitialData(initial.data(), initial.size(), std::move(done));
        } else {
            request->AsyncReadHeader(std::move(done));
        }
    } catch (...) {
        // No head completion will release the response's hold on us.
        _headResponse = nullptr;
        throw;
    }
}

void HttpConnection::HeadDone(RequestImpl* request, Exception* error, bool headRead,
                              bool awaited) {
    // The response swapped out below may carry the last reference to this connection, so one is
    // kept here until the method returns.
    Ref<HttpConnection> self(this);
    Ref<ResponseImpl> held;
    held.Swap(_headResponse);
    ResponseImpl* response = held.GetPtr();
    _request = nullptr;
    // Released on return unless the body is yet to come.
    std::shared_ptr<FirstRequestHold> hold = std::move(_untilFirstRequest);
    // Not one octet of a further request came, so the client just left or stayed idle; there is
    // nothing to answer.
    if (error && awaited && !request->HasHeadStarted()) {
        QUILLET_LOG(
            _logger.GetPtr(), Level::Info,
            "HTTP Connection read failed while waiting for further requests; %1, %2",
            _stream, error);
        return CloseStream();
    }
    if (!error && !headRead) return CloseStream();
    try {
        std::string connection;
        bool hasConnection = request->GetHeader("Connection", connection);
        // Before HTTP/1.1 a connection persists if the client asks with "keep-alive"; from 1.1 on
        // it persists unless the client says "close". The flags are set before the error answers
        // below, so those do not see the values of the previous request.
        if (request->GetVersion() < Http11) {
            _requestKeepAlive =
                hasConnection && HasConnectionToken(connection, "keep-alive");
            _understandsChunking = false;
        } else {
            _requestKeepAlive =
                !(hasConnection && HasConnectionToken(connection, "close"));
            _understandsChunking = true;
        }
        _needsContentLength = false;
        if (error) {
            QUILLET_LOG(_logger.GetPtr(), Level::Info, "Failed to read header; %1: %2",
                        _stream, error);
            // An unsupported feature gets 501 and bad framing 400 with the reason. Any other error
            // means the stream itself failed, so it is closed without an answer.
            if (dynamic_cast<NotSupportedException*>(error)) {
                response->SendError(Status::NotImplemented);
            } else if (dynamic_cast<MalformedHeaderException*>(error)) {
                response->SendError(Status::BadRequest, error->what());
            } else {
                CloseStream();
            }
            return;
        }
        _activeRequest = request;
        // From here the request carries the hold until its body is read. On the earlier returns
        // the local copy goes away and the place is given up.
        if (hold) {
            hold->HeadRead();
            request->HoldUntilBodyRead(std::move(hold));
        }
        response->SetNoBody(request->GetMethod() == Method::Head);
        std::string uri = request->GetURI();
        if (!CodeSet_IsValidUtf8Buffer(uri.data(), uri.size())) {
            return response->SendError(Status::BadRequest, "Invalid UTF-8");
        }
        for (const auto& [name, value] : _config->responseHeaders)
            response->SetHeader(name, value);
        // A client that waits for 100-continue sends no body before the
        // handler has answered.
        RequestHandler* handler = HandlerFor(uri);
        // Without a handler the body is still read ahead; Dispatch answers 501 afterwards. A
        // handler that reads bodies asynchronously is called at once, since it blocks no thread
        // while it waits.
        if (request->CanPrefetchBody() && !IsContinueExpected(request) &&
            !(handler && handler->ReadsBodiesAsynchronously())) {
            Ref<HttpConnection> self(this);
            Ref<ResponseImpl> heldResponse(response);
            Ref<RequestImpl> heldRequest(request);
            // The three references keep connection, response and request alive until the body has
            // arrived, as this method returns before then.
            return request->AsyncPrefetchBody([self, heldResponse, heldRequest] {
                self->BodyPrefetched(heldResponse.GetPtr(), heldRequest.GetPtr());
            });
        }
        Dispatch(response, request);
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Ill-formed header on stream %1: %2",
                    _stream, e);
        CloseStream();
    } catch (const std::exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Ill-formed header on stream %1: %2",
                    _stream, e);
        CloseStream();
    }
}

// Runs as a completion, when the try block in HeadDone has long been left, so it needs its own
// handling to end in a closed stream.
void HttpConnection::BodyPrefetched(ResponseImpl* response, RequestImpl* request) {
    try {
        const Exception* failure = request->GetBodyFailure();
        if (!failure) return Dispatch(response, request);
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "Failed to read request body; %1: %2",
                    _stream, *failure);
        if (dynamic_cast<const MalformedHeaderException*>(failure))
            return response->SendError(Status::BadRequest, failure->what());
        CloseStream();
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Request failed on stream %1: %2",
                    _stream, e);
        CloseStream();
    }
}

RequestHandler* HttpConnection::HandlerFor(const std::string& uri) const {
    RequestHandler* handler = FindRequestHandler(uri, *_handlers);
    return handler ? handler : _defaultHandler.GetPtr();
}

// Answers 501 when neither a path nor the default yields a handler, or when the handler lacks the
// method. The extra reference keeps the handler alive for the whole call.
void HttpConnection::Dispatch(ResponseImpl* response, RequestImpl* request) {
    RequestHandler* handler = HandlerFor(request->GetURI());
    if (!handler) return response->SendError(Status::NotImplemented);
    Ref<RequestHandler> held(handler);
    const char* lacking = nullptr;
    try {
        // Null means the handler took the request; text names the method it does not support, and
        // empty text marks a method the parser does not know.
        lacking = InvokeHandlerFor(handler, request, response);
    } catch (const Exception& e) {
        return HandlerFailed(response, request, e);
    } catch (const std::exception& e) {
        return HandlerFailed(response, request, InternalErrorException(e.what()));
    }
    if (!lacking) return;
    if (*lacking) {
        QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                    "%1 method not supported with this Request Handler; %2", lacking,
                    _stream);
    } else {
        QUILLET_LOG(_logger.GetPtr(), Level::Warning, "Unknown method in HTTP parser");
    }
    response->SendError(Status::NotImplemented);
}

void HttpConnection::HandlerFailed(ResponseImpl* response, RequestImpl* request,
                                   const Exception& error) {
    // With the answer complete, ResponseCompleted may already have begun the next request on this
    // stream, so neither a second answer nor a close is possible here.
    if (response->IsComplete()) {
        QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                    "Request handler failed after its answer; %1: %2", _stream, error);
        return;
    }
    // A body that could not be read is the client's fault; a bad framing
    // is told, a lost or timed-out one only ends the connection.
    const Exception* badBody = request->GetBodyFailure();
    auto* malformed = dynamic_cast<const MalformedHeaderException*>(badBody);
    QUILLET_LOG(_logger.GetPtr(), badBody ? Level::Info : Level::Error,
                "Request handler failed; %1: %2", _stream, error);
    try {
        // Once the header is out, a new status line would land in the middle of the answer, so
        // closing is the one way left to signal the failure.
        if (response->IsHeaderSent() || (badBody && !malformed)) return CloseStream();
        if (malformed) return response->SendError(Status::BadRequest, malformed->what());
        response->SendError(Status::InternalServerError);
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "Failed to answer on stream %1: %2",
                    _stream, e);
        CloseStream();
    }
}

// Chooses between reuse and closing. Reuse needs the stream to stand exactly at the end of the
// current body, or its remaining octets would be parsed as the next head. A body already read
// passes its leftover on at once, an unread rest is drained first, and whatever cannot be drained
// falls through to the close at the end.
void HttpConnection::ResponseCompleted(bool closeStream) {
    if (!_stream) return;
    try {
        if (!closeStream) {
            QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                        "ResponseCompleted(false), request keep alive %1, closeStream %2",
                        _requestKeepAlive, !_requestKeepAlive);
            if (_requestKeepAlive) {
                // Taken out of the member before the wait starts, because the next head stores its
                // own request there.
                Ref<RequestImpl> request = std::move(_activeRequest);
                _activeRequest = nullptr;
                if (!request) return WaitForNextRequest(std::string());
                if (request->IsBodyComplete())
                    return WaitForNextRequest(request->TakeLeftover());
                // A client that waits for 100-continue and got none may never
                // send the body; one whose body failed to parse has no known end.
                bool unread = !request->HasBodyReadStarted();
                Ref<ResponseImpl> response;
                // The link is weak: if the response is already gone, 100-continue counts as not
                // sent, and a client that expects it is disconnected rather than waited for.
                bool continueSent = _response && _response->ResolveAs(response) &&
                                    response->WasContinueSent();
                bool waiting =
                    unread && IsContinueExpected(request.GetPtr()) && !continueSent;
                // With 2,000,000 octets still to come the connection is closed, with exactly
                // 1,048,576 it is drained. A chunked body does not tell its length in advance, so
                // there the limit given to AsyncDrain does the bounding.
                bool tooLong = !request->IsChunkedBody() &&
                               request->GetRemainingBodyLength() > DrainLimit;
                if (!request->HasBodyFailed() && !waiting && !tooLong) {
                    Ref<HttpConnection> self(this);
                    request->AsyncDrain(DrainLimit, [self, request](bool ok) {
                        if (!ok) return self->CloseStream();
                        // The drain may complete after ResponseCompleted has returned, out of
                        // reach of its catch blocks, so a failure to start the next wait is
                        // handled here.
                        try {
                            self->WaitForNextRequest(request->TakeLeftover());
                        } catch (const Exception& e) {
                            QUILLET_LOG(
                                self->_logger.GetPtr(), Level::Error,
                                "Connection lost while waiting for the next request on "
                                "stream %1: %2",
                                self->_stream, e);
                            self->CloseStream();
                        }
                    });
                    return;
                }
            }
        } else {
            QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "ResponseCompleted(true)");
        }
        _activeRequest = nullptr;
        CloseStream();
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "Connection lost while waiting for the next request on stream %1: %2",
                    _stream, e);
    }
}

void HttpConnection::WaitForNextRequest(const std::string& leftover) {
    // The start of a pipelined request is already here; waiting for more
    // could wait for ever.
    if (!leftover.empty()) return AsyncProcessRequest(IsAuthenticated(), leftover);
    // The finished request's span is taken off the thread while the wait is set up, so the wait
    // does not run under it. Both ways out put it back.
    opentracing::Span* span = Trazo::TakeCurrentSpan();
    try {
        bool authenticated = IsAuthenticated();
        // A wait that runs out between requests is ordinary and logged at Trivia; a stalled
        // request is logged at Warning through the timeout NewRequest sets.
        _stream->SetReadTimeout(ReadTimeoutFor(authenticated), Level::Trivia,
                                "Timed out reading between HTTP requests.");
        // The wait is a read into the next head buffer rather than a
        // readiness wait: a read the reactor can retry needs no re-arming
        // per request, and a request already here is taken at once.
        RequestImpl::HeadCompletion done;
        Ref<RequestImpl> request = NewRequest(authenticated, done, true);
        request->AsyncAwaitHeader(std::move(done));
    } catch (...) {
        _headResponse = nullptr;  // as in AsyncProcessRequest
        Trazo::SetCurrentSpan(span);
        throw;
    }
    Trazo::SetCurrentSpan(span);
}

}  // namespace Quillet::Http
