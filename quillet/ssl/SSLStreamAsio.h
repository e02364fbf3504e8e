#pragma once
// The TLS stream: a generic stream whose io object is a TLS io object laid
// over the plain stream's socket.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quillet/asio/GenericStream.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/ssl/SSLStream.h"
#include "quillet/ssl/SslStreamObject.h"

namespace Quillet::Ssl {

class SSLStreamAsio : public SSLStream, public System::GenericStream {
  public:
    // The plain stream must be a GenericStream (TypeMismatchException); it
    // hands its io object and I/O service over and is useless afterwards.
    SSLStreamAsio(const std::shared_ptr<boost::asio::ssl::context>& context,
                  System::Stream* plain, bool requestClientCertificate);
    ~SSLStreamAsio() override;

    void ClientHandshake(const std::string& peerName,
                         const std::string& thumbprint) override;
    void ServerHandshake() override;
    void AsyncClientHandshake(const std::string& peerName, const std::string& thumbprint,
                              HandshakeCallback callback) override;
    void AsyncServerHandshake(HandshakeCallback callback) override;
    void RenegotiateRequestClientCertificate(const std::string& caFile,
                                             HandshakeCallback ready,
                                             HandshakeCallback done) override;

    // The common start of every handshake: type 0 client, any other server.
    void AsyncDoHandshake(int32_t type, const std::string& peerName,
                          const std::string& thumbprint, HandshakeCallback callback);

    // The codes that end a read like the end of the stream: the plain
    // stream's end of file, and a peer that closed without close-notify.
    static bool IsTruncation(const boost::system::error_code& code);

    // Both bases are Objects; these settle which one answers.
    std::string ToString() const override { return GenericStream::ToString(); }

  private:
    // The caller's read time-out, kept while a handshake borrows the read record.
    struct SavedTimeout {
        uint32_t ticks = 0;
        int32_t logLevel = 0;
        std::string name;
    };

    void DoHandshake(int32_t type, const std::string& peerName,
                     const std::string& thumbprint);
    void StartTimedHandshake(const char* timeoutName);
    uint32_t EndTimedHandshake(bool restore);
    void HandshakeCb(int32_t type, const boost::system::error_code& code,
                     const HandshakeCallback& callback);
    void RenegotiateReadyCb(const boost::system::error_code& code,
                            const HandshakeCallback& callback);
    void RenegotiateHandshakeCb(const boost::system::error_code& code,
                                const HandshakeCallback& callback);
    void TakeBindingInfos();
    std::shared_ptr<Exception> MakeHandshakeException(
        const char* operation, const boost::system::error_code& code, bool timedOut);
    void LogHandshakeFailure(const char* text, const boost::system::error_code& code,
                             int64_t start);
    static void RenegotiateMessageCallback(int direction, int version, int contentType,
                                           const void* bytes, size_t length, SSL* ssl,
                                           void* argument);

    std::shared_ptr<boost::asio::ssl::context> _context;
    bool _requestClientCertificate;
    Ref<System::SslStreamObject> _asioObject;
    Ref<SSLBindingInfoImpl> _peerInfo;
    SavedTimeout _saved;

    // Set while a renegotiation waits for the client's Finished message.
    // Both are touched by the message callback on the TLS object's strand.
    std::mutex _renegotiationMutex;
    std::function<void(const boost::system::error_code&)> _pendingRenegotiation;
    Ref<SSLBindingInfoImpl> _renegotiatedPeer;
    bool _borrowedReadRecord = false;
};

}  // namespace Quillet::Ssl
