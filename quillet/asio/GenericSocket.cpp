#include "quillet/asio/GenericSocket.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>

#include "quillet/asio/ErrorTranslation.h"
#include "quillet/asio/IoLog.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {

using Service::Level::Error;
using Service::Level::Verbose;
using Service::Level::Warning;

namespace {

const boost::system::error_code& CanceledError() {
    static const boost::system::error_code canceled =
        boost::asio::error::operation_aborted;
    return canceled;
}

// What a resolver that succeeded without any endpoint makes the connect fail with.
const boost::system::error_code& NoEndpointError() {
    static const boost::system::error_code none = boost::asio::error::host_not_found;
    return none;
}

}  // namespace

// ---- GenericClientSocket ------------------------------------------------------

GenericClientSocket::GenericClientSocket(IoService* service, StreamIoObject* io)
    : GenericStream(service, io), _cancelFunction([] {}) {}

GenericClientSocket::~GenericClientSocket() = default;

const char* GenericClientSocket::AbortText(uint32_t reason) {
    switch (reason) {
        case Canceled:
            return "Operation has been cancelled";
        case ClosedManually:
            return "Socked was closed manually";
        default:
            return "Operation is running";
    }
}

uint32_t GenericClientSocket::GetState() {
    Locker guard(*this);
    return _state;
}

void GenericClientSocket::CheckNew() {
    if (_state != New) throw InvalidStateException();
}

void GenericClientSocket::Bind(BindingInfo* localAddress) {
    Locker guard(*this);
    CheckNew();
    QUILLET_LOG(GetIoLogger(), Verbose, "Bind; %1",
                static_cast<const Object*>(localAddress));
    _bindAddress = localAddress;
}

void GenericClientSocket::SetReceiveBufferSize(int32_t bytes) {
    Locker guard(*this);
    CheckNew();
    if (bytes < 0) throw InvalidArgumentException("Buffer size must be non-negative");
    _receiveBufferSize = bytes;
}

void GenericClientSocket::SetSendBufferSize(int32_t bytes) {
    Locker guard(*this);
    CheckNew();
    if (bytes < 0) throw InvalidArgumentException("Buffer size must be non-negative");
    _sendBufferSize = bytes;
}

void GenericClientSocket::SetSocketOptionHook(SocketOptionHook hook) {
    Locker guard(*this);
    CheckNew();
    _socketOptionHook = std::move(hook);
}

void GenericClientSocket::CloseLocked() {
    std::function<void()> cancel = _cancelFunction;
    cancel();
    _state = Closed;
}

void GenericClientSocket::Connect(SocketAddressResolver* resolver) {
    Ref<ConnectWaiter> waiter(new ConnectWaiter());
    AsyncConnect(resolver, [waiter](GenericClientSocket* socket, Exception* error) {
        {
            Locker guard(*socket);
            socket->_state = error ? Closed : Connected;
        }
        waiter->Complete(error);
    });
    waiter->WaitForCompletion();
}

void GenericClientSocket::AsyncConnect(SocketAddressResolver* resolver,
                                       ConnectCallback callback) {
    auto post = [this](ConnectCallback cb, const Exception& e) {
        std::shared_ptr<Exception> copy(e.Clone());
        Ref<GenericClientSocket> self(this);
        GetIoService()->Post([self, cb = std::move(cb), copy] {
            if (cb) cb(self.GetPtr(), copy.get());
        });
    };
    {
        Locker guard(*this);
        if (_state == Connecting) return post(std::move(callback), InProgressException());
        if (_state != New) return post(std::move(callback), InvalidStateException());
        if (!resolver) return post(std::move(callback), InvalidArgumentException());
        _connectCallback = std::move(callback);
        _state = Connecting;
    }
    Start(this, resolver);
}

void GenericClientSocket::Start(Ref<GenericClientSocket> socket,
                                Ref<SocketAddressResolver> resolver) {
    Locker guard(*socket);
    QUILLET_LOG(GetIoLogger(), Verbose, "AsyncResolve; %1", resolver);
    GenericClientSocket* raw = socket.GetPtr();
    socket->_cancelFunction = [raw, resolver] {
        raw->_abortReason.store(Canceled);
        resolver->Cancel();
    };
    resolver->AsyncResolve([socket, resolver](const boost::system::error_code& error) {
        if (error) {
            ConnectCb(socket, error, nullptr);
        } else {
            AttemptNext(socket, resolver, boost::system::error_code(), nullptr);
        }
    });
}

