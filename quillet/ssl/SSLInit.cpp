/*
 * Sets up the TLS library for the process and keeps the verification state of single connections.
 * InitSSL reads the settings, loads the library and reserves gVerifyIndex, the slot under which an
 * SSL object carries its SSLVerifyParams. SetVerifyParams fills such a record and attaches it;
 * during the handshake VerifyCallback finds it again, lets the helper judge the certificate and
 * stores the outcome. TakePeerBindingInfo or TakeVerifyException then detaches the record, so
 * whichever runs first leaves nothing for the other.
 */
#include "quillet/ssl/SSLInit.h"

#include <cstring>
#include <new>

#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"
#include "quillet/main/config/Config.h"
#include "quillet/ssl/SSLSettings.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Quillet {

namespace Ssl {
namespace {

constexpr size_t kMaxPeerName = SSL_HOST_NAME_SIZE - 1;
constexpr size_t kMaxThumbprint = SSL_THUMBPRINT_SIZE - 1;

// The checks' record and the binding info that the first callback with a peer
// certificate creates.
struct SSLVerifyParams {
    SSLVerifyParam param;
    Ref<SSLBindingInfoImpl> info;
};

bool gInitialized = false;
int64_t gHandshakeTimeoutUs = 20000000;
int gVerifyIndex = -1;
std::string gCaFile;
std::string gCaPath;
bool gCrlCheck = false;

// The library calls this when an SSL object is freed, so a record that no Take call collected is
// still released. After Detach the slot holds null, and deleting null does nothing.
void FreeRecord(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<SSLVerifyParams*>(pointer);
}

int PassPreverify(int preverify, X509_STORE_CTX*) {
    return preverify;
}

// Hands ownership of the record to the caller. Clearing the slot keeps FreeRecord from deleting it
// again, and switching verification off keeps VerifyCallback from running without a record, which
// it answers with a refusal.
SSLVerifyParams* Detach(SSL* ssl) {
    if (gVerifyIndex < 0) return nullptr;
    auto* record =
        static_cast<SSLVerifyParams*>(SslLib::SSL_get_ex_data(ssl, gVerifyIndex));
    SslLib::SSL_set_ex_data(ssl, gVerifyIndex, nullptr);
    SslLib::SSL_set_verify(ssl, SSL_VERIFY_NONE, PassPreverify);
    return record;
}

X509* Leaf(X509_STORE_CTX* storeContext) {
    // The get0 call only lends the chain, so neither it nor the leaf is freed here. Entry 0 is the
    // peer's own certificate.
    STACK_OF(X509)* chain = SslLib::X509_STORE_CTX_get0_chain(storeContext);
    auto* stack = reinterpret_cast<const OPENSSL_STACK*>(chain);
    if (chain == nullptr || SslLib::OPENSSL_sk_num(stack) < 1) return nullptr;
    return static_cast<X509*>(SslLib::OPENSSL_sk_value(stack, 0));
}

// The library can call the verify callback several times in one handshake. The certificate is
// copied only once, while the verdict is refreshed by each call, so the info ends up with the last
// one. Returning 0 makes VerifyCallback refuse the peer.
int RecordPeerCertificate(X509_STORE_CTX* storeContext, SSLVerifyParams* record) {
    SSLVerifyParam& p = record->param;
    // SetVerifyParams zeroes the param, so an empty text means that no peer thumbprint has been
    // stored yet.
    if (p.peerThumbprint[0] == '\0') return 1;
    if (!record->info) {
        X509* leaf = Leaf(storeContext);
        if (leaf == nullptr) return 0;
        char subject[512] = {};
        SslLib::X509_NAME_oneline(SslLib::X509_get_subject_name(leaf), subject,
                                  sizeof subject);
        // Without a buffer i2d_X509 only reports the encoded size. The second call writes the
        // bytes and moves its pointer past them, hence the separate variable out.
        int length = SslLib::i2d_X509(leaf, nullptr);
        if (length < 0) {
            Service::Log(Service::GetDefaultLogger(), Service::Level::Error,
                         "Invalid peer certificate: %1\n",
                         static_cast<unsigned long>(SslLib::ERR_get_error()));
            return 0;
        }
        std::string der(static_cast<size_t>(length), '\0');
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        SslLib::i2d_X509(leaf, &out);
        Ref<Crypto::Certificate> certificate;
        Crypto::CreateCertificate(reinterpret_cast<const uint8_t*>(der.data()),
                                  static_cast<uint32_t>(der.size()), certificate);
        std::string thumbprint(p.peerThumbprint,
                               strnlen(p.peerThumbprint, SSL_THUMBPRINT_SIZE));
        record->info = new SSLBindingInfoImpl(subject, certificate.GetPtr(), thumbprint);
    }
    record->info->Update(
        p.trustedChain, p.result == SSL_VERIFY_RESULT_VERIFIED,
        std::string(p.problemText, strnlen(p.problemText, SSL_PROBLEM_TEXT_SIZE)));
    return 1;
}

std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

void SetCAFileAndPath(const std::string& caFile, const std::string& caPath) {
    gCaFile = caFile;
    gCaPath = caPath;
}

std::string GetCAFile() {
    return gCaFile;
}
std::string GetCAPath() {
    return gCaPath;
}
bool IsCrlCheckEnabled() {
    return gCrlCheck;
}
int64_t GetHandshakeTimeoutUs() {
    return gHandshakeTimeoutUs;
}

void ClearErrors() {
    if (!gInitialized && !SSL_IsInitialized()) return;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty.
    while (SslLib::ERR_get_error() != 0) {
    }
}

void SetVerifyParams(SSL* ssl, const std::string& peerName, const std::string& thumbprint,
                     int32_t mode) {
    // Both limits leave room for the terminating zero: 511 characters fill a 512-byte hostName up
    // to its last byte, which memset has cleared. The checks stand before the allocation, so a
    // throw leaks nothing and leaves a record already attached in place.
    if (peerName.size() > kMaxPeerName) {
        throw InvalidArgumentException(
            FormatString("Host name too long (max %1) for SSL connection: '%2'",
                         static_cast<int32_t>(kMaxPeerName), peerName));
    }
    if (thumbprint.size() > kMaxThumbprint) {
        throw InvalidArgumentException(
            FormatString("Thumbprint too long (max %1) for SSL connection: '%2'",
                         static_cast<int32_t>(kMaxThumbprint), thumbprint));
    }
    if (gVerifyIndex < 0) throw InvalidStateException("SSL is not initialized");
    auto* record = new SSLVerifyParams();
    memset(&record->param, 0, sizeof record->param);
    record->param.mode = static_cast<uint32_t>(mode);
    memcpy(record->param.hostName, peerName.data(), peerName.size());
    memcpy(record->param.thumbprint, thumbprint.data(), thumbprint.size());
    // A record left from an earlier handshake goes first.
    delete Detach(ssl);
    // Detach has just switched verification off, so it can be turned on only after that call. Once
    // stored in the slot, the record belongs to the SSL object.
    SslLib::SSL_set_verify(ssl, SSL_VERIFY_PEER, VerifyCallback);
    SslLib::SSL_set_ex_data(ssl, gVerifyIndex, record);
}

int VerifyCallback(int preverify, X509_STORE_CTX* storeContext) {
    auto* ssl = static_cast<SSL*>(SslLib::X509_STORE_CTX_get_ex_data(
        storeContext, SslLib::SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr || gVerifyIndex < 0) return 0;
    auto* record =
        static_cast<SSLVerifyParams*>(SslLib::SSL_get_ex_data(ssl, gVerifyIndex));
    if (record == nullptr) return 0;
    bool ok = SSL_VerifyCbHelper(storeContext, &record->param);
    // Runs after a bad verdict too, because the refusal exception takes the peer's certificate
    // from info.
    int recorded = RecordPeerCertificate(storeContext, record);
    return ok && recorded ? 1 : 0;
}

void TakePeerBindingInfo(SSL* ssl, Ref<SSLBindingInfoImpl>& out) {
    SSLVerifyParams* record = Detach(ssl);
    // The reference is copied before the record is deleted, so the info outlives it.
    out = record != nullptr ? record->info : Ref<SSLBindingInfoImpl>();
    delete record;
}

void TakeVerifyException(SSL* ssl, std::shared_ptr<Exception>& out) {
    SSLVerifyParams* record = Detach(ssl);
    out.reset();
    // Only a recorded refusal gives an exception. In other cases out stays null and the caller has
    // to report its own error; the record is freed either way.
    if (record != nullptr && record->param.result == SSL_VERIFY_RESULT_REFUSED) {
        const SSLVerifyParam& p = record->param;
        out = std::make_shared<SSLVerifyException>(
            Text(p.peerThumbprint, sizeof p.peerThumbprint),
            Text(p.thumbprint, sizeof p.thumbprint), Text(p.hostName, sizeof p.hostName),
            record->info ? record->info->GetCertificate() : nullptr, p.selfSigned,
            p.problemBits, Text(p.problemText, sizeof p.problemText));
    }
    delete record;
}

std::string SSLBindingInfoImpl::ToString() const {
    return FormatString("<SSL '%1', trusted: %2>", _subjectName, _trusted);
}

}  // namespace Ssl

void InitSSL(const std::string& libraryDirectory) {
    Ref<Service::Config> config;
    Ssl::GetAppConfig(config);
    InitSSL(libraryDirectory, config.GetPtr());
}

void InitSSL(const std::string& libraryDirectory, Service::Config* config) {
    // The flag is set only at the very end, so a call that threw on the way can be repeated.
    if (Ssl::gInitialized) return;
    Ssl::SettingsView settings(config);
    Service::Logger* log = Service::GetDefaultLogger();

    int64_t timeoutMs = 0;
    // Milliseconds become microseconds: 5000 is stored as 5000000. Without the key the default of
    // 20000000, which is 20 seconds, stays.
    if (settings.GetInt64("handshakeTimeoutMs", timeoutMs)) {
        Ssl::gHandshakeTimeoutUs = timeoutMs * 1000;
    }
    std::string directory;
    // A directory passed by the caller wins over the configured libraryPath. With neither, the
    // loader gets null.
    if (!libraryDirectory.empty()) {
        directory = libraryDirectory;
        Service::Log(log, Service::Level::Info, "Not empty libdir = %1", directory);
    } else if (settings.GetString("libraryPath", directory)) {
        Service::Log(log, Service::Level::Info, "Configured libraryPath = %1", directory);
    }
    bool fips = false;
    if (settings.GetBool("fips", fips) && fips) SSL_EnableFIPSMode();

    // Loading also registers the error strings and every cipher and digest.
    SSLLoadSharedLibraries(directory.empty() ? nullptr : directory.c_str());
    // The index is allocated by the library itself, so this has to follow the load.
    Ssl::gVerifyIndex = SslLib::CRYPTO_get_ex_new_index(
        CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, Ssl::FreeRecord);
    if (Ssl::gVerifyIndex < 0) throw Ssl::SSLException("SSL_get_ex_new_index failed");

    Ssl::gInitialized = true;
    Service::Log(log, Service::Level::Info, "Quillet::InitSSL: handshakeTimeoutUs = %1",
                 Ssl::gHandshakeTimeoutUs);
    Service::Log(log, Service::Level::Info, "Service is running in %1 mode.",
                 SSL_IsFIPSMode() ? "FIPS" : "non-FIPS");
}

}  // namespace Quillet
