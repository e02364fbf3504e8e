/*
 * Declares the kinds of spec as interfaces and implements the TCP, pipe and TLS ones over a shared
 * base. The opening code tells the kinds apart with dynamic_cast, so a new kind has to derive from
 * one of these interfaces; CustomConnectionSpec is the one that brings its own way to connect. A
 * layered implementation holds a reference to its inner spec and forwards the host and scheduler
 * questions to it, down to the innermost one. The outcome of an attempt travels through
 * ConnectCallback as either a stream or an error.
 */
#pragma once
// How a client names its server: a TCP host and port, a UNIX-domain socket
// path, or a layer (TLS, a tunnel through an HTTP proxy) over another spec.
// Specs are immutable and carry no equality: the pool keys on the object.

#include <cstdint>
#include <functional>
#include <string>

#include "quillet/asio/Stream.h"
#include "quillet/http/HttpTransaction.h"
#include "quillet/system/Object.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::Ssl {
class SSLContext;
}

namespace Quillet::System {
class TCPClientSocket;
}

namespace Quillet::Http {

class ConnectionScheduler;

// Inherited virtually, so an implementation that reaches it both through its interface and through
// ConnectionSpecImpl still has a single ConnectionSpec base, hence one address and no ambiguous
// conversion. The protected destructor keeps holders from deleting a spec through this type.
class ConnectionSpec : public virtual Object {
  public:
    virtual std::string GetHost() = 0;
    virtual std::string GetHostHeader() = 0;
    virtual std::string GetHostPort() = 0;
    virtual bool KeepAliveOnAuthChallenge() = 0;
    // Where the client side of its connections runs (ConnectionScheduler.h);
    // null for the HTTP pool and the process's clock. It outlives the spec.
    virtual ConnectionScheduler* GetScheduler() { return nullptr; }

  protected:
    virtual ~ConnectionSpec() = default;
};

using SocketConfigurator = std::function<void(System::TCPClientSocket*)>;

class TCPConnectionSpec : public virtual ConnectionSpec {
  public:
    virtual uint32_t GetPort() = 0;
    // May be an empty function; otherwise it is called with the new socket before that connects.
    // The result is a reference, so it must not be used after the spec is gone.
    virtual const SocketConfigurator& GetSocketConfigurator() = 0;

  protected:
    ~TCPConnectionSpec() override = default;
};

class NamedPipeConnectionSpec : public virtual ConnectionSpec {
  public:
    virtual std::string GetPipePath() = 0;

  protected:
    ~NamedPipeConnectionSpec() override = default;
};

// The inner spec may itself be layered, which is how TLS can run inside a proxy tunnel. Layers are
// opened from the innermost outwards.
class LayeredConnectionSpec : public virtual ConnectionSpec {
  public:
    virtual void GetInnerSpec(Ref<ConnectionSpec>& out) = 0;

  protected:
    ~LayeredConnectionSpec() override = default;
};

class SSLConnectionSpec : public virtual LayeredConnectionSpec {
  public:
    virtual Ssl::SSLContext* GetSslContext() = 0;
    virtual std::string GetPeerName() = 0;
    virtual std::string GetThumbprint() = 0;

  protected:
    ~SSLConnectionSpec() override = default;
};

class TunneledConnectionSpec : public virtual LayeredConnectionSpec {
  public:
    // The CONNECT target, host and port.
    virtual std::string GetTarget() = 0;
    // The complete value of the Proxy-Authorization field; when it is empty, the field is left out
    // of the CONNECT request.
    virtual std::string GetProxyAuthorization() = 0;

  protected:
    ~TunneledConnectionSpec() override = default;
};

// (stream, null) once connected, or (null, error).
using ConnectCallback = std::function<void(System::Stream*, Exception*)>;

// StartConnection is called on the thread that opens the connection, without a move to the pool.
// It may leave out null, in which case a cancel has no item to act on.
class CustomConnectionSpec : public virtual ConnectionSpec {
  public:
    // The callback runs once; the item cancels the attempt.
    virtual void StartConnection(ConnectCallback callback,
                                 Ref<PendingRequestItem>& out) = 0;