void GenericClientSocket::AttemptNext(Ref<GenericClientSocket> socket,
                                      Ref<SocketAddressResolver> resolver,
                                      boost::system::error_code lastError,
                                      Ref<StreamSocketObject> previous) {
    Service::Logger* connection = GetIoConnectionLogger();
    if (previous) {
        QUILLET_LOG(GetIoLogger(), Verbose, "Close; %1", previous);
        previous->Close();
    }
    uint32_t reason = socket->_abortReason.load();
    if (reason != Running) {
        QUILLET_LOG(
            connection, Warning,
            "Aborting connection attempt: unexpected state; %1, %2(%3), last e: %4",
            resolver, socket, AbortText(reason), lastError);
        return ConnectCb(socket, CanceledError(), nullptr);
    }
    QUILLET_LOG(connection, Verbose, "Attempting connection; %1, last e: %2", resolver,
                lastError);

    Ref<StreamSocketObject> next;
    bool found = false;
    try {
        found = resolver->GetNextSocket(socket->_bindAddress.GetPtr(), next);
    } catch (const boost::system::system_error& e) {
        QUILLET_LOG(connection, Warning, "Failed to create socket; %1, e: %2", resolver,
                    e.code());
        return ConnectCb(socket, e.code(), nullptr);
    } catch (const Exception& e) {
        // Such as a bind address of another transport: the connect still ends.
        return ConnectCb(socket, boost::system::error_code(), nullptr,
                         std::shared_ptr<Exception>(e.Clone()));
    }
    if (!found)
        return ConnectCb(socket, lastError ? lastError : NoEndpointError(), nullptr);

    try {
        next->Open();
        QUILLET_LOG(GetIoLogger(), Verbose, "Opened; %1", next);
    } catch (const boost::system::system_error& e) {
        QUILLET_LOG(connection, Warning, "Failed to open socket; %1, e: %2", next,
                    e.code());
        boost::system::error_code carried = lastError ? lastError : e.code();
        socket->GetIoService()->Post([socket, resolver, carried, next] {
            AttemptNext(socket, resolver, carried, next);
        });
        return;
    }
    try {
        if (socket->_receiveBufferSize >= 0)
            next->SetReceiveBufferSize(socket->_receiveBufferSize);
        if (socket->_sendBufferSize >= 0)
            next->SetSendBufferSize(socket->_sendBufferSize);
    } catch (const boost::system::system_error& e) {
        return ConnectCb(socket, e.code(), next);
    }
    if (socket->_socketOptionHook &&
        socket->_socketOptionHook(next->GetNativeHandle()) < 0) {
        int error = errno;
        QUILLET_LOG(connection, Error, "Failed to set socket option; %1, e: %2", next,
                    error);
        return ConnectCb(socket, SocketOptionHookError(), next);
    }
    QUILLET_LOG(GetIoLogger(), Verbose, "AsyncConnect; %1", next);

    Locker guard(*socket);
    reason = socket->_abortReason.load();
    if (reason != Running) {
        Unlocker unlocked(*socket);
        QUILLET_LOG(connection, Warning,
                    "Aborting next connection attempt; %1, %2(%3), last e: %4", resolver,
                    socket, AbortText(reason), lastError);
        return ConnectCb(socket, CanceledError(), next);
    }
    GenericClientSocket* raw = socket.GetPtr();
    socket->_cancelFunction = [raw, next] {
        raw->_abortReason.store(ClosedManually);
        next->Close();
    };
    int64_t start = GetMonotonicTimeUs();
    next->AsyncConnect(WrapHandler(
        socket->GetIoService(), ErrorHandler([socket, resolver, next, start](
                                                 const boost::system::error_code& error) {
            if (error) {
                QUILLET_LOG(GetIoConnectionLogger(), Warning,
                            "Failed to connect; %1, e: %2, duration: %3msec", next, error,
                            static_cast<int64_t>((GetMonotonicTimeUs() - start) / 1000));
                AttemptNext(socket, resolver, error, next);
            } else {
                ConnectCb(socket, error, next);
            }
        })));
}

