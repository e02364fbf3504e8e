#pragma once
// Process-wide TLS state and per-connection peer verification.
//
// InitSSL runs once during start-up, before any TLS context exists; the CA
// file and directory are stored before the contexts are made. A connection's
// verification record is attached at the start of its handshake and taken
// off at its end, as the peer's binding info or as the refusal.

#include <cstdint>
#include <memory>
#include <string>

#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/ssl/SSLVerifyException.h"

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Quillet::Service {
class Config;
}

namespace Quillet {

// Reads "quillet/ssl" (handshakeTimeoutMs, libraryPath, fips) of the App's
// configuration, loads and binds the library and allocates the record index.
// A second call does nothing.
void InitSSL(const std::string& libraryDirectory);
// The same with the settings of the given configuration's "quillet/ssl"
// (null: none).
void InitSSL(const std::string& libraryDirectory, Service::Config* config);

}  // namespace Quillet

namespace Quillet::Ssl {

enum VerifyMode : int32_t {
    VerifyClient = 0,  // the peer is a server
    VerifyServer = 1,  // asking the client for a certificate; never refuses
    VerifyThumbprintOnly = 2,
};

void SetCAFileAndPath(const std::string& caFile, const std::string& caPath);
std::string GetCAFile();
std::string GetCAPath();
bool IsCrlCheckEnabled();
int64_t GetHandshakeTimeoutUs();

// Empties the calling thread's library error queue.
void ClearErrors();

// InvalidArgumentException for a name over 511 or a thumbprint over 191
// characters; nothing is attached then.
void SetVerifyParams(SSL* ssl, const std::string& peerName, const std::string& thumbprint,
                     int32_t mode);
int VerifyCallback(int preverify, X509_STORE_CTX* storeContext);
// Detach and free the record. The binding info is null without a record or
// without a peer certificate; the exception is set only when the record
// refused the peer.
void TakePeerBindingInfo(SSL* ssl, Ref<SSLBindingInfoImpl>& out);
void TakeVerifyException(SSL* ssl, std::shared_ptr<Exception>& out);

}  // namespace Quillet::Ssl
