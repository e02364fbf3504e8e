#include "quillet/http/HttpSvc.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "quillet/asio/GenericStream.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/http/AddressLockPool.h"
#include "quillet/http/HttpModule.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Format.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {

std::atomic<int64_t> g_responseBufferSize{16344};

std::mutex g_http2StarterLock;
Http2SessionStarter g_http2Starter;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceSize = 24;
static_assert(sizeof kPreface - 1 == kPrefaceSize);

// Below this a response buffer cannot hold its reserve and the chunk framing.
constexpr int64_t kMinResponseBufferSize = 4096;

// Answers 503 with the reason and closes: a client turned away learns why.
void TurnAway(System::Stream* stream, const std::string& why) {
    auto text = std::make_shared<std::string>(FormatString(
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
        "Content-Type: text/plain\r\nContent-Length: %1\r\n\r\n%2",
        static_cast<uint64_t>(why.size()), why));
    Ref<System::Stream> held(stream);
    try {
        stream->AsyncWrite(text->data(), static_cast<int32_t>(text->size()),
                           [held, text](System::Stream*, Exception*) { held->Close(); });
    } catch (const Exception&) {
        stream->Close();
    }
}

// The io object under a stream; null when it has none.
Ref<System::StreamIoObject> IoObjectOf(System::Stream* stream) {
    auto* generic = dynamic_cast<System::GenericStream*>(stream);
    return generic ? generic->GetIoObject() : nullptr;
}

// Whether the server may be waiting for bytes that the client of stream has
// not sent; false only where its io object knows that it is not.
bool MayWaitForClient(System::Stream* stream) {
    try {
        if (Ref<System::StreamIoObject> io = IoObjectOf(stream)) return io->MayWaitForPeer();
    } catch (const Exception&) {
    }
    return true;
}

// Connections whose first request has not come in whole, head and body,
// counted per source address: clients that send slowly, or nothing, from
// one address cannot take every descriptor from the other clients. A
// connection that has waited while its address's share of newer ones came
// is turned away (answered 503 while its head is not read, closed after)
// once the server is found waiting for bytes its client has not sent. One
// whose bytes have come is passed over, read or not: the server is behind
// it, not it behind; the slow ones newer than it give up their places all
// the same. The bytes that came are those a read returns: an urgent byte is
// read in the stream like the others. So a client that trickles its request
// keeps its place only until others come, and one that sends its request at
// once is served beside any number of them, however late the server reads
// it. An address left past its share is looked at again until it is back
// within it.
//
// The lock is taken before the io objects' own, which their holders never
// keep while calling out.
class WaitingRequests {
  public:
    static constexpr size_t kPerSource = 128;

    explicit WaitingRequests(Service::Logger* logger) : _logger(logger) {}

    // What a connection holds while it waits; it leaves when the last copy
    // goes. An unknown address is not bounded.
    struct Ticket final : FirstRequestHold {
        std::shared_ptr<WaitingRequests> owner;
        std::string source;
        uint64_t number = 0;
        // Set once the connection speaks HTTP/2 or its HTTP/1 head is read:
        // no HTTP/1 answer then, only the close.
        std::atomic<bool> http2{false};
        std::atomic<bool> headRead{false};
        void HeadRead() override { headRead = true; }
        ~Ticket() override {
            if (owner) owner->Leave(source, number);
        }
    };
    // A connection that gave up its place.
    struct Displaced {
        Ref<System::Stream> stream;
        std::string source;
        bool closeOnly = false;
    };

    // displaced: the connections to Dismiss for this one.
    static std::shared_ptr<Ticket> Admit(const std::shared_ptr<WaitingRequests>& self,
                                         const std::string& source,
                                         System::Stream* stream,
                                         std::vector<Displaced>& displaced) {
        auto ticket = std::make_shared<Ticket>();
        if (source.empty()) return ticket;
        std::lock_guard<std::mutex> guard(self->_lock);
        std::map<uint64_t, Entry>& waiting = self->_bySource[source];
        ticket->owner = self;
        ticket->source = source;
        ticket->number = ++self->_admitted;
        waiting.emplace(ticket->number, Entry{Ref<System::Stream>(stream), ticket.get()});
        self->_most = std::max(self->_most, ++self->_total);
        self->ShedLocked(source, waiting, displaced);
        if (waiting.size() > kPerSource) self->LookAgainLocked(self);
        return ticket;
    }