void GenericClientSocket::ConnectCb(Ref<GenericClientSocket> socket,
                                    boost::system::error_code error,
                                    Ref<StreamSocketObject> object,
                                    std::shared_ptr<Exception> failure) {
    ConnectCallback callback;
    {
        Locker guard(*socket);
        // A Close that raced with a successful connect still wins.
        if (!error && !failure && socket->_abortReason.load() != Running)
            error = CanceledError();
        if ((error || failure) && object) {
            QUILLET_LOG(GetIoLogger(), Verbose, "Close; %1", object);
            object->Close();
            object = nullptr;
        }
    }
    std::shared_ptr<Exception> exception =
        failure ? failure : ErrorCodeToException(error);
    {
        Locker guard(*socket);
        GenericClientSocket* raw = socket.GetPtr();
        socket->_cancelFunction = [raw] { raw->GenericStream::CloseLocked(); };
        callback = std::move(socket->_connectCallback);
        socket->_connectCallback = nullptr;
        socket->_socketOptionHook = nullptr;
        if (object) {
            socket->SetIoObject(object.GetPtr());
            socket->SetEndOfStreamErrorsLocked(&EndOfFile(), 1);
            socket->_state = Connected;
        } else {
            socket->_state = Closed;
        }
    }
    if (callback) callback(socket.GetPtr(), exception.get());
}

// ---- GenericServerSocket ------------------------------------------------------

class GenericServerSocket::Acceptor final : public LockableObjectImpl {
  public:
    Acceptor(SocketAcceptorObject* object, SocketFactory factory, int32_t rank,
             IoService* service)
        : acceptorObject(object),
          socketFactory(std::move(factory)),
          rank(rank),
          ioService(service) {}

    // Starts an accept when none is outstanding.
    void StartIfIdle(GenericServerSocket* server) {
        Locker guard(*this);
        if (acceptPending) return;
        Ref<StreamSocketObject> socket;
        socketFactory(socket);
        QUILLET_LOG(GetIoLogger(), Verbose, "AsyncAccept;  %1", acceptorObject);
        Ref<Acceptor> self(this);
        acceptorObject->AsyncAccept(
            socket.GetPtr(),
            WrapHandler(ioService.GetPtr(),
                        ErrorHandler([self](const boost::system::error_code& e) {
                            self->OnAccept(e);
                        })));
        acceptPending = true;
        if (server) server->GetWeakLink(serverLink);
        pendingSocket = socket;
    }

    void OnAccept(const boost::system::error_code& error) {
        if (error) {
            QUILLET_LOG(GetIoConnectionLogger(), Warning,
                        "Failed to accept connection; %1, e: %2", acceptorObject, error);
        }
        Ref<StreamSocketObject> socket;
        Ref<GenericServerSocket> server;
        {
            Locker guard(*this);
            socket.Swap(pendingSocket);
            if (serverLink) serverLink->ResolveAs(server);
            serverLink = nullptr;
            acceptPending = false;
        }
        if (server) server->OnAcceptComplete(error, socket.GetPtr(), this);
    }

    const Ref<SocketAcceptorObject> acceptorObject;
    const SocketFactory socketFactory;
    const int32_t rank;
    bool acceptPending = false;
    Ref<WeakLink> serverLink;
    Ref<StreamSocketObject> pendingSocket;
    const Ref<IoService> ioService;
};

GenericServerSocket::GenericServerSocket(IoService* service) {
    if (service) {
        _ioService = service;
    } else {
        GetCurrentIoService(_ioService);
    }
}

GenericServerSocket::~GenericServerSocket() {
    // An accept still outstanding holds its acceptor: close the listening
    // sockets so that they do not outlive the server.
    for (auto& acceptor : _acceptors) acceptor->acceptorObject->Close();
}

