#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "quillet/ssl/SSLContext.h"

namespace Quillet::Ssl {

class SSLContextImpl : public SSLContext, public System::LockableObjectImpl {
  public:
    explicit SSLContextImpl(bool requestClientCertificate)
        : _requestClientCertificate(requestClientCertificate) {}

    // Configures the library context once (config may be null), installs the
    // store's chain and key and loads its trusted certificates; SSLException
    // with the library's text for anything the library refuses.
    void Initialize(Crypto::KeyStore* keyStore, Service::Config* config);
    // Every certificate of every chain joins the verification store.
    void LoadTrustedCertificates(const Crypto::CertificateList& list);

    void CreateSSLStream(System::Stream* stream, Ref<SSLStream>& out) override;
    void CreateServerSocket(System::ServerSocket* plain,
                            Ref<System::ServerSocket>& out) override;
    void UpdateServerSocket(System::ServerSocket* socket) override;
    int32_t GetKind() override { return 3; }
    Crypto::KeyStore* GetKeyStore() override { return _keyStore.GetPtr(); }
    void SetVerifyLocations(const std::string& caFile,
                            const std::string& caPath) override;
    void EnableCrlCheck() override;

    boost::asio::ssl::context& GetAsioContext() { return *_context; }

    // The protocol list in force when "protocols" is not set, from
    // QUILLET_SSL_DISABLED_PROTOCOLS (null: the variable is not set).
    static std::string ProtocolsFromDisabledList(const char* disabled);
    // The option bits: base with every version disabled, then the versions of
    // the list enabled again. TLS 1.3 stays off.
    static uint64_t ProtocolOptions(uint64_t base, const std::string& protocols);

  private:
    void InitContext(Service::Config* config);
    void UseCertificate(Crypto::Certificate* certificate);
    void UsePrivateKey(Crypto::PrivateKey* key);

    std::shared_ptr<boost::asio::ssl::context> _context;
    bool _initialized = false;
    bool _configured = false;
    const bool _requestClientCertificate;
    Ref<Crypto::KeyStore> _keyStore;
};

}  // namespace Quillet::Ssl