    // Answers or closes each, outside the lock.
    void Dismiss(const std::vector<Displaced>& displaced) {
        for (const Displaced& one : displaced) {
            if (_dismissed++ % 100 == 0) {
                QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                            "Closing the HTTP connection from %1 that has waited longest for "
                            "its request: %2 connections from that address have sent no "
                            "whole request yet; %3 closed so far",
                            one.source, static_cast<uint64_t>(kPerSource),
                            static_cast<uint64_t>(_dismissed.load()));
            }
            if (one.closeOnly) {
                one.stream->Close();
            } else {
                TurnAway(one.stream.GetPtr(),
                         FormatString("%1 connections from %2 have sent no whole request; "
                                      "this one waited longest and is closed for a newer one.",
                                      static_cast<uint64_t>(kPerSource), one.source));
            }
        }
    }

  private:
    struct Entry {
        Ref<System::Stream> stream;
        Ticket* ticket;
    };

    // Takes out, oldest first, each connection of the address that has a
    // share of newer ones behind it and whose client the server may be
    // waiting for. Those passed over shield none behind them: a slow one
    // gives up its place however many whole requests the server is behind
    // on ahead of it.
    void ShedLocked(const std::string& source, std::map<uint64_t, Entry>& waiting,
                    std::vector<Displaced>& displaced) {
        size_t passed = 0;
        for (auto it = waiting.begin();
             it != waiting.end() && waiting.size() - passed > kPerSource;) {
            if (!MayWaitForClient(it->second.stream.GetPtr())) {
                ++passed;
                ++it;
                continue;
            }
            const Ticket& ticket = *it->second.ticket;
            displaced.push_back({it->second.stream, source, ticket.http2 || ticket.headRead});
            it = waiting.erase(it);
            --_total;
        }
    }

    // Once an address is left past its share: those passed over may turn
    // out to wait for their clients when no newer one comes.
    void LookAgainLocked(const std::shared_ptr<WaitingRequests>& self) {
        if (_lookingAgain) return;
        std::weak_ptr<WaitingRequests> weak = self;
        try {
            Ref<System::ScheduledItem> item;
            GetHttpThreadPool()->ScheduleTimer(
                [weak](System::ScheduledItem*) {
                    if (std::shared_ptr<WaitingRequests> alive = weak.lock())
                        alive->LookAgain(alive);
                },
                kLookAgainUs, item);
            _lookingAgain = true;
        } catch (const Exception& e) {
            QUILLET_LOG(_logger.GetPtr(), Level::Error,
                        "Cannot look again at the HTTP connections waiting for their "
                        "request: %1",
                        e);
        }
    }

    void LookAgain(const std::shared_ptr<WaitingRequests>& self) {
        std::vector<Displaced> displaced;
        {
            std::lock_guard<std::mutex> guard(_lock);
            _lookingAgain = false;
            bool past = false;
            for (auto& [source, waiting] : _bySource) {
                if (waiting.size() <= kPerSource) continue;
                ShedLocked(source, waiting, displaced);
                past = past || waiting.size() > kPerSource;
            }
            if (past) LookAgainLocked(self);
        }
        Dismiss(displaced);
    }

    void Leave(const std::string& source, uint64_t number) {
        {
            std::lock_guard<std::mutex> guard(_lock);
            auto found = _bySource.find(source);
            if (found == _bySource.end() || found->second.erase(number) == 0) return;
            if (found->second.empty()) _bySource.erase(found);
            --_total;
            if (_most - _total < kFloodGone || _total > _most / 4) return;
            _most = _total;
        }
        // What a flood's connections held stays with the allocator, free
        // but resident, until given back.
        ::malloc_trim(0);
    }

    // Waiting connections that, once gone, give their memory back.
    static constexpr size_t kFloodGone = 1000;
    static constexpr int64_t kLookAgainUs = 100000;

    const Ref<Service::Logger> _logger;
    std::atomic<uint64_t> _dismissed{0};
    std::mutex _lock;
    uint64_t _admitted = 0;
    // Waiting now, and the most since memory was last given back.
    size_t _total = 0;
    size_t _most = 0;
    bool _lookingAgain = false;
    // Per address, its waiting connections in the order they came.
    std::map<std::string, std::map<uint64_t, Entry>> _bySource;
};

