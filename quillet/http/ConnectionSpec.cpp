/*
 * Turns a spec into an open stream. OpenConnection descends through the layers to the innermost
 * spec, opens that one, and lets each layer work on the stream below it on the way back up: a TLS
 * handshake or a CONNECT exchange with a proxy. Each stage reports through a ConnectCallback, and
 * an error pointer passed to it may name an object that ends with the call. One
 * PendingLayeredConnect is shared by the stages; its hook is replaced as the attempt advances, so
 * a cancel acts on the current stage.
 */
#include "quillet/http/ConnectionSpec.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "quillet/asio/LocalSocket.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/http/ClientMessage.h"
#include "quillet/http/HttpConnectionPoolImpl.h"
#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpText.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/ssl/SSLStream.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::Http {

// Prints the address of the ConnectionSpec base, the pointer callers hold, because with virtual
// inheritance the plain this may differ from it. The address is padded to 16 hex digits, so 0x7f10
// reads 0000000000007f10, and the 17th byte holds the terminator.
std::string ConnectionSpecImpl::FormatSpec(const char* kind,
                                           const std::string& text) const {
    char address[17];
    std::snprintf(address, sizeof address, "%016" PRIxPTR,
                  reinterpret_cast<uintptr_t>(static_cast<const ConnectionSpec*>(this)));
    return FormatString("<cs p:%1, %2:%3>", address, kind, text);
}

TCPConnectionSpecImpl::TCPConnectionSpecImpl(const std::string& host, uint32_t port,
                                             bool keepAlive,
                                             SocketConfigurator configurator)
    : ConnectionSpecImpl(keepAlive),
      _hostPort(FormatString("%1:%2", FormatHostForUrl(host), port)),
      _host(host),
      _port(port),
      _configurator(std::move(configurator)) {}

SSLConnectionSpecImpl::SSLConnectionSpecImpl(ConnectionSpec* inner,
                                             Ssl::SSLContext* context,
                                             const std::string& peerName,
                                             const std::string& thumbprint)
    : LayeredConnectionSpecImpl(inner),
      _sslContext(context),
      _peerName(peerName),
      _thumbprint(thumbprint) {}

// Defined here because SSLContext is a complete type in this file, while the header merely
// declares the class that _sslContext refers to.
SSLConnectionSpecImpl::~SSLConnectionSpecImpl() = default;

void CreateTCPConnectionSpec(const std::string& host, uint32_t port,
                             bool keepAliveOnAuthChallenge,
                             SocketConfigurator configurator, Ref<ConnectionSpec>& out) {
    out = new TCPConnectionSpecImpl(host, port, keepAliveOnAuthChallenge,
                                    std::move(configurator));
}

void CreateNamedPipeConnectionSpec(const std::string& path, bool keepAliveOnAuthChallenge,
                                   Ref<ConnectionSpec>& out) {
    out = new NamedPipeConnectionSpecImpl(path, keepAliveOnAuthChallenge);
}

void CreateSSLConnectionSpec(ConnectionSpec* inner, Ssl::SSLContext* context,
                             const std::string& peerName, const std::string& thumbprint,
                             Ref<ConnectionSpec>& out) {
    out = new SSLConnectionSpecImpl(inner, context, peerName, thumbprint);
}

// ---------------------------------------------------------------------------
// Opening

bool PendingLayeredConnect::SetHook(std::function<void()> hook) {
    // False tells the caller that the hook was not kept, after a cancel or the end of the attempt;
    // the caller then has to stop its operation itself. A kept hook replaces the one of the stage
    // before.
    System::Locker guard(*this);
    if (_cancelled || _finished) return false;
    _hook = std::move(hook);
    return true;
}

// Dropping the hook releases the stream or item it holds, and makes a later Cancel return false
// instead of closing a stream that already belongs to the caller.
void PendingLayeredConnect::Finish() {
    System::Locker guard(*this);
    _finished = true;
    _hook = nullptr;
}

// True when there was a hook to run. A cancel that arrives before the first hook is set returns
// false but leaves _cancelled behind, so the next SetHook is refused and that stage stops its own
// operation.
bool PendingLayeredConnect::Cancel() {
    std::function<void()> hook;
    {
        System::Locker guard(*this);
        if (_finished) return false;
        _cancelled = true;
        hook = std::move(_hook);
        // A moved-from std::function has unspecified content, so it is emptied explicitly.
        _hook = nullptr;
    }
    if (!hook) return false;
    // Runs without the lock: closing a stream can lead to its completion, which takes the same
    // lock in Finish.
    hook();
    return true;
}

