#pragma once
// The transport halves that the generic client and server sockets drive: a
// resolver that turns a target into endpoints and makes one socket or
// acceptor object per endpoint, the listening socket object, and the
// server-socket interface that callers hold.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>

#include "quillet/asio/IoService.h"
#include "quillet/asio/Stream.h"
#include "quillet/system/BindingInfo.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

// Makes the fresh socket object that one accept fills.
using SocketFactory = std::function<void(Ref<StreamSocketObject>& out)>;

class SocketAcceptorObject : public virtual LockableObject {
  public:
    // Failures of these are boost::system::system_error.
    virtual void Open() = 0;
    // A failure is logged, not thrown.
    virtual void Close() = 0;
    virtual void BindAndListen() = 0;
    virtual void SetReceiveBufferSize(int32_t bytes) = 0;
    virtual void SetSendBufferSize(int32_t bytes) = 0;
    // Accepts into socket, which must come from this transport's factory.
    virtual void AsyncAccept(StreamSocketObject* socket, ErrorHandler handler) = 0;
    // May throw NotSupportedException.
    virtual void GetBindingInfo(Ref<BindingInfo>& out) = 0;
    // The system's setsockopt: 0 or -1, never an exception.
    virtual int32_t SetSockOpt(int32_t level, int32_t name, const void* value,
                               uint32_t length) = 0;

  protected:
    ~SocketAcceptorObject() = default;
};

class SocketAddressResolver : public virtual Object {
  public:
    // Failures are boost::system::system_error.
    virtual void Resolve() = 0;
    // The handler runs once, on a completion thread.
    virtual void AsyncResolve(ErrorHandler handler) = 0;
    // The socket object of the next endpoint, bound to bindAddress when one is
    // given; false when no endpoint is left.
    virtual bool GetNextSocket(BindingInfo* bindAddress,
                               Ref<StreamSocketObject>& out) = 0;
    // The acceptor object of the next endpoint with the factory of its
    // accepted sockets and its preference; false when none is left.
    virtual bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& factory,
                                 int32_t& rank) = 0;
    // Stops a running asynchronous resolve; its handler still runs.
    virtual void Cancel() = 0;

  protected:
    ~SocketAddressResolver() = default;
};

class ServerSocket : public virtual Object {
  public:
    using AcceptCallback = std::function<void(ServerSocket*, Exception*, Stream*)>;
    using AcceptExCallback = std::function<void(ServerSocket*, Exception*)>;
    using StreamCallback = std::function<void(Stream*, Exception*)>;

    // Blocks until a connection is accepted.
    virtual void Accept(Ref<Stream>& out) = 0;
    // One accept; the callback runs once.
    virtual void AsyncAccept(AcceptCallback callback) = 0;
    // One accept; on its completion acceptCallback, then streamCallback.
    virtual void AsyncAcceptEx(AcceptExCallback acceptCallback,
                               StreamCallback streamCallback) = 0;
    virtual void Close() = 0;

  protected:
    ~ServerSocket() = default;
};

}  // namespace Quillet::System