using WaitingTicket = std::shared_ptr<WaitingRequests::Ticket>;

// hold: kept by a connection until its first request has come in.
using ConnectionHandler =
    std::function<void(System::Stream*, HttpSvcConfig*, Http2SvcConfig*, Service::Logger*,
                       std::shared_ptr<const HandlerMap>, RequestHandler*, WaitingTicket hold)>;

// Accepted connections are refused from this descriptor number on, which
// keeps a quarter of the process's descriptors for its other work (an
// agent's own channel, its files, its outgoing connections) however many
// clients come: the kernel hands out the lowest free number, so a
// connection numbered this high means that many are open already.
int32_t DescriptorCeiling() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT32_MAX;
    const rlim_t reserve = std::max<rlim_t>(limit.rlim_cur / 4, 16);
    if (limit.rlim_cur <= reserve) return 0;
    return static_cast<int32_t>(std::min<rlim_t>(limit.rlim_cur - reserve, INT32_MAX));
}

// The descriptor under a stream; -1 when it has none.
int32_t DescriptorOf(System::Stream* stream) {
    try {
        if (Ref<System::StreamIoObject> io = IoObjectOf(stream)) return io->GetNativeHandle();
    } catch (const Exception&) {
    }
    return -1;
}

// The address a connection comes from; "" when the stream has none.
std::string PeerAddressOf(System::Stream* stream) {
    try {
        Ref<System::BindingInfo> local, peer;
        if (stream->QueryBindingInfo(typeid(System::TCPBindingInfo), local, peer) && peer)
            if (auto* tcp = dynamic_cast<System::TCPBindingInfo*>(peer.GetPtr()))
                return tcp->GetAddress();
    } catch (const Exception&) {
    }
    return "";
}

enum : int32_t { NotReady = 1, Ready = 2, Started = 3, Stopped = 4 };

const char* StateName(int32_t state) {
    switch (state) {
        case NotReady:
            return "not-ready";
        case Ready:
            return "ready";
        case Started:
            return "started";
        case Stopped:
            return "stopped";
        default:
            return "unknown";
    }
}

