#pragma once
// One HTTP/2 connection over nghttp2's in-memory framing. The session reads
// the transport, feeds nghttp2, keeps one stream per request, hands every
// complete request head as a transaction to its handler on a pool thread,
// writes what nghttp2 produces (one gather write in flight) and ends the
// connection on GOAWAY, end of input or error. Owned by shared pointers:
// every pending read, write and dispatch task holds one.
//
// Flow control is the session's own: received body octets are given back to
// the stream window only as the handler reads them, to the connection
// window as they are decoded. The experimental client side (client mode)
// sends requests over the same streams.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillet/asio/Stream.h"
#include "quillet/http/Http2Stream.h"
#include "quillet/http/HttpConnection.h"
#include "quillet/http/HttpSvcConfig.h"
#include "quillet/http/RequestHandler.h"

struct nghttp2_session;
struct nghttp2_session_callbacks;

namespace Quillet::Http {

class ConnectionSpec;

// A field a head sets over the handler's, without copying either.
struct FieldOverride {
    const std::string& name;
    std::string_view value;
};

class Http2Callbacks {
  public:
    virtual void OnBeginHeaders(int32_t id) = 0;
    virtual void OnHeader(int32_t id, const char* name, size_t nameLength,
                          const char* value, size_t valueLength) = 0;
    virtual void OnData(int32_t id, const uint8_t* data, size_t length) = 0;
    virtual void OnFrameRecv(int32_t id, bool endOfHeaders, bool endOfStream) = 0;
    virtual void OnEndStreamSent(int32_t id) = 0;
    virtual void OnOutboundDataSent(int32_t id, bool endOfStream) = 0;
    virtual void OnStreamClose(int32_t id) = 0;
    virtual void ResetAllStreams(std::string_view reason) = 0;
    virtual void AsyncSendPendingData(std::vector<System::ConstBuffer> buffers) = 0;

  protected:
    virtual ~Http2Callbacks() = default;
};

}  // namespace Quillet::Http

namespace Quillet::Http2::Experimental {

// An outgoing request and its response on a client-mode session.
class Http2Transaction : public virtual Object {
  public:
    using HeadCompletion = std::function<void(Http2Transaction*, Exception*, bool)>;
    using BodyCompletion = std::function<void(Http2Transaction*, Exception*, int32_t)>;

    // The completion runs when the response head has arrived, with whether
    // the response ended with it.
    virtual void AsyncSendRequestHead(bool endOfRequest, HeadCompletion completion) = 0;
    // A name already set keeps its first value.
    virtual void SetHeader(const char* name, size_t nameLength, const char* value,
                           size_t valueLength) = 0;
    virtual bool GetHeader(const std::string& name, std::string& out) = 0;
    // A count of 0 is the end of the body.
    virtual void AsyncRecvBody(char* destination, int32_t length,
                               BodyCompletion completion) = 0;
    virtual bool IsResponseComplete() = 0;
    virtual bool Write(const char* data, int32_t length) = 0;
    // Ends the request body.
    virtual void Complete() = 0;
    virtual Http::CookieList GetCookies() = 0;
    // RST_STREAM CANCEL.
    virtual void Cancel() = 0;

  protected:
    virtual ~Http2Transaction() = default;
};

class ClientSession {
  public:
    // Method codes as Http::Method (OPTIONS to PATCH, not TRACE).
    virtual Ref<Http2Transaction> CreateRequest(uint32_t method, const char* path,
                                                size_t pathLength, const char* authority,
                                                size_t authorityLength, const char* scheme,
                                                size_t schemeLength) = 0;
    // GOAWAY with NO_ERROR.
    virtual void Shutdown() = 0;

  protected:
    virtual ~ClientSession() = default;
};

}  // namespace Quillet::Http2::Experimental

