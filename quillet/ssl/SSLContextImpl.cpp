#include "quillet/ssl/SSLContextImpl.h"

#include <strings.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/ssl/SSLServerSocketImpl.h"
#include "quillet/ssl/SSLSettings.h"
#include "quillet/ssl/SSLStreamAsio.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"

namespace Quillet::Ssl {

namespace {

constexpr uint64_t kAllVersions = SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                  SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;

struct X509Free {
    void operator()(X509* x) const { SslLib::X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

[[noreturn]] void ThrowLibraryError() {
    char text[256] = {};
    SslLib::ERR_error_string_n(SslLib::ERR_get_error(), text, sizeof text);
    throw SSLException(text);
}

X509Ptr ParseCertificate(const Crypto::Certificate* certificate) {
    const Crypto::Blob* blob = certificate->GetDer();
    if (blob == nullptr) throw Crypto::CryptoException("Certificate data is not set");
    const unsigned char* p = blob->GetData();
    X509* x = SslLib::d2i_X509(nullptr, &p, static_cast<long>(blob->GetSize()));
    if (x == nullptr) ThrowLibraryError();
    return X509Ptr(x);
}

bool SameText(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

std::string SSLContextImpl::ProtocolsFromDisabledList(const char* disabled) {
    struct Row {
        const char* alias;
        const char* name;
        bool enabled;
    } rows[] = {{"tlsv1", "tls1.0", true},
                {"tlsv1.1", "tls1.1", true},
                {"tlsv1.2", "tls1.2", true}};
    std::vector<std::string> pieces;
    Tokenize(disabled != nullptr ? disabled : "", pieces, ",");
    for (const std::string& piece : pieces) {
        for (Row& row : rows) {
            if (row.enabled && SameText(piece, row.alias)) {
                row.enabled = false;
                break;
            }
        }
    }
    std::string protocols;
    for (const Row& row : rows) {
        if (!row.enabled) continue;
        if (!protocols.empty()) protocols += ",";
        protocols += row.name;
    }
    return protocols;
}

uint64_t SSLContextImpl::ProtocolOptions(uint64_t base, const std::string& protocols) {
    uint64_t options = base | kAllVersions;
    std::vector<std::string> pieces;
    Tokenize(protocols, pieces, ", ");
    for (const std::string& piece : pieces) {
        if (SameText(piece, "ssl3")) options &= ~static_cast<uint64_t>(SSL_OP_NO_SSLv3);
        if (SameText(piece, "tls1.0")) options &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1);
        if (SameText(piece, "tls1.1"))
            options &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1_1);
        if (SameText(piece, "tls1.2"))
            options &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1_2);
    }
    return options;
}

void SSLContextImpl::InitContext(Service::Config* config) {
    if (_initialized) return;
    SettingsView settings(config);

    std::string protocols = SSL_GetProtocolList();
    std::string cipherList = SSL_GetCipherList();
    if (!settings.GetString("protocols", protocols)) {
        if (const char* disabled = getenv("QUILLET_SSL_DISABLED_PROTOCOLS")) {
            protocols = ProtocolsFromDisabledList(disabled);
        }
    }
    settings.GetString("cipherList", cipherList);
    uint64_t options = ProtocolOptions(SSL_GetProtocolOptions(), protocols);
    int64_t configured = 0;
    if (settings.GetInt64("sslOptions", configured))
        options = static_cast<uint64_t>(configured);
    // Renegotiation, which asks clients for certificates, does not exist in
    // TLS 1.3.
    options |= SSL_OP_NO_TLSv1_3 | SSL_OP_NO_COMPRESSION;

    SslLib::ERR_clear_error();
    SSL_CTX* ctx = SslLib::SSL_CTX_new(SslLib::TLS_method());
    if (ctx == nullptr) {
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(SslLib::ERR_get_error()),
                                      boost::asio::error::get_ssl_category()),
            "context");
    }
    _context = std::make_shared<boost::asio::ssl::context>(ctx);
    SslLib::SSL_CTX_set_options(ctx, options);

    std::string curves = SSL_GetCurvesList();
    settings.GetString("curvesList", curves);
    SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0,
                         const_cast<char*>(curves.c_str()));
    // The library always chooses the key-exchange curve itself.
    if (SslLib::SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) != 1) {
        Service::Log(Service::GetDefaultLogger(), Service::Level::Warning,
                     "Cipher list '%1' refused; the library's default stays", cipherList);
    }
    // No session cache and no tickets: no resumption of earlier connections.
    SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    SslLib::SSL_CTX_set_quiet_shutdown(ctx, 1);
    SslLib::ERR_clear_error();

    if (!GetCAFile().empty() || !GetCAPath().empty())
        SetVerifyLocations(GetCAFile(), GetCAPath());
    if (IsCrlCheckEnabled()) EnableCrlCheck();
    _initialized = true;
}