int64_t MillisToMicros(int32_t ms) {
    return ms > 0 ? static_cast<int64_t>(ms) * 1000 : ms;
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Decides the protocol of a new connection by its first 24 bytes; keeps
// itself alive through the read it has pending.
class ProtocolSelector final : public ObjectImpl {
  public:
    using Http1 = std::function<void(System::Stream*, const std::string& initial)>;
    using Http2 = std::function<void(System::Stream*, const char* preface)>;

    ProtocolSelector(System::Stream* stream, Service::Logger* logger, Http1 http1,
                     Http2 http2)
        : _stream(stream),
          _logger(logger),
          _http1(std::move(http1)),
          _http2(std::move(http2)) {}

    void AsyncSelectProtocol() {
        Ref<ProtocolSelector> self(this);
        _stream->AsyncRead(
            _buffer + _count, static_cast<int32_t>(kPrefaceSize - _count),
            [self](System::Stream*, Exception* e, int32_t n) { self->OnRead(e, n); });
    }

  private:
    void OnRead(Exception* error, int32_t count) {
        if (error) {
            QUILLET_LOG(_logger.GetPtr(), Level::Error,
                        "Exception while prefetching 24 initial octets; %1, %2", _stream,
                        error);
            return _stream->Close();
        }
        if (count <= 0) {
            QUILLET_LOG(
                _logger.GetPtr(), Level::Error,
                "Connection closed remotely while prefetching 24 initial octets; %1",
                _stream);
            return _stream->Close();
        }
        _count = static_cast<uint16_t>(_count + count);
        bool prefix = std::memcmp(_buffer, kPreface, _count) == 0;
        if (prefix && _count < kPrefaceSize) return AsyncSelectProtocol();
        if (prefix) return _http2(_stream.GetPtr(), _buffer);
        _http1(_stream.GetPtr(), std::string(_buffer, _count));
    }

    Ref<System::Stream> _stream;
    Ref<Service::Logger> _logger;
    Http1 _http1;
    Http2 _http2;
    char _buffer[kPrefaceSize] = {};
    uint16_t _count = 0;
};

void StartHttp1(System::Stream* stream, HttpSvcConfig* config, Service::Logger* logger,
                std::shared_ptr<const HandlerMap> handlers,
                RequestHandler* defaultHandler, const std::string& initial,
                WaitingTicket hold) {
    Ref<HttpConnection> connection(
        new HttpConnection(stream, config, logger, std::move(handlers), defaultHandler));
    connection->HoldUntilFirstRequest(std::move(hold));
    connection->AsyncProcessRequest(false, initial);
}

void Http1OnlyHandler(System::Stream* stream, HttpSvcConfig* config, Http2SvcConfig*,
                      Service::Logger* logger, std::shared_ptr<const HandlerMap> handlers,
                      RequestHandler* defaultHandler, WaitingTicket hold) {
    StartHttp1(stream, config, logger, std::move(handlers), defaultHandler,
               std::string(), std::move(hold));
}

void SelectingHandler(System::Stream* stream, HttpSvcConfig* config,
                      Http2SvcConfig* http2, Service::Logger* logger,
                      std::shared_ptr<const HandlerMap> handlers,
                      RequestHandler* defaultHandler, WaitingTicket hold) {
    stream->SetReadTimeout(config->readTimeoutUs, Level::Error,
                           "Timed out reading HTTP request.");
    Ref<HttpSvcConfig> heldConfig(config);
    Ref<Http2SvcConfig> heldHttp2(http2);
    Ref<Service::Logger> heldLogger(logger);
    Ref<RequestHandler> heldDefault(defaultHandler);
    auto http1 = [heldConfig, heldLogger, handlers, heldDefault, hold](
                     System::Stream* s, const std::string& initial) {
        StartHttp1(s, heldConfig.GetPtr(), heldLogger.GetPtr(), handlers,
                   heldDefault.GetPtr(), initial, hold);
    };
    auto h2 = [heldHttp2, heldLogger, handlers, heldDefault, hold](System::Stream* s,
                                                                   const char* preface) {
        if (!heldHttp2) {
            QUILLET_LOG(heldLogger.GetPtr(), Level::Warning,
                        "Received an HTTP/2 preface, but HTTP/2 is disabled through "
                        "configuration; %1",
                        s);
            return s->Close();
        }
        Http2SessionStarter starter;
        {
            std::lock_guard<std::mutex> guard(g_http2StarterLock);
            starter = g_http2Starter;
        }
        if (!starter) {
            QUILLET_LOG(
                heldLogger.GetPtr(), Level::Warning,
                "Received an HTTP/2 preface, but this process serves no HTTP/2; %1", s);
            return s->Close();
        }
        hold->http2 = true;
        starter(s, heldHttp2.GetPtr(), heldLogger.GetPtr(), handlers,
                heldDefault.GetPtr(), preface, hold);
    };
    Ref<ProtocolSelector> selector(new ProtocolSelector(stream, logger, http1, h2));
    selector->AsyncSelectProtocol();
}

bool Equals(const char* expected, const std::string& value) {
    return value == expected;
}

class HttpSvcImpl final : public HttpSvc, public ObjectImpl {
  public:
    HttpSvcImpl(System::ServerSocket* socket, Service::Logger* logger,
                const ResponseHeaderDefinitions& definitions, ConnectionHandler handler,
                Service::Config* config);

    void Start() override;
    void Stop() override;
    void SetDefaultRequestHandler(RequestHandler* handler) override;
    RequestHandler* GetDefaultRequestHandler() override {
        return _defaultRequestHandler.GetPtr();
    }
    void RegisterRequestHandler(const std::string& path,
                                RequestHandler* handler) override;
    int64_t GetReadTimeout() override { return _readTimeout; }
    int64_t GetWriteTimeout() override { return _writeTimeout; }
    int64_t GetAuthenticatedReadTimeout() override { return _authenticatedReadTimeout; }
    int64_t GetAuthenticatedWriteTimeout() override { return _authenticatedWriteTimeout; }
    std::string ToString() const override;

  private:
    void ReadSettings(Service::Config* config,
                      const ResponseHeaderDefinitions& definitions);
    ResponseHeaders BuildResponseHeaders(Service::Config::View* view,
                                         const ResponseHeaderDefinitions& definitions);
    void ReadHttp2Settings(Service::Config::View* view, const ResponseHeaders& headers);
    void ReadTimeout(Service::Config::View* view, const char* key, int64_t& out);
    void MarkReadyIfComplete();
    Ref<System::ServerSocket> LoadSocket() const;
    Ref<System::ServerSocket> TakeSocket();
    void AcceptHttpConn();
    void OnAccepted(System::ServerSocket* socket, Exception* error);
    void OnStream(System::Stream* stream, Exception* error);
    void OnFirstRead(System::Stream* stream, Exception* error, WaitingTicket hold);

    Ref<Service::Logger> _logger;
    Ref<System::ServerSocket> _socket;
    ConnectionHandler _connectionHandler;
    Ref<RequestHandler> _defaultRequestHandler;
    std::shared_ptr<HandlerMap> _handlers;
    int64_t _readTimeout = 45000000;
    int64_t _writeTimeout = 45000000;
    int64_t _authenticatedReadTimeout = 1200000000;
    int64_t _authenticatedWriteTimeout = 1800000000;
    int64_t _acceptRetryDelay = 1000000;
    std::atomic<int32_t> _opState{NotReady};
    Ref<HttpSvcConfig> _config;
    Ref<Http2SvcConfig> _http2Config;
    Ref<Service::Logger> _connectionLogger;
    std::shared_ptr<WaitingRequests> _waiting;
    std::atomic<uint64_t> _refused{0};
};

HttpSvcImpl::HttpSvcImpl(System::ServerSocket* socket, Service::Logger* logger,
                         const ResponseHeaderDefinitions& definitions,
                         ConnectionHandler handler, Service::Config* config)
    : _socket(socket),
      _connectionHandler(std::move(handler)),
      _handlers(new HandlerMap()) {
    Service::Logger* parent = logger ? logger : Service::GetDefaultLogger();
    Service::CreateLogger(_logger, parent,
                          FormatString("%1.%2", parent->GetName(), "HTTPService"));
    _waiting = std::make_shared<WaitingRequests>(_logger.GetPtr());
    if (!config) {
        Service::App* app = Service::GetApp();
        config = app ? app->GetConfig() : nullptr;
    }
    ReadSettings(config, definitions);
    Service::CreateLogger(_connectionLogger, _logger.GetPtr(),
                          FormatString("%1.HttpConnection", _logger->GetName()));
}

void HttpSvcImpl::ReadTimeout(Service::Config::View* view, const char* key,
                              int64_t& out) {
    int32_t ms = 0;
    if (!view->GetInt(key, ms)) return;
    out = MillisToMicros(ms);
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Setting %1 to %2 %3", key, ms,
                ms < 0 ? "disabled" : "ms");
}

