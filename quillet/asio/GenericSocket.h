#pragma once
// The transport-independent halves of connecting and listening.
//
// GenericClientSocket resolves a target through a resolver, then tries the
// endpoints one after another until one connects; from then on it is a
// stream over the connected socket object. Close stops whatever stage runs:
// the resolve, the current attempt, or the connection.
//
// GenericServerSocket listens on one acceptor per endpoint the resolver
// hands out; connections that complete while nobody waits are queued for the
// next accepts in the order they completed. Lock order: server, then
// acceptor. No lock is held while a caller's callback runs.

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quillet/asio/GenericStream.h"
#include "quillet/asio/IoObjectImpl.h"
#include "quillet/asio/IoService.h"
#include "quillet/asio/Socket.h"
#include "quillet/asio/Stream.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::System {

class GenericClientSocket : public GenericStream {
  public:
    using ConnectCallback = std::function<void(GenericClientSocket*, Exception*)>;
    // Called with each fresh socket's descriptor before it connects; a
    // negative result fails the connect.
    using SocketOptionHook = std::function<int32_t(int32_t)>;
    using ConnectWaiter = CompletionWaiter;

    enum : uint32_t { New = 0, Connecting = 1, Connected = 2, Closed = 3 };

    explicit GenericClientSocket(IoService* service = nullptr,
                                 StreamIoObject* io = nullptr);
    ~GenericClientSocket() override;

    // Blocks until connected; throws the connect failure.
    void Connect(SocketAddressResolver* resolver);
    // The callback runs once, with a null exception on success.
    void AsyncConnect(SocketAddressResolver* resolver, ConnectCallback callback);

    // Configuration, only before the connect starts (InvalidStateException).
    void Bind(BindingInfo* localAddress);
    void SetReceiveBufferSize(int32_t bytes);
    void SetSendBufferSize(int32_t bytes);
    void SetSocketOptionHook(SocketOptionHook hook);

    void CloseLocked() override;
    uint32_t GetState();

  private:
    enum : uint32_t { Running = 0, Canceled = 1, ClosedManually = 2 };

    static void Start(Ref<GenericClientSocket> socket,
                      Ref<SocketAddressResolver> resolver);
    static void AttemptNext(Ref<GenericClientSocket> socket,
                            Ref<SocketAddressResolver> resolver,
                            boost::system::error_code lastError,
                            Ref<StreamSocketObject> previous);
    // failure, when given, is reported instead of the translated error.
    static void ConnectCb(Ref<GenericClientSocket> socket,
                          boost::system::error_code error, Ref<StreamSocketObject> object,
                          std::shared_ptr<Exception> failure = nullptr);
    static const char* AbortText(uint32_t reason);
    void CheckNew();

    int32_t _receiveBufferSize = -1;
    int32_t _sendBufferSize = -1;
    ConnectCallback _connectCallback;
    std::function<void()> _cancelFunction;
    SocketOptionHook _socketOptionHook;
    Ref<BindingInfo> _bindAddress;
    std::atomic<uint32_t> _abortReason{Running};
    uint32_t _state = New;
};

class GenericServerSocket : public WeakLinkableImpl<LockableObjectImpl> {
  public:
    using AcceptCallback = std::function<void(GenericServerSocket*, Exception*, Stream*)>;

    // A null service takes the calling pool thread's.
    explicit GenericServerSocket(IoService* service = nullptr);
    ~GenericServerSocket() override;

    // Resolves and opens every endpoint; once only.
    void Listen(SocketAddressResolver* resolver);
    void Accept(Ref<Stream>& out);
    void AsyncAccept(AcceptCallback callback);
    // Closes the acceptors and the queued streams and fails a pending accept.
    void Close();
    void SetReceiveBufferSize(int32_t bytes);
    void SetSendBufferSize(int32_t bytes);
    // The highest-ranked acceptor's (first among equals, ranks below 0
    // never); null without acceptors.
    void GetPreferredAcceptorBindingInfo(Ref<BindingInfo>& out);
    // Wraps an accepted socket; the generic one is a GenericStream that takes
    // end of file as the end of the stream.
    virtual void CreateStream(StreamSocketObject* socket, IoService* service,
                              Ref<Stream>& out);

    // "<server " + each acceptor object's text and ", " + ">".
    std::string ToString() const override;
    IoService* GetIoService() const { return _ioService.GetPtr(); }

  protected:
    std::vector<Ref<SocketAcceptorObject>> GetAcceptorObjects() const;

    // The ServerSocket forms of an asynchronous accept, for a class that is
    // both a ServerSocket and this; self is kept alive until the callback ran.
    void AsyncAcceptAs(ServerSocket* self, ServerSocket::AcceptCallback callback);
    void AsyncAcceptExAs(ServerSocket* self, ServerSocket::AcceptExCallback acceptCallback,
                         ServerSocket::StreamCallback streamCallback);

  private:
    class Acceptor;
    using Completed = std::pair<boost::system::error_code, Ref<Stream>>;

    void OnAcceptComplete(const boost::system::error_code& error,
                          StreamSocketObject* socket, Acceptor* acceptor);
    void DeliverQueued(Completed entry);
    void PostFailure(AcceptCallback callback, const Exception& exception);

    std::vector<Ref<Acceptor>> _acceptors;
    AcceptCallback _acceptCallback;
    std::deque<Completed> _completed;
    Ref<IoService> _ioService;
    std::atomic<bool> _closed{false};
};

}  // namespace Quillet::System