void SSLContextImpl::Initialize(Crypto::KeyStore* keyStore, Service::Config* config) {
    InitContext(config);
    Crypto::PrivateKey* key = keyStore != nullptr ? keyStore->GetPrivateKey() : nullptr;
    Crypto::Certificate* certificate =
        keyStore != nullptr ? keyStore->GetCertificate() : nullptr;
    if (certificate != nullptr) UseCertificate(certificate);
    if (key != nullptr) UsePrivateKey(key);
    Crypto::CertificateList trusted;
    if (keyStore != nullptr) keyStore->GetTrustedCertificates(trusted);
    LoadTrustedCertificates(trusted);
    if (key != nullptr &&
        SslLib::SSL_CTX_check_private_key(_context->native_handle()) <= 0) {
        ThrowLibraryError();
    }
    _configured = true;
    _keyStore = keyStore;
}

void SSLContextImpl::UseCertificate(Crypto::Certificate* certificate) {
    SSL_CTX* ctx = _context->native_handle();
    const Crypto::Blob* blob = certificate->GetDer();
    if (blob == nullptr) throw Crypto::CryptoException("Certificate data is not set");
    if (SslLib::SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(blob->GetSize()),
                                             blob->GetData()) < 1) {
        ThrowLibraryError();
    }
    SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_CLEAR_EXTRA_CHAIN_CERTS, 0, nullptr);
    for (Crypto::Certificate* next = certificate->GetNext(); next != nullptr;
         next = next->GetNext()) {
        X509Ptr x = ParseCertificate(next);
        if (SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, x.get()) < 1) {
            ThrowLibraryError();
        }
        x.release();  // the context owns it now
    }
}

void SSLContextImpl::UsePrivateKey(Crypto::PrivateKey* key) {
    const Crypto::Blob* blob = key->GetBlob();
    if (blob == nullptr) throw InvalidArgumentException();
    EVP_PKEY* parsed = nullptr;
    for (int type : {EVP_PKEY_RSA, EVP_PKEY_DSA}) {
        const unsigned char* p = blob->GetData();
        parsed =
            SslLib::d2i_PrivateKey(type, nullptr, &p, static_cast<long>(blob->GetSize()));
        if (parsed != nullptr) break;
    }
    if (parsed == nullptr) ThrowLibraryError();
    SslLib::ERR_clear_error();
    int result = SslLib::SSL_CTX_use_PrivateKey(_context->native_handle(), parsed);
    SslLib::EVP_PKEY_free(parsed);
    if (result <= 0) ThrowLibraryError();
}

void SSLContextImpl::LoadTrustedCertificates(const Crypto::CertificateList& list) {
    X509_STORE* store = SslLib::SSL_CTX_get_cert_store(_context->native_handle());
    for (const Ref<Crypto::Certificate>& head : list) {
        for (const Crypto::Certificate* c = head.GetPtr(); c != nullptr;
             c = c->GetNext()) {
            X509Ptr x = ParseCertificate(c);
            if (SslLib::X509_STORE_add_cert(store, x.get()) < 1) ThrowLibraryError();
        }
    }
}

void SSLContextImpl::SetVerifyLocations(const std::string& caFile,
                                        const std::string& caPath) {
    SSL_CTX* ctx = _context->native_handle();
    if (!caFile.empty()) {
        SslLib::ERR_clear_error();
        if (SslLib::SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
            ThrowLibraryError();
        }
    }
    if (!caPath.empty()) {
        SslLib::ERR_clear_error();
        if (SslLib::SSL_CTX_load_verify_locations(ctx, nullptr, caPath.c_str()) != 1) {
            ThrowLibraryError();
        }
    }
}

void SSLContextImpl::EnableCrlCheck() {
    SslLib::X509_STORE_set_flags(
        SslLib::SSL_CTX_get_cert_store(_context->native_handle()),
        X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
}

void SSLContextImpl::CreateSSLStream(System::Stream* stream, Ref<SSLStream>& out) {
    out = new SSLStreamAsio(_context, stream, _requestClientCertificate);
}

void SSLContextImpl::CreateServerSocket(System::ServerSocket* plain,
                                        Ref<System::ServerSocket>& out) {
    out = new SSLServerSocketImpl(plain, this);
}

void SSLContextImpl::UpdateServerSocket(System::ServerSocket* socket) {
    if (socket == nullptr) throw InvalidArgumentException();
    CheckedCast<SSLServerSocketImpl>(socket)->SetContext(this);
}

void CreateSSLContext(Crypto::KeyStore* keyStore, bool requestClientCertificate,
                      Ref<SSLContext>& out) {
    Ref<Service::Config> config;
    GetAppConfig(config);
    CreateSSLContext(keyStore, requestClientCertificate, config.GetPtr(), out);
}

void CreateSSLContext(Crypto::KeyStore* keyStore, bool requestClientCertificate,
                      Service::Config* config, Ref<SSLContext>& out) {
    Ref<SSLContextImpl> context = new SSLContextImpl(requestClientCertificate);
    context->Initialize(keyStore, config);
    out = context;
}

}  // namespace Quillet::Ssl