namespace {

using Pending = Ref<PendingLayeredConnect>;

// The error of a failed start, delivered from a pool thread so that no
// completion runs inside the call that started the attempt.
void FailLater(const ConnectCallback& done, const Exception& error) {
    // The caught error ends with its handler, possibly before the pool runs the work, so a copy
    // travels along. It is shared because std::function needs captures that can be copied.
    std::shared_ptr<Exception> copy = CloneCurrent(error);
    PostToPool([done, copy] { done(nullptr, copy.get()); });
}

// Keeps the stream as what a cancel closes; a cancel that came first closes
// it at once, and the operation started on it then fails.
void Guard(const Pending& pending, System::Stream* stream) {
    Ref<System::Stream> held(stream);
    if (!pending->SetHook([held] { held->Close(); })) held->Close();
}

void ConnectTcp(TCPConnectionSpec* spec, const Pending& pending,
                const ConnectCallback& done) {
    Ref<System::TCPClientSocket> socket;
    System::GetSystemFactory()->CreateTCPClientSocket(socket);
    // The configurator may be empty. One that is set sees the socket before it connects, when
    // options that must precede the connect can still be applied.
    if (const SocketConfigurator& configure = spec->GetSocketConfigurator()) {
        configure(socket.GetPtr());
    }
    // Set before the connect starts, so a cancel during the connect has a socket to close.
    Guard(pending, socket.GetPtr());
    socket->AsyncConnect(spec->GetHost(), static_cast<int32_t>(spec->GetPort()),
                         [socket, done](System::TCPClientSocket*, Exception* error) {
                             if (error) return done(nullptr, error);
                             done(socket.GetPtr(), nullptr);
                         });
}

void ConnectPipe(NamedPipeConnectionSpec* spec, const Pending& pending,
                 const ConnectCallback& done) {
    Ref<System::NamedPipeClientStream> socket;
    System::GetSystemFactory()->CreateLocalClientSocket(spec->GetPipePath(), 0, socket);
    Guard(pending, socket.GetPtr());
    socket->AsyncConnect(
        [socket, done](System::NamedPipeClientStream*, Exception* error) {
            if (error) return done(nullptr, error);
            done(socket.GetPtr(), nullptr);
        });
}

void ConnectBase(ConnectionSpec* spec, const Pending& pending,
                 const ConnectCallback& done) {
    if (auto* custom = dynamic_cast<CustomConnectionSpec*>(spec)) {
        Ref<PendingRequestItem> item;
        // Starts on the calling thread, and the item is known here once the call returns. A cancel
        // or the completion may have come by then; SetHook refuses in both cases and the item is
        // cancelled directly.
        custom->StartConnection(done, item);
        if (item && !pending->SetHook([item] { item->Cancel(); })) item->Cancel();
        return;
    }
    auto* tcp = dynamic_cast<TCPConnectionSpec*>(spec);
    auto* pipe = dynamic_cast<NamedPipeConnectionSpec*>(spec);
    // Reaches the caller of OpenConnection as an exception, without a callback, since the descent
    // through the layers runs inside that call.
    if (!tcp && !pipe) throw InternalErrorException("Unknown connection spec kind");
    // tcp and pipe are plain pointers into this object, so the closure needs a reference to
    // outlast its way through the pool.
    Ref<ConnectionSpec> held(spec);
    auto start = [held, tcp, pipe, pending, done] {
        try {
            if (tcp)
                ConnectTcp(tcp, pending, done);
            else
                ConnectPipe(pipe, pending, done);
        } catch (const Exception& e) {
            // Also covers what creating or configuring the socket throws; when start runs on the
            // pool, no caller is left to catch it.
            FailLater(done, e);
        }
    };
    // Client sockets take the I/O service of the pool thread that makes them.
    if (System::IsThreadInPool()) return start();
    PostToPool(start);
}

void SendConnectRequest(System::Stream* stream, const std::string& target,
                        const std::string& host, const std::string& authorization,
                        const Pending& pending, const ConnectCallback& done);

void ConnectLayer(LayeredConnectionSpec* spec, System::Stream* inner, Exception* error,
                  const Pending& pending, const ConnectCallback& done) {
    // A failure from below passes through unchanged; there is no stream to close in that case.
    if (error) return done(nullptr, error);
    try {
        if (auto* ssl = dynamic_cast<SSLConnectionSpec*>(spec)) {
            Ref<Ssl::SSLStream> stream;
            ssl->GetSslContext()->CreateSSLStream(inner, stream);
            // Replaces the hook of the layer below, so from here a cancel closes the TLS stream.
            Guard(pending, stream.GetPtr());
            stream->AsyncClientHandshake(ssl->GetPeerName(), ssl->GetThumbprint(),
                                         [stream, done](Exception* e) {
                                             if (!e)
                                                 return done(stream.GetPtr(), nullptr);
                                             stream->Close();
                                             done(nullptr, e);
                                         });
            return;
        }
        if (auto* tunnel = dynamic_cast<TunneledConnectionSpec*>(spec)) {
            std::string host = tunnel->GetHost();
            // A pipe spec answers with an empty host, and an HTTP/1.1 request has to carry a Host
            // field.
            if (host.empty()) host = "localhost";
            return SendConnectRequest(inner, tunnel->GetTarget(), host,
                                      tunnel->GetProxyAuthorization(), pending, done);
        }
        throw InternalErrorException("Unknown layered connection spec kind");
    } catch (const Exception& e) {
        inner->Close();
        // The error lives until this handler ends, so a callback that wants to keep it has to copy
        // it.
        done(nullptr, const_cast<Exception*>(&e));
    }
}

void Connect(ConnectionSpec* spec, const Pending& pending, const ConnectCallback& done) {
    auto* layered = dynamic_cast<LayeredConnectionSpec*>(spec);
    if (!layered) return ConnectBase(spec, pending, done);
    Ref<ConnectionSpec> inner;
    layered->GetInnerSpec(inner);
    Ref<ConnectionSpec> held(spec);
    // For TLS over a tunnel over TCP the calls nest in that order; ConnectBase opens the socket,
    // then ConnectLayer runs for the tunnel and last for TLS. held keeps the spec alive that
    // layered points into.
    Connect(inner.GetPtr(), pending,
            [held, layered, pending, done](System::Stream* stream, Exception* error) {
                ConnectLayer(layered, stream, error, pending, done);
            });
}

// ---------------------------------------------------------------------------
// The proxy tunnel: a CONNECT request, then the proxy's answer head.

constexpr size_t kProxyHeadLimit = 8192;
const char* const kProxyTimeoutText = "Timed out waiting for HTTP response.";

// Writes a reader to a stream in pieces of at most N bytes.
template <size_t N>
class AsyncSender final : public ObjectImpl {
  public:
    AsyncSender(Reader* source, System::Stream* stream,
                System::Stream::WriteCallback done)
        : _source(source), _stream(stream), _done(std::move(done)) {}