void HttpSvcImpl::ReadSettings(Service::Config* config,
                               const ResponseHeaderDefinitions& definitions) {
    Ref<Service::Config> scratch;
    if (!config) {
        Service::CreateScratchConfig(scratch);
        config = scratch.GetPtr();
    }
    Ref<Service::Config::View> view;
    config->GetView("quillet/http", view);
    ResponseHeaders headers = BuildResponseHeaders(view.GetPtr(), definitions);
    ReadTimeout(view.GetPtr(), "readTimeoutMs", _readTimeout);
    ReadTimeout(view.GetPtr(), "writeTimeoutMs", _writeTimeout);
    ReadTimeout(view.GetPtr(), "authenticatedWriteTimeoutMs", _authenticatedWriteTimeout);
    ReadTimeout(view.GetPtr(), "authenticatedReadTimeoutMs", _authenticatedReadTimeout);
    int32_t bufferSize = 0;
    if (view->GetInt("buffersize", bufferSize)) {
        if (bufferSize < kMinResponseBufferSize) {
            QUILLET_LOG(_logger.GetPtr(), Level::Error,
                        "Ignoring buffer size %1, below the least of %2", bufferSize,
                        kMinResponseBufferSize);
        } else {
            QUILLET_LOG(_logger.GetPtr(), Level::Info, "Setting buffer size to %1",
                        bufferSize);
            SetResponseBufferSize(bufferSize);
        }
    }
    int64_t delaySeconds = 0;
    if (view->GetInt64("delayAcceptHttpConnSec", delaySeconds)) {
        constexpr int64_t maxSeconds = INT64_MAX / 1000000;
        delaySeconds = std::clamp<int64_t>(delaySeconds, 0, maxSeconds);
        _acceptRetryDelay = delaySeconds * 1000000;
        QUILLET_LOG(
            _logger.GetPtr(), Level::Info,
            "In case of an error, the next AcceptHttpConn will be delayed by %1us",
            _acceptRetryDelay);
    }
    int64_t maxBuffered = 104857600;
    view->GetInt64("maxBufferedResponseBytes", maxBuffered);
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Max buffered response size is %1 bytes",
                maxBuffered);
    _config = new HttpSvcConfig(_readTimeout, _writeTimeout, _authenticatedReadTimeout,
                                _authenticatedWriteTimeout, maxBuffered, _logger.GetPtr(),
                                headers);
    ReadHttp2Settings(view.GetPtr(), headers);
}