void GenericServerSocket::Listen(SocketAddressResolver* resolver) {
    Locker guard(*this);
    if (!_acceptors.empty()) throw AlreadyInitializedException();
    QUILLET_LOG(GetIoLogger(), Verbose, "Resolve; %1",
                static_cast<const Object*>(resolver));
    try {
        resolver->Resolve();
        std::vector<Ref<Acceptor>> opened;
        std::shared_ptr<Exception> last;
        Ref<SocketAcceptorObject> object;
        SocketFactory factory;
        int32_t rank = 0;
        while (resolver->GetNextAcceptor(object, factory, rank)) {
            Ref<Acceptor> acceptor(
                new Acceptor(object.GetPtr(), factory, rank, _ioService.GetPtr()));
            try {
                object->Open();
                QUILLET_LOG(GetIoLogger(), Verbose, "Opened; %1", object);
                QUILLET_LOG(GetIoLogger(), Verbose, "BindAndListen; %1", object);
                object->BindAndListen();
            } catch (const boost::system::system_error& e) {
                int value = e.code().value();
                if (value == EADDRINUSE) throw ResourceInUseException(object->ToString());
                if (value == EAFNOSUPPORT || value == EADDRNOTAVAIL) {
                    last = ErrorCodeToException(e.code());
                    continue;
                }
                throw;
            }
            opened.push_back(acceptor);
        }
        if (opened.empty()) {
            if (last) last->Throw();
            throw InvalidArgumentException(FormatString(
                "No endpoints found; %1", static_cast<const Object*>(resolver)));
        }
        _acceptors.insert(_acceptors.end(), opened.begin(), opened.end());
    } catch (const boost::system::system_error& e) {
        ThrowErrorCode(e);
        throw;
    }
}

void GenericServerSocket::PostFailure(AcceptCallback callback,
                                      const Exception& exception) {
    std::shared_ptr<Exception> copy(exception.Clone());
    Ref<GenericServerSocket> self(this);
    _ioService->Post([self, callback = std::move(callback), copy] {
        if (callback) callback(self.GetPtr(), copy.get(), nullptr);
    });
}

void GenericServerSocket::AsyncAcceptAs(ServerSocket* self,
                                        ServerSocket::AcceptCallback callback) {
    Ref<ServerSocket> keep(self);
    AsyncAccept(AcceptCallback([keep, callback = std::move(callback)](
                                   GenericServerSocket*, Exception* error, Stream* stream) {
        if (callback) callback(keep.GetPtr(), error, stream);
    }));
}

void GenericServerSocket::AsyncAcceptExAs(ServerSocket* self,
                                          ServerSocket::AcceptExCallback acceptCallback,
                                          ServerSocket::StreamCallback streamCallback) {
    Ref<ServerSocket> keep(self);
    AsyncAccept(AcceptCallback(
        [keep, acceptCallback = std::move(acceptCallback),
         streamCallback = std::move(streamCallback)](GenericServerSocket*, Exception* error,
                                                     Stream* stream) {
            if (acceptCallback) acceptCallback(keep.GetPtr(), error);
            if (streamCallback) streamCallback(stream, error);
        }));
}

void GenericServerSocket::AsyncAccept(AcceptCallback callback) {
    Locker guard(*this);
    if (_acceptCallback) return PostFailure(std::move(callback), InProgressException());
    if (_closed.load()) return PostFailure(std::move(callback), InvalidStateException());
    if (!_completed.empty()) {
        Completed entry = std::move(_completed.front());
        _completed.pop_front();
        Ref<GenericServerSocket> self(this);
        _ioService->Post([self, entry] { self->DeliverQueued(entry); });
    } else {
        for (auto& acceptor : _acceptors) acceptor->StartIfIdle(this);
    }
    _acceptCallback = std::move(callback);
}

void GenericServerSocket::DeliverQueued(Completed entry) {
    AcceptCallback callback;
    {
        Locker guard(*this);
        if (!_acceptCallback) {
            _completed.push_back(std::move(entry));
            return;
        }
        callback = std::move(_acceptCallback);
        _acceptCallback = nullptr;
    }
    std::shared_ptr<Exception> exception = ErrorCodeToException(entry.first);
    callback(this, exception.get(), entry.second.GetPtr());
}