    // Sends one piece and is called again from the write's completion, so the buffer is refilled
    // after the previous write is done with it. A 600-byte request whose reads fill a 256-byte
    // buffer goes out as 256, 256 and 88 bytes.
    void Next() {
        int32_t n;
        try {
            // Zero is not the end, so the source is asked again; a negative count ends the
            // request.
            while ((n = _source->Read(_buffer, N)) == 0) {
            }
        } catch (const Exception& e) {
            return _done(_stream.GetPtr(), const_cast<Exception*>(&e));
        }
        if (n < 0) return _done(_stream.GetPtr(), nullptr);
        // SendConnectRequest drops its own reference when it returns; this one keeps the sender
        // and its _buffer alive during the write.
        Ref<AsyncSender> self(this);
        _stream->AsyncWrite(_buffer, n, [self](System::Stream* s, Exception* error) {
            if (error) return self->_done(s, error);
            self->Next();
        });
    }

  private:
    Ref<Reader> _source;
    Ref<System::Stream> _stream;
    System::Stream::WriteCallback _done;
    char _buffer[N];
};

// Collects the proxy's answer up to the empty line that ends its head, then hands the stream on
// for the expected status and closes it otherwise. The reference captured by the pending read
// keeps the object alive.
class AsyncHttpResponseWaiter final : public ObjectImpl {
  public:
    static constexpr uint32_t ExpectedStatus = 200;

    AsyncHttpResponseWaiter(System::Stream* stream, ConnectCallback done)
        : _stream(stream), _done(std::move(done)) {}

    void Next() {
        Ref<AsyncHttpResponseWaiter> self(this);
        _stream->AsyncRead(_buffer, sizeof _buffer,
                           [self](System::Stream*, Exception* error, int32_t n) {
                               self->OnRead(error, n);
                           });
    }