ResponseHeaders HttpSvcImpl::BuildResponseHeaders(
    Service::Config::View* view, const ResponseHeaderDefinitions& definitions) {
    ResponseHeaders headers;
    for (const ResponseHeaderDefinition& definition : definitions) {
        bool enabled = definition.enabledByDefault;
        std::string value = definition.defaultValue;
        bool switched = false;
        if (view->GetBool(FormatString("Enable%1Header", definition.configName),
                          switched)) {
            if (!switched) continue;
            enabled = true;
            std::string configured;
            if (view->GetString(FormatString("%1Header", definition.configName),
                                configured) &&
                definition.validator) {
                // A line break would add lines to every response's head.
                if (definition.validator(configured) && !HasLineBreak(configured)) {
                    value = configured;
                } else {
                    QUILLET_LOG(
                        _logger.GetPtr(), Level::Error,
                        "Invalid value provided for %1 response header: %2. Set to "
                        "default value.",
                        definition.headerName, configured);
                }
            }
        }
        if (enabled) headers.emplace_back(definition.headerName, value);
    }
    return headers;
}

void HttpSvcImpl::ReadHttp2Settings(Service::Config::View* view,
                                    const ResponseHeaders& headers) {
    Ref<Service::Config::View> http2;
    view->GetView("http2", http2);
    bool enabled = true;
    http2->GetBool("enabled", enabled);
    if (!enabled) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info,
                    "Http2 is disabled through configuration");
        return;
    }
    Ref<Http2SvcConfig> config(new Http2SvcConfig());
    auto readInt = [&](const char* key, uint32_t& out) {
        int32_t value = static_cast<int32_t>(out);
        http2->GetInt(key, value);
        out = static_cast<uint32_t>(value);
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "quillet/http2/%1 set to %2", key,
                    out);
    };
    auto readUInt = [&](const char* key, uint32_t& out) {
        http2->GetUInt(key, out);
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "quillet/http2/%1 set to %2", key,
                    out);
    };
    config->maxFrameSize = 8096;
    readInt("maxFrameSize", config->maxFrameSize);
    config->maxConcurrentStreams = 1000;
    readInt("maxConcurrentStreams", config->maxConcurrentStreams);
    config->maxPooledStreams = config->maxConcurrentStreams;
    readUInt("maxPooledStreams", config->maxPooledStreams);
    config->streamMaxWriteBuffer = 65536;
    readInt("streamMaxWriteBuffer", config->streamMaxWriteBuffer);
    config->streamFlushWatermark = config->streamMaxWriteBuffer;
    readUInt("streamFlushWatermark", config->streamFlushWatermark);
    config->streamReadWindow = 16344;
    readInt("streamReadWindow", config->streamReadWindow);
    // An idle connection is closed as soon as a request head that does not
    // come is given up.
    int64_t idleMs = _readTimeout > 0 ? _readTimeout / 1000 : -1, busyMs = -1;
    http2->GetInt64("idleTimeoutMs", idleMs);
    http2->GetInt64("busyReadTimeoutMs", busyMs);
    auto toMicros = [](int64_t ms) {
        constexpr int64_t limit = INT64_MAX / 1000;
        return std::clamp<int64_t>(ms, -limit, limit) * 1000;
    };
    config->idleTimeoutUs = toMicros(idleMs);
    config->busyReadTimeoutUs = toMicros(busyMs);
    config->bodyReadTimeoutUs = _readTimeout;
    config->bodyWriteTimeoutUs = _writeTimeout;
    config->responseHeaders = headers;
    _http2Config = config;
}

