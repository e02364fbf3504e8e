#pragma once
// A generic stream over TLS, with the handshakes that verify the peer.
//
// The client handshake accepts the server by its certificate's thumbprint,
// or by chain and host name; the server handshake asks for a client
// certificate when its context says so, and a failed client check does not
// end it: the peer's binding info (QueryBindingInfo for SSLBindingInfo)
// then says not trusted. A connection without a client certificate has no
// peer binding info. Handshakes time out after GetHandshakeTimeoutUs.

#include <functional>
#include <string>

#include "quillet/asio/Stream.h"
#include "quillet/system/Exception.h"

namespace Quillet::Ssl {

class SSLStream : public virtual System::Stream {
  public:
    // The exception is null on success; it lives until the callback returns.
    using HandshakeCallback = std::function<void(Exception*)>;

    // InvalidArgumentException when both are empty.
    virtual void ClientHandshake(const std::string& peerName,
                                 const std::string& thumbprint) = 0;
    virtual void ServerHandshake() = 0;
    virtual void AsyncClientHandshake(const std::string& peerName,
                                      const std::string& thumbprint,
                                      HandshakeCallback callback) = 0;
    virtual void AsyncServerHandshake(HandshakeCallback callback) = 0;
    // For an established server stream: asks the client for a certificate.
    // ready runs once the request is written, done once the client's new
    // handshake has finished (the stream must be read for that to happen).
    virtual void RenegotiateRequestClientCertificate(const std::string& caFile,
                                                     HandshakeCallback ready,
                                                     HandshakeCallback done) = 0;

  protected:
    ~SSLStream() = default;
};

}  // namespace Quillet::Ssl
