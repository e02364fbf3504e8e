#pragma once
// One HTTP/1.x client connection of a service, carried through its requests
// one after another: read the head, answer a broken one, pick the handler by
// path, dispatch by method, and when the response completes either wait for
// the next request on the same stream or close it.
//
// Before the next request the current one's body is read to its end (at
// most DrainLimit bytes) or the connection is closed, and bytes that came
// after it start the next head, so pipelined requests are answered in order.
//
// A body that fits the request reader's read-ahead is read before the
// handler runs, without a thread waiting for it: a client that sends its
// body slowly holds no worker, however the handler reads.
//
// Until its first request has come whole, head and body, a connection keeps
// the hold the service gave it: its place among its address's connections
// that wait for a request.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "quillet/asio/Stream.h"
#include "quillet/http/HttpSvcConfig.h"
#include "quillet/http/RequestHandler.h"
#include "quillet/http/RequestImpl.h"
#include "quillet/http/ResponseImpl.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::Http {

using HandlerMap = std::map<std::string, Ref<RequestHandler>>;

// The handler for a URI: the longest registered prefix that ends at "/",
// "?" or "#" (a trailing "/" dropped first); null when none.
RequestHandler* FindRequestHandler(const std::string& uri, const HandlerMap& handlers);

// A connection's place among those that wait for their first request; the
// place is given up when the last copy goes.
class FirstRequestHold {
  public:
    virtual ~FirstRequestHold() = default;
    // The head is read, the body may still come: from now on a handler may
    // be writing, so the connection, if it must give up its place, is
    // closed without an answer.
    virtual void HeadRead() = 0;
};

class HttpConnection : public ResponseOwner, public ObjectImpl {
  public:
    static constexpr uint64_t DrainLimit = 1048576;

    HttpConnection(System::Stream* stream, HttpSvcConfig* config, Service::Logger* logger,
                   std::shared_ptr<const HandlerMap> handlers,
                   RequestHandler* defaultHandler);
    ~HttpConnection() override;

    // Starts reading one request; initial is the start of its head, already
    // received (may be empty).
    void AsyncProcessRequest(bool authenticated, const std::string& initial);
    // Kept until the first request's body is read whole or has failed (or
    // the connection ends).
    void HoldUntilFirstRequest(std::shared_ptr<FirstRequestHold> hold) {
        _untilFirstRequest = std::move(hold);
    }

    void ResponseCompleted(bool closeStream) override;
    // Not after a request body that could not be read to its end.
    bool CanKeepAlive() override;
    bool UnderstandsChunking() override { return _understandsChunking; }
    bool NeedsContentLength() override { return _needsContentLength; }
    HttpSvcConfig* GetConfig() override { return _config.GetPtr(); }

  private:
    // The request and response of the next request; done is its head
    // completion, awaited when the head is read by the wait between requests.
    Ref<RequestImpl> NewRequest(bool authenticated, RequestImpl::HeadCompletion& done,
                                bool awaited);
    // awaited: a failure before the first octet ended the wait between
    // requests, not a head.
    void HeadDone(RequestImpl* request, Exception* error, bool headRead, bool awaited);
    // After the body was read ahead: a body that failed is answered here
    // (400 for bad framing, a close otherwise), others go to the handler.
    void BodyPrefetched(ResponseImpl* response, RequestImpl* request);
    // The handler of a URI, the default one when no path matches; may be null.
    RequestHandler* HandlerFor(const std::string& uri) const;
    void Dispatch(ResponseImpl* response, RequestImpl* request);
    // A handler threw: 400 for a body with bad framing, 500 for anything
    // else, while no part of the answer has gone out; otherwise the
    // connection is closed.
    void HandlerFailed(ResponseImpl* response, RequestImpl* request,
                       const Exception& error);
    void WaitForNextRequest(const std::string& leftover);
    bool IsAuthenticated();
    // Resolving the latest response is not free: callers decide once.
    int64_t ReadTimeoutFor(bool authenticated) const;
    void CloseStream();

    Ref<RequestImpl> _request;
    // The response of the request whose head is being read.
    Ref<ResponseImpl> _headResponse;
    Ref<RequestImpl> _activeRequest;
    Ref<WeakLink> _response;
    Ref<System::Stream> _stream;
    bool _authenticated = false;
    Ref<HttpSvcConfig> _config;
    Ref<Service::Logger> _logger;
    bool _requestKeepAlive = false;
    bool _understandsChunking = false;
    bool _needsContentLength = false;
    Ref<RequestHandler> _defaultHandler;
    std::shared_ptr<const HandlerMap> _handlers;
    std::shared_ptr<FirstRequestHold> _untilFirstRequest;
};

}  // namespace Quillet::Http