std::string HttpSvcImpl::ToString() const {
    try {
        Ref<System::ServerSocket> socket = LoadSocket();
        return FormatString(
            "HttpSvcImpl @0x%1 {_logger=0x%2, _socket=0x%3, _defaultRequestHandler=0x%4, "
            "_opState=%5 }",
            static_cast<const void*>(this), static_cast<const void*>(_logger.GetPtr()),
            static_cast<const void*>(socket.GetPtr()),
            static_cast<const void*>(_defaultRequestHandler.GetPtr()),
            StateName(_opState.load()));
    } catch (...) {
        return "HttpSvcImpl";
    }
}

Ref<System::ServerSocket> HttpSvcImpl::LoadSocket() const {
    System::Mutex* lock = System::LockByAddress(&_socket);
    Ref<System::ServerSocket> socket = _socket;
    lock->Unlock();
    return socket;
}

Ref<System::ServerSocket> HttpSvcImpl::TakeSocket() {
    Ref<System::ServerSocket> socket;
    System::Mutex* lock = System::LockByAddress(&_socket);
    socket.Swap(_socket);
    lock->Unlock();
    return socket;
}

void HttpSvcImpl::MarkReadyIfComplete() {
    if (LoadSocket() && _logger) _opState = Ready;
}

void HttpSvcImpl::SetDefaultRequestHandler(RequestHandler* handler) {
    if (_opState == Started) throw AlreadyInitializedException();
    _defaultRequestHandler = handler;
    MarkReadyIfComplete();
}

void HttpSvcImpl::RegisterRequestHandler(const std::string& path,
                                         RequestHandler* handler) {
    if (_opState == Started) throw AlreadyInitializedException();
    (*_handlers)[path] = handler;
    MarkReadyIfComplete();
}

void HttpSvcImpl::Start() {
    if (_opState == Started) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info,
                    "Request to start ignored, already started");
        return;
    }
    Ref<System::ServerSocket> socket = LoadSocket();
    if (!socket) throw Exception("ServerSocket not set");
    if (_opState == NotReady) throw Exception("No RequestHandler has been set");
    AcceptHttpConn();
    _opState = Started;
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Http Service started; %1", socket);
}

void HttpSvcImpl::Stop() {
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Stopping Http Service; %1, %2",
                StateName(_opState.load()), LoadSocket());
    if (_opState == Stopped) return;
    Ref<System::ServerSocket> socket = TakeSocket();
    if (socket) socket->Close();
    socket = nullptr;
    _opState = Stopped;
}

void HttpSvcImpl::AcceptHttpConn() {
    Ref<System::ServerSocket> socket = LoadSocket();
    if (!socket) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info,
                    "Socket closed, not issuing another Accept");
        return;
    }
    Ref<HttpSvcImpl> self(this);
    socket->AsyncAcceptEx(
        [self](System::ServerSocket* s, Exception* e) { self->OnAccepted(s, e); },
        [self](System::Stream* stream, Exception* e) { self->OnStream(stream, e); });
}

void HttpSvcImpl::OnAccepted(System::ServerSocket* socket, Exception* error) {
    try {
        if (!error) return AcceptHttpConn();
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Failed to accept connection; %1, %2",
                    socket, error);
        Ref<HttpSvcImpl> self(this);
        Ref<System::ScheduledItem> item;
        GetHttpThreadPool()->ScheduleTimer(
            [self](System::ScheduledItem*) {
                try {
                    self->AcceptHttpConn();
                } catch (const Exception& e) {
                    QUILLET_LOG(self->_logger.GetPtr(), Level::Error,
                                "Failed to accept connection; %1, %2", self->LoadSocket(),
                                e);
                }
            },
            _acceptRetryDelay, item);
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Failed to accept connection; %1, %2",
                    socket, e);
    }
}