  private:
    // The error may be a temporary that ends with the caller's statement, so _done has to be
    // finished with it when it returns.
    void Fail(const Exception& error) {
        _stream->Close();
        _done(nullptr, const_cast<Exception*>(&error));
    }

    void OnRead(Exception* error, int32_t n) {
        if (error) return Fail(*error);
        // A count of zero or less means the stream ended before the head was complete.
        if (n <= 0) return Fail(MalformedHeaderException("end of header not found"));
        for (int32_t i = 0; i < n; ++i) {
            char c = _buffer[i];
            if (c == '\0') return Fail(MalformedHeaderException("Invalid value 0"));
            if (c == '\n') {
                // Both flags are members, so an empty line split between two reads is still found.
                // After "200 OK\r\n\r\n" the first LF closes a line with content and the second an
                // empty one, which ends the head. Empty lines ahead of the status line are passed
                // over because _sawContent is still false.
                if (!_lineHasContent && _sawContent) {
                    _text.append(_buffer, static_cast<size_t>(i + 1));
                    return Finish();
                }
                _lineHasContent = false;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                _lineHasContent = _sawContent = true;
            }
        }
        _text.append(_buffer, static_cast<size_t>(n));
        // Checked after a piece that did not end the head: 8192 collected bytes may go on, 8193
        // fail. The read that completes the head is not measured, so with its 256 bytes at most a
        // head can reach 8448.
        if (_text.size() > kProxyHeadLimit) {
            return Fail(MalformedHeaderException("header is too large"));
        }
        Next();
    }

    void Finish() {
        Header header;
        try {
            header.ParseResponseHead(_text.data(), _text.size());
        } catch (const Exception& e) {
            // An answer that does not parse ends the attempt like any other
            // bad answer rather than leaving it waiting.
            return Fail(e);
        }
        // Another 2xx code is refused as well. The caller receives the proxy's status, for example
        // 407, and its reason in an HttpException.
        if (header.GetStatusCode() == ExpectedStatus)
            return _done(_stream.GetPtr(), nullptr);
        Fail(HttpException(static_cast<int>(header.GetStatusCode()), header.GetReason()));
    }

    Ref<System::Stream> _stream;
    ConnectCallback _done;
    std::string _text;
    bool _lineHasContent = false;
    bool _sawContent = false;
    char _buffer[256];
};

void SendConnectRequest(System::Stream* stream, const std::string& target,
                        const std::string& host, const std::string& authorization,
                        const Pending& pending, const ConnectCallback& done) {
    Ref<ClientRequest> request;
    CreateClientRequest(7, target, request);
    request->SetHeader("Content-Type", "text/xml; charset=utf-8");
    request->SetHeader("Host", host);
    if (!authorization.empty()) request->SetHeader("Proxy-Authorization", authorization);
    // The layer below may have left a hook for something other than this stream, such as the item
    // of a custom spec, so the stream is set anew.
    Guard(pending, stream);
    Ref<AsyncSender<256>> sender(new AsyncSender<256>(
        request.GetPtr(), stream, [done](System::Stream* s, Exception* error) {
            if (error) {
                QUILLET_LOG(GetHttpModuleLogger(), Service::Level::Error,
                            "HTTP connect failure %1 on stream %2", error->what(),
                            s->ToString());
                s->Close();
                return done(nullptr, error);
            }
            // Set before the waiter's first read, so that a proxy that stays silent lets the read
            // time out with this text.
            s->SetReadTimeout(120000000, Service::Level::Trivia, kProxyTimeoutText);
            Ref<AsyncHttpResponseWaiter> waiter(new AsyncHttpResponseWaiter(s, done));
            waiter->Next();
        }));
    sender->Next();
}

}  // namespace

void OpenConnection(ConnectionSpec* spec, ConnectCallback callback,
                    Ref<PendingLayeredConnect>& out) {
    Pending pending(new PendingLayeredConnect());
    // Handed out before anything starts, so the caller has the attempt in hand even if a custom
    // spec calls back at once.
    out = pending;
    ConnectCallback done = [pending, callback](System::Stream* stream, Exception* error) {
        // Finish comes before the callback: a Cancel from then on returns false and leaves alone
        // the stream the callback receives.
        pending->Finish();
        callback(stream, error);
    };
    Connect(spec, pending, done);
}

}  // namespace Quillet::Http