  protected:
    ~CustomConnectionSpec() override = default;
};

class ConnectionSpecImpl : public virtual ConnectionSpec,
                           public WeakLinkableImpl<ObjectImpl> {
  public:
    explicit ConnectionSpecImpl(bool keepAliveOnAuthChallenge)
        : _keepAliveOnAuthChallenge(keepAliveOnAuthChallenge) {}
    bool KeepAliveOnAuthChallenge() override { return _keepAliveOnAuthChallenge; }

  protected:
    // "<cs p:ADDRESS, KIND:TEXT>".
    std::string FormatSpec(const char* kind, const std::string& text) const;

  private:
    const bool _keepAliveOnAuthChallenge;
};

class TCPConnectionSpecImpl final : public TCPConnectionSpec, public ConnectionSpecImpl {
  public:
    TCPConnectionSpecImpl(const std::string& host, uint32_t port, bool keepAlive,
                          SocketConfigurator configurator);
    std::string GetHost() override { return _host; }
    std::string GetHostHeader() override { return _hostHeader; }
    std::string GetHostPort() override { return _hostPort; }
    uint32_t GetPort() override { return _port; }
    const SocketConfigurator& GetSocketConfigurator() override { return _configurator; }
    std::string ToString() const override { return FormatSpec("TCP", _hostPort); }

  private:
    // Declared, and therefore initialised, before _host and _port, so the constructor has to build
    // it from its parameters and not from those members.
    std::string _hostPort;
    std::string _host;
    uint32_t _port;
    std::string _hostHeader;
    SocketConfigurator _configurator;
};

class NamedPipeConnectionSpecImpl final : public NamedPipeConnectionSpec,
                                          public ConnectionSpecImpl {
  public:
    NamedPipeConnectionSpecImpl(const std::string& path, bool keepAlive)
        : ConnectionSpecImpl(keepAlive), _pipePath(path) {}
    // A pipe path names no host. Code that needs one supplies its own, as the tunnel does with
    // localhost for its Host field.
    std::string GetHost() override { return {}; }
    std::string GetHostHeader() override { return GetHost(); }
    std::string GetHostPort() override { return {}; }
    std::string GetPipePath() override { return _pipePath; }
    std::string ToString() const override { return FormatSpec("PIPE", _pipePath); }

  private:
    std::string _pipePath;
};

// A layer answers the host questions, prints and runs as its inner spec.
class LayeredConnectionSpecImpl : public virtual LayeredConnectionSpec,
                                  public ConnectionSpecImpl {
  public:
    // Asks inner for its flag at once, so inner must not be null.
    explicit LayeredConnectionSpecImpl(ConnectionSpec* inner)
        : ConnectionSpecImpl(inner->KeepAliveOnAuthChallenge()), _inner(inner) {}
    void GetInnerSpec(Ref<ConnectionSpec>& out) override { out = _inner; }
    std::string GetHost() override { return _inner->GetHost(); }
    std::string GetHostHeader() override { return _inner->GetHostHeader(); }
    std::string GetHostPort() override { return _inner->GetHostPort(); }
    ConnectionScheduler* GetScheduler() override { return _inner->GetScheduler(); }
    // The address in the text is the inner spec's too, so it does not match the pointer of the
    // layer that the pool keys on.
    std::string ToString() const override { return _inner->ToString(); }

  private:
    // Owns a reference, so holding the outermost spec keeps the whole chain alive.
    Ref<ConnectionSpec> _inner;
};

class SSLConnectionSpecImpl final : public SSLConnectionSpec,
                                    public LayeredConnectionSpecImpl {
  public:
    SSLConnectionSpecImpl(ConnectionSpec* inner, Ssl::SSLContext* context,
                          const std::string& peerName, const std::string& thumbprint);
    ~SSLConnectionSpecImpl() override;
    // Lent without a reference of its own; it is _sslContext that keeps the context alive, so a
    // caller that may outlive the spec has to take one.
    Ssl::SSLContext* GetSslContext() override { return _sslContext.GetPtr(); }
    std::string GetPeerName() override { return _peerName; }
    std::string GetThumbprint() override { return _thumbprint; }

  private:
    Ref<Ssl::SSLContext> _sslContext;
    std::string _peerName;
    std::string _thumbprint;
};

// Builds the description and opens nothing; host, port and configurator are used when
// OpenConnection gets the spec.
void CreateTCPConnectionSpec(const std::string& host, uint32_t port,
                             bool keepAliveOnAuthChallenge,
                             SocketConfigurator configurator, Ref<ConnectionSpec>& out);
void CreateNamedPipeConnectionSpec(const std::string& path, bool keepAliveOnAuthChallenge,
                                   Ref<ConnectionSpec>& out);
// Verifies the server by peerName or, when given, by thumbprint.
void CreateSSLConnectionSpec(ConnectionSpec* inner, Ssl::SSLContext* context,
                             const std::string& peerName, const std::string& thumbprint,
                             Ref<ConnectionSpec>& out);

}  // namespace Quillet::Http
