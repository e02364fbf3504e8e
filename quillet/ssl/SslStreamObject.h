#pragma once
// The TLS io object: the TLS protocol, run by asio's TLS stream, over the
// reads and writes of another io object (a socket, a descriptor, or once more
// a TLS object, for TLS inside TLS). The inner object keeps the socket; this
// object shares its lock and closes it through it.
//
// Every step of the TLS engine runs on one strand of the I/O service, so that
// a read and a write running at once never touch the library connection
// together.

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>

#include "quillet/asio/IoService.h"
#include "quillet/asio/Stream.h"
#include "quillet/ssl/SSLBindingInfo.h"

typedef struct ssl_st SSL;

namespace Quillet::System {

class SslStreamObject : public virtual StreamIoObject {
  public:
    enum HandshakeType : int32_t { Client = 0, Server = 1, Renegotiate = 2 };

    // The handler runs once, with TLS library errors in asio's TLS category.
    virtual void AsyncHandshake(int32_t type, ErrorHandler handler) = 0;
    virtual SSL* GetSslHandle() = 0;
    virtual void SetBindingInfo(SSLBindingInfo* local, SSLBindingInfo* peer) = 0;
    // Runs task with the library connection on the strand, in order with the
    // TLS steps: for changes to a connection that may be carrying data.
    virtual void Post(std::function<void(SSL*)> task) = 0;
    // Runs task on the strand once the output the current step produced has
    // reached the inner object: a write started after that cannot leave its
    // record behind the engine's own output.
    virtual void AfterOutput(std::function<void()> task) = 0;

  protected:
    ~SslStreamObject() = default;
};

// A TLS layer over inner, whose completions arrive on service's io_context.
// A third layer is refused with NotSupportedException; a library connection
// that cannot be made is asio's system error "engine".
void CreateSslStreamObject(StreamIoObject* inner, boost::asio::ssl::context& context,
                           IoService* service, Ref<StreamIoObject>& out);

}  // namespace Quillet::System
