/*
 * Brings up a TLS SDK endpoint, a plain direct one and an HTTP/1 control endpoint, each on
 * 127.0.0.1. One Service answers the first two through adapters it makes, while the control
 * handler works on the Server itself. Start binds the sockets and wires them up before any
 * endpoint starts; Stop ends the endpoints before the Service. Connections accepted on the two SDK
 * sockets are kept by their ResettableSocket, so that ResetConnections can close them while
 * listening goes on. The remaining calls forward to the Service and do nothing, or answer 0, until
 * Start has made it.
 */
#include "tools/lumdsim/Server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "bindings/zund/zund.fault.h"
#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/asio/GenericStream.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/crypto/Certificate.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/http/Request.h"
#include "quillet/http/RequestHandler.h"
#include "quillet/http/Response.h"
#include "quillet/http/Status.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/system/Logger.h"
#include "tools/lumdsim/Control.h"
#include "tools/lumdsim/Objects.h"

namespace Lumdsim {

using Quillet::Ref;

// The listening socket of an SDK endpoint that keeps the connections it
// accepted, so that a reset can close them all as a restart of the service
// would.
class ResettableSocket final : public Quillet::System::ServerSocket,
                               public Quillet::ObjectImpl {
  public:
    // Holds its own reference to the wrapped socket, so the caller's may go out of scope, as the
    // local ones in Server::Start do.
    explicit ResettableSocket(Quillet::System::ServerSocket* wrapped) : _wrapped(wrapped) {}

    void Accept(Ref<Quillet::System::Stream>& out) override {
        _wrapped->Accept(out);
        Keep(out.GetPtr());
    }
    void AsyncAccept(AcceptCallback callback) override {
        // The reference captured below keeps this wrapper alive while an accept is pending. The
        // callback is handed the wrapper, not the wrapped socket, so that a further accept made on
        // it is kept too.
        Ref<ResettableSocket> self(this);
        _wrapped->AsyncAccept([self, callback](Quillet::System::ServerSocket*,
                                               Quillet::Exception* error,
                                               Quillet::System::Stream* stream) {
            // A failed accept brings no stream to keep, but the callback must still hear of the
            // error.
            if (stream) self->Keep(stream);
            callback(self.GetPtr(), error, stream);
        });
    }
    void AsyncAcceptEx(AcceptExCallback acceptCallback,
                       StreamCallback streamCallback) override {
        Ref<ResettableSocket> self(this);
        _wrapped->AsyncAcceptEx(
            [self, acceptCallback](Quillet::System::ServerSocket*, Quillet::Exception* error) {
                acceptCallback(self.GetPtr(), error);
            },
            [self, streamCallback](Quillet::System::Stream* stream, Quillet::Exception* error) {
                // The stream arrives only in this second callback. It is kept before being passed
                // on, so a reset can already reach it when its user starts on it.
                if (stream) self->Keep(stream);
                streamCallback(stream, error);
            });
    }
    void Close() override { _wrapped->Close(); }

    // Closes every connection accepted so far; the socket goes on listening.
    void ResetConnections() {
        // The list is swapped out under the lock and closed outside it, so accepts need not wait
        // for the closes. A connection kept after the swap lands in the emptied list and outlives
        // this reset.
        std::vector<Ref<Quillet::System::StreamIoObject>> sockets;
        {
            std::lock_guard<std::mutex> lock(_lock);
            sockets.swap(_sockets);
        }
        for (auto& socket : sockets) {
            // One socket that fails to close must not leave the ones after it open.
            try {
                socket->Close();
            } catch (const Quillet::Exception&) {
            }
        }
    }

  private:
    // The connection's socket itself: a TLS stream made over the accepted
    // one takes it over, and closing the accepted stream then does nothing.
    void Keep(Quillet::System::Stream* stream) {
        // A stream of another kind, or a null one, gives no socket here and is not kept, so a
        // reset does not touch it.
        auto* generic = dynamic_cast<Quillet::System::GenericStream*>(stream);
        Ref<Quillet::System::StreamIoObject> socket = generic ? generic->GetIoObject() : nullptr;
        if (!socket) return;
        std::lock_guard<std::mutex> lock(_lock);
        // The ones already closed (their connections ended) go.
        _sockets.erase(std::remove_if(_sockets.begin(), _sockets.end(),
                                      [](const Ref<Quillet::System::StreamIoObject>& kept) {
                                          // Pruning at each accept stops the list from growing
                                          // with every connection ever made: with three kept and
                                          // two of them closed, the next accept leaves two.
                                          return !kept->IsOpen();
                                      }),
                       _sockets.end());
        _sockets.push_back(socket);
    }

    Ref<Quillet::System::ServerSocket> _wrapped;
    std::mutex _lock;
    std::vector<Ref<Quillet::System::StreamIoObject>> _sockets;
};

namespace {

uint16_t Listen(Quillet::System::TCPServerSocketAsio* socket, int32_t port) {
    // Port 0 lets the system choose a free port, so the bound one is read back and returned.
    socket->Listen("127.0.0.1", static_cast<uint16_t>(port));
    Ref<Quillet::System::TCPBindingInfo> bound;
    socket->GetBindingInfo(bound);
    return static_cast<uint16_t>(bound->GetPort());
}

}  // namespace

Server::Server(const ServerOptions& options) : _options(options) {}

Server::~Server() {
    Stop();
}

void Server::Start() {
    // The plain direct endpoint first: the proxy service lists its port.
    Ref<Quillet::System::TCPServerSocketAsio> direct(
        new Quillet::System::TCPServerSocketAsio());
    _directPort = Listen(direct.GetPtr(), _options.settings.directPort);
    _directSocket = new ResettableSocket(direct.GetPtr());
    // The Service is built from these settings, so the port really bound must replace the
    // configured one first, which may have been 0.
    _options.settings.directPort = _directPort;

    _service = std::make_unique<Service>(_options.settings);

    Ref<Quillet::Crypto::PrivateKey> key;
    Ref<Quillet::Crypto::Certificate> certificate;
    Quillet::Crypto::LoadPrivateKey(_options.key, "", key);
    Quillet::Crypto::LoadCertificate(_options.certificate, "", certificate);
    Ref<Quillet::Crypto::KeyStore> store;
    Quillet::Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), {}, store);
    Ref<Quillet::Ssl::SSLContext> context;
    Quillet::Ssl::CreateSSLContext(store.GetPtr(), false, nullptr, context);
    Ref<Quillet::System::TCPServerSocketAsio> plain(
        new Quillet::System::TCPServerSocketAsio());
    _sdkPort = Listen(plain.GetPtr(), _options.sdkPort);
    // The wrapper sits beneath the TLS layer, so what it keeps is the TCP connection and a reset
    // closes that directly.
    _sdkSocket = new ResettableSocket(plain.GetPtr());
    Ref<Quillet::System::ServerSocket> tls;
    context->CreateServerSocket(_sdkSocket.GetPtr(), tls);

    _tls = _service->MakeAdapter(tls.GetPtr());
    _direct = _service->MakeAdapter(_directSocket.GetPtr());

    Ref<Quillet::System::TCPServerSocketAsio> controlSocket(
        new Quillet::System::TCPServerSocketAsio());
    _controlPort = Listen(controlSocket.GetPtr(), _options.controlPort);
    // This socket is not wrapped, so a reset of the connections leaves those to the control
    // endpoint open.
    _control = Quillet::Http::CreateHttp1OnlySvc(
        controlSocket.GetPtr(), nullptr, Quillet::Http::GetDefaultResponseHeaders());
    _control->SetDefaultRequestHandler(CreateControlHandler(this).GetPtr());

    // Nothing is served until all the steps above have succeeded. Control starts last, so its
    // requests find both SDK endpoints started.
    _tls->Start();
    _direct->Start();
    _control->Start();
}