void HttpSvcImpl::OnStream(System::Stream* stream, Exception* error) {
    if (error) {
        if (stream) {
            QUILLET_LOG(_logger.GetPtr(), Level::Error, "Failed to accept stream; %1, %2",
                        stream, error);
        }
        return;
    }
    if (!stream) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "Accepted connection with null stream; no read scheduled");
        return;
    }
    const int32_t descriptor = DescriptorOf(stream);
    const int32_t ceiling = DescriptorCeiling();
    const std::string source = PeerAddressOf(stream);
    if (descriptor >= ceiling) {
        // A flood is logged by its first refusal and then every hundredth.
        if (_refused++ % 100 == 0) {
            QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                        "Refusing the HTTP connection from %1: %2 descriptors are open, and "
                        "the last quarter of the process's are kept for its other work; %3 "
                        "refused so far",
                        source, static_cast<int64_t>(descriptor),
                        static_cast<uint64_t>(_refused.load()));
        }
        TurnAway(stream, FormatString("The server has too many open connections (%1); "
                                      "try again later.",
                                      static_cast<int64_t>(descriptor)));
        return;
    }
    std::vector<WaitingRequests::Displaced> displaced;
    WaitingTicket hold = WaitingRequests::Admit(_waiting, source, stream, displaced);
    _waiting->Dismiss(displaced);
    try {
        stream->SetReadTimeout(_readTimeout, Level::Warning,
                               "HTTP client never sent a request.");
        stream->SetWriteTimeout(_writeTimeout, Level::Warning,
                                "Timed out sending HTTP response.");
        Ref<HttpSvcImpl> self(this);
        static char none;
        stream->AsyncRead(&none, 0,
                          [self, hold](System::Stream* s, Exception* e, int32_t) {
                              self->OnFirstRead(s, e, hold);
                          });
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "First read failed; %1, %2", stream,
                    e);
    }
}

void HttpSvcImpl::OnFirstRead(System::Stream* stream, Exception* error,
                              WaitingTicket hold) {
    if (error) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Failed to read request; %1, %2",
                    stream, error);
        return;
    }
    try {
        _connectionHandler(stream, _config.GetPtr(), _http2Config.GetPtr(),
                           _connectionLogger.GetPtr(), _handlers,
                           _defaultRequestHandler.GetPtr(), std::move(hold));
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "HTTP Transaction failed; %1, %2",
                    stream, e);
        stream->Close();
    }
}

ResponseHeaderDefinitions MakeDefinitions(bool enabled) {
    return {
        {"X-Frame-Options", "XFrameOptions", enabled, "DENY",
         [](const std::string& v) {
             return v == "DENY" || v == "SAMEORIGIN" || StartsWith(v, "ALLOW-FROM ");
         }},
        {"X-Content-Type-Options", "XContentTypeOptions", enabled, "nosniff",
         [](const std::string& v) { return Equals("nosniff", v); }},
        {"Content-Security-Policy", "ContentSecurityPolicy", enabled,
         "upgrade-insecure-requests", [](const std::string&) { return true; }},
        {"Strict-Transport-Security", "StrictTransportSecurity", enabled,
         "max-age=31536000",
         [](const std::string& v) { return StartsWith(v, "max-age"); }},
        {"X-XSS-Protection", "XXSSProtection", enabled, "1",
         [](const std::string& v) {
             return v == "0" || v == "1" || v == "1; mode=block" ||
                    StartsWith(v, "1; report=");
         }},
    };
}

}  // namespace

int64_t GetResponseBufferSize() {
    return g_responseBufferSize.load(std::memory_order_relaxed);
}

void SetResponseBufferSize(int64_t bytes) {
    g_responseBufferSize.store(bytes, std::memory_order_relaxed);
}

ResponseHeaderDefinitions GetDefaultResponseHeaders() {
    return MakeDefinitions(false);
}

ResponseHeaderDefinitions GetEnabledResponseHeaders() {
    return MakeDefinitions(true);
}

void SetHttp2SessionStarter(Http2SessionStarter starter) {
    std::lock_guard<std::mutex> guard(g_http2StarterLock);
    g_http2Starter = std::move(starter);
}

Ref<HttpSvc> CreateHttpSvc(System::ServerSocket* socket, Service::Logger* logger,
                           const ResponseHeaderDefinitions& definitions,
                           Service::Config* config) {
    return Ref<HttpSvc>(
        new HttpSvcImpl(socket, logger, definitions, SelectingHandler, config));
}

Ref<HttpSvc> CreateHttp1OnlySvc(System::ServerSocket* socket, Service::Logger* logger,
                                const ResponseHeaderDefinitions& definitions,
                                Service::Config* config) {
    return Ref<HttpSvc>(
        new HttpSvcImpl(socket, logger, definitions, Http1OnlyHandler, config));
}

}  // namespace Quillet::Http