void GenericServerSocket::OnAcceptComplete(const boost::system::error_code& error,
                                           StreamSocketObject* socket,
                                           Acceptor* acceptor) {
    Ref<Stream> stream;
    if (socket) CreateStream(socket, _ioService.GetPtr(), stream);
    AcceptCallback callback;
    {
        Locker guard(*this);
        bool known =
            std::any_of(_acceptors.begin(), _acceptors.end(),
                        [acceptor](const Ref<Acceptor>& a) { return a == acceptor; });
        if (!known) return;
        if (!_acceptCallback) {
            _completed.emplace_back(error, stream);
            return;
        }
        callback = std::move(_acceptCallback);
        _acceptCallback = nullptr;
    }
    std::shared_ptr<Exception> exception = ErrorCodeToException(error);
    callback(this, exception.get(), stream.GetPtr());
}

void GenericServerSocket::Accept(Ref<Stream>& out) {
    struct Result {
        Ref<Stream> stream;
    };
    auto result = std::make_shared<Result>();
    Ref<CompletionWaiter> waiter(new CompletionWaiter());
    AsyncAccept([waiter, result](GenericServerSocket*, Exception* error, Stream* stream) {
        if (!error) result->stream = stream;
        waiter->Complete(error);
    });
    waiter->WaitForCompletion();
    out = result->stream;
}

void GenericServerSocket::Close() {
    AcceptCallback callback;
    std::deque<Completed> queued;
    std::vector<Ref<Acceptor>> acceptors;
    {
        Locker guard(*this);
        callback = std::move(_acceptCallback);
        _acceptCallback = nullptr;
        queued.swap(_completed);
        acceptors = _acceptors;
    }
    if (callback) {
        try {
            PostFailure(std::move(callback), CanceledException());
        } catch (const Exception& e) {
            QUILLET_LOG(GetIoConnectionLogger(), Warning,
                        "Failed to post canceled accept while closing; %1, e: %2",
                        static_cast<const Object*>(this), e.what());
        }
    }
    for (auto& entry : queued) {
        if (entry.second) entry.second->Close();
    }
    for (auto& acceptor : acceptors) {
        QUILLET_LOG(GetIoLogger(), Verbose, "Close; %1", acceptor->acceptorObject);
        acceptor->acceptorObject->Close();
    }
    _closed.store(true);
}

void GenericServerSocket::SetReceiveBufferSize(int32_t bytes) {
    Locker guard(*this);
    if (_acceptors.empty()) throw InvalidStateException("TCP server socket not bound");
    try {
        for (auto& acceptor : _acceptors)
            acceptor->acceptorObject->SetReceiveBufferSize(bytes);
    } catch (const boost::system::system_error& e) {
        ThrowErrorCode(e);
        throw;
    }
}

void GenericServerSocket::SetSendBufferSize(int32_t bytes) {
    Locker guard(*this);
    if (_acceptors.empty()) throw InvalidStateException("TCP server socket not bound");
    try {
        for (auto& acceptor : _acceptors)
            acceptor->acceptorObject->SetSendBufferSize(bytes);
    } catch (const boost::system::system_error& e) {
        ThrowErrorCode(e);
        throw;
    }
}

void GenericServerSocket::GetPreferredAcceptorBindingInfo(Ref<BindingInfo>& out) {
    Ref<SocketAcceptorObject> best;
    {
        Locker guard(*this);
        int32_t bestRank = -1;
        for (auto& acceptor : _acceptors) {
            if (acceptor->rank > bestRank) {
                bestRank = acceptor->rank;
                best = acceptor->acceptorObject;
            }
        }
    }
    out = nullptr;
    if (best) best->GetBindingInfo(out);
}

void GenericServerSocket::CreateStream(StreamSocketObject* socket, IoService* service,
                                       Ref<Stream>& out) {
    Ref<GenericStream> stream(new GenericStream(service, socket));
    stream->SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);
    out = stream;
}

std::vector<Ref<SocketAcceptorObject>> GenericServerSocket::GetAcceptorObjects() const {
    auto* self = const_cast<GenericServerSocket*>(this);
    Locker guard(*self);
    std::vector<Ref<SocketAcceptorObject>> objects;
    for (auto& acceptor : _acceptors) objects.push_back(acceptor->acceptorObject);
    return objects;
}

std::string GenericServerSocket::ToString() const {
    std::string text = "<server ";
    for (auto& object : GetAcceptorObjects()) text += object->ToString() + ", ";
    return text + ">";
}

}  // namespace Quillet::System