namespace Quillet::Http {

class Http2Session final : public Http2Callbacks,
                           public Http2::Experimental::ClientSession,
                           public std::enable_shared_from_this<Http2Session> {
  public:
    // Server mode, for a connection that sent the preface.
    Http2Session(System::Stream* transport, Http2SvcConfig* config,
                 Service::Logger* parentLogger, std::shared_ptr<const HandlerMap> handlers,
                 RequestHandler* defaultHandler);
    // Client mode over a connected transport.
    Http2Session(System::Stream* transport, Http2SvcConfig* config,
                 Service::Logger* parentLogger);
    ~Http2Session() override;

    // Server mode: the preface octets already read.
    void Start(const char* data, size_t length);
    // Client mode: sends the preface and starts reading.
    void StartClient();
    void LocalShutdown(std::string_view reason);
    // Server mode: kept until the first request head is whole.
    void HoldUntilFirstRequest(std::shared_ptr<void> hold) {
        _untilFirstRequest = std::move(hold);
    }
    void DispatchAllRequests();

    // Http2Callbacks, layer lock held.
    void OnBeginHeaders(int32_t id) override;
    void OnHeader(int32_t id, const char* name, size_t nameLength, const char* value,
                  size_t valueLength) override;
    void OnData(int32_t id, const uint8_t* data, size_t length) override;
    void OnFrameRecv(int32_t id, bool endOfHeaders, bool endOfStream) override;
    void OnEndStreamSent(int32_t id) override;
    void OnOutboundDataSent(int32_t id, bool endOfStream) override;
    void OnStreamClose(int32_t id) override;
    void ResetAllStreams(std::string_view reason) override;
    void AsyncSendPendingData(std::vector<System::ConstBuffer> buffers) override;

    Ref<Http2::Experimental::Http2Transaction> CreateRequest(
        uint32_t method, const char* path, size_t pathLength, const char* authority,
        size_t authorityLength, const char* scheme, size_t schemeLength) override;
    void Shutdown() override;

    // Services to streams and transactions; each takes the layer lock.
    std::shared_ptr<Http2Stream> AcquireStream();
    // One set-cookie field per cookie text. The overrides, sorted by name,
    // stand for fields assigned to the map last.
    void SubmitResponse(int32_t id, const std::map<std::string, std::string>& fields,
                        std::span<const FieldOverride> overrides,
                        const std::vector<std::string>& cookies, DataProvider* source,
                        bool noBody);
    int32_t SubmitRequest(const std::shared_ptr<Http2Stream>& stream,
                          const std::map<std::string, std::string>& fields, bool noBody);
    void SubmitContinue(int32_t id);
    void SubmitRstStream(int32_t id, uint32_t errorCode);
    void ResumeData(int32_t id);
    // For a body that is complete: its last frames go out in one write with
    // what the connection's other streams have ready.
    void ResumeFinalData(int32_t id);
    // Gives octets the handler has read back to the stream's window.
    void ConsumeStream(int32_t id, size_t octets);
    void SubmitGoaway(int32_t lastStreamId, uint32_t errorCode);

    bool IsClientMode() const { return _clientMode; }
    Service::Logger* GetLogger() const { return _logger.GetPtr(); }
    Http2SvcConfig* GetConfig() const { return _config.GetPtr(); }
    BindingInfoCache* GetBindingCache() const { return _bindings.GetPtr(); }

    static constexpr size_t ReadBufferSize = 20480;
    static constexpr size_t OutputBufferSize = 65536;

  private:
    Http2Session(System::Stream* transport, Http2SvcConfig* config,
                 Service::Logger* parentLogger, std::shared_ptr<const HandlerMap> handlers,
                 RequestHandler* defaultHandler, bool clientMode);
    void CreateLayer();
    void AsyncProcessRequest();
    void OnRead(Exception* error, int32_t count);
    void ProcessInput();
    void Flush();
    // Flush for what a handler submits (layer lock held): queued as a
    // continuation of the transport, and while handlers of the same read
    // have yet to start held for the last of them to start, so that their
    // answers go out in one write.
    void RequestFlush();
    // The last handler of a read starts: queues the flush the others held.
    void ReleaseHeldFlush();
    void QueueFlush();
    void OnWritten(Exception* error);
    void ReleaseStream(int32_t id);
    std::shared_ptr<Http2Stream> FindStream(int32_t id);
    bool IsZombie(int32_t id);
    void Dispatch(Http2ServerTransaction* transaction);
    void ArmReadTimeout();
    void CloseTransport();

    Ref<System::Stream> _transport;
    // The transport's I/O service when it has one: a flush run as its
    // continuation completes a write the kernel takes at once right there.
    Ref<System::IoService> _transportService;
    Ref<BindingInfoCache> _bindings;
    Ref<Http2SvcConfig> _config;
    Ref<Service::Logger> _logger;
    std::shared_ptr<const HandlerMap> _handlers;
    Ref<RequestHandler> _defaultHandler;
    uint32_t _maxConcurrentStreams;
    bool _clientMode;

    std::vector<char> _readBuffer;
    size_t _readUsed = 0;
    std::atomic<int64_t> _readTimeoutUs;

    std::mutex _poolLock;
    std::vector<std::shared_ptr<Http2Stream>> _pool;
    std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> _table;
    std::mutex _queueLock;
    std::vector<Ref<Http2ServerTransaction>> _queue;

    // The layer: every call into nghttp2 is made under _layerLock, so the
    // frame callbacks run with it held.
    std::recursive_mutex _layerLock;
    nghttp2_session* _nghttp2 = nullptr;
    nghttp2_session_callbacks* _callbacks = nullptr;
    std::string _output;
    const uint8_t* _overflow = nullptr;
    size_t _overflowLength = 0;
    bool _sending = false;
    bool _flushQueued = false;
    bool _flushHeld = false;
    bool _closeWhenFlushed = false;
    bool _goawaySubmitted = false;
    std::atomic<bool> _transportClosed{false};
    // Released under the layer lock.
    std::shared_ptr<void> _untilFirstRequest;
};

// Installs the HTTP/2 session as the HTTP service's handler of connections
// that send the preface.
void EnableHttp2Sessions();

// Opens a connection for the spec and starts a client-mode session on it;
// the callback runs once with the session or the failure.
using Http2ClientCallback =
    std::function<void(std::shared_ptr<Http2Session>, Exception*)>;
void CreateHttp2ClientSession(ConnectionSpec* spec, Http2SvcConfig* config,
                              Service::Logger* logger, Http2ClientCallback callback);

}  // namespace Quillet::Http