void Server::Stop() {
    // Control goes first, as its handler calls into this Server. The null checks let Stop run
    // before Start or a second time, as when the destructor follows an explicit call.
    if (_control) _control->Stop();
    if (_tls) _tls->Stop();
    if (_direct) _direct->Stop();
    _control = nullptr;
    _tls = nullptr;
    _direct = nullptr;
    // The Service is stopped but not released, so the counts can still be asked for afterwards.
    if (_service) _service->Stop();
}

std::string Server::GetSoapNamespace() const {
    return DefaultSoapNamespace();
}

std::string Server::GetSoapAction() const {
    return DefaultSoapAction();
}

void Server::ReleaseHeld() {
    if (_service) _service->ReleaseHeld();
}

void Server::ClearFaults(const std::string& method) {
    if (_service) _service->ClearFaults(method);
}

void Server::SetServiceMode(ServiceMode mode, int32_t delayMs) {
    if (_service) _service->SetServiceMode(mode, delayMs);
}

void Server::ResetConnections() {
    if (_sdkSocket) _sdkSocket->ResetConnections();
    if (_directSocket) _directSocket->ResetConnections();
}

size_t Server::StoppedCount() {
    return _service ? _service->StoppedCount() : 0;
}

size_t Server::HeldCount() {
    return _service ? _service->HeldCount() : 0;
}

}  // namespace Lumdsim
