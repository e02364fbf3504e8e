#pragma once
// A configured TLS library context: protocols, ciphers and options from the
// "quillet/ssl" settings, the certificate chain and key that this process
// presents, and the certificates it trusts. It makes TLS streams over plain
// streams and TLS server sockets over plain server sockets.

#include <string>

#include "quillet/asio/Socket.h"
#include "quillet/asio/Stream.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/system/Mutex.h"

namespace Quillet::Service {
class Config;
}

namespace Quillet::Ssl {

class SSLStream;

class SSLContext : public virtual System::LockableObject {
  public:
    // The plain stream gives its socket up to the new stream; no handshake.
    virtual void CreateSSLStream(System::Stream* stream, Ref<SSLStream>& out) = 0;
    virtual void CreateServerSocket(System::ServerSocket* plain,
                                    Ref<System::ServerSocket>& out) = 0;
    // Later accepts of the TLS server socket use this context.
    virtual void UpdateServerSocket(System::ServerSocket* socket) = 0;
    virtual int32_t GetKind() = 0;
    virtual Crypto::KeyStore* GetKeyStore() = 0;
    virtual void SetVerifyLocations(const std::string& caFile,
                                    const std::string& caPath) = 0;
    // Revocation lists are checked for every certificate of a peer's chain.
    virtual void EnableCrlCheck() = 0;

  protected:
    ~SSLContext() = default;
};

// With the settings of the App's configuration. A server handshake asks the
// client for a certificate when requestClientCertificate is set.
void CreateSSLContext(Crypto::KeyStore* keyStore, bool requestClientCertificate,
                      Ref<SSLContext>& out);
// With the settings of the given configuration (null: none).
void CreateSSLContext(Crypto::KeyStore* keyStore, bool requestClientCertificate,
                      Service::Config* config, Ref<SSLContext>& out);

}  // namespace Quillet::Ssl
