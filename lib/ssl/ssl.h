#pragma once
// The run-time binding of the TLS library, its process-wide settings, and the
// peer-certificate checks with their thumbprints. The library's own functions are
// reached through the checked entries of lib/ssl/sslLib.h.

#include <cstddef>
#include <cstdint>

typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

// ---- Binding -------------------------------------------------------------------

// Finds, checks, binds and initialises the libraries once per process; a second
// call returns at once. libdir may be null ("/usr/lib/tolvex"). Every failure
// stops the process.
void SSLLoadSharedLibraries(const char* libdir);
int SSL_InitDefault();
bool SSL_IsInitialized();

// FIPS mode is not offered by the library this system binds: a request made
// before loading stops the load, one made after it stops the process.
void SSL_EnableFIPSMode();
bool SSL_IsFIPSMode();

// Preferences "tls.ciphers", "tls.protocols" and "tls.curves", read once and
// kept for the life of the process.
const char* SSL_GetCipherList();
const char* SSL_GetProtocolList();
const char* SSL_GetCurvesList();
// Protocol disable bits of "tls.protocols" with the fixed hardening options; the
// value to hand to SSL_CTX_set_options.
uint64_t SSL_GetProtocolOptions();
// The disable bits of a protocol list: every protocol off, then "ssl3", "tls1.0",
// "tls1.1" and "tls1.2" (any case, separated by commas or spaces) turned on again.
// TLS 1.3 is never turned on.
uint64_t SSLProtocolDisableBits(const char* protocolList);

// Drains the library's error queue into the log: as warnings at level 3, as
// ordinary lines otherwise.
void SSLPrintErrors(int level);

// ---- Certificate checks --------------------------------------------------------

enum : uint32_t {
    SSL_VERIFY_MODE_FULL = 0,        // refuse unless trusted or pinned
    SSL_VERIFY_MODE_REPORT = 1,      // verify and report, never refuse
    SSL_VERIFY_MODE_THUMBPRINT = 2,  // accept only the pinned thumbprint
};

enum : uint32_t {
    SSL_DIGEST_SHA1 = 0,
    SSL_DIGEST_SHA224 = 1,
    SSL_DIGEST_SHA256 = 2,
    SSL_DIGEST_SHA384 = 3,
    SSL_DIGEST_SHA512 = 4,
};

enum : uint32_t {
    SSL_VERIFY_RESULT_REFUSED = 1,
    SSL_VERIFY_RESULT_REPORTED = 3,
    SSL_VERIFY_RESULT_THUMBPRINT = 4,
    SSL_VERIFY_RESULT_VERIFIED = 5,
};

// Problem classes of problemBits.
enum : uint64_t {
    SSL_PROBLEM_SELF_SIGNED = 1ULL << 0,
    SSL_PROBLEM_HOST_NAME = 1ULL << 1,
    SSL_PROBLEM_VALIDITY = 1ULL << 22,
    SSL_PROBLEM_REVOKED = 1ULL << 24,
    SSL_PROBLEM_SIGNATURE = 1ULL << 25,
    SSL_PROBLEM_INVALID = 1ULL << 26,
    SSL_PROBLEM_UNKNOWN_ISSUER = 1ULL << 27,
    SSL_PROBLEM_CRL_UNAVAILABLE = 1ULL << 28,
    SSL_PROBLEM_PATH_LENGTH = 1ULL << 29,
    SSL_PROBLEM_UNTRUSTED = 1ULL << 30,
    SSL_PROBLEM_INTERNAL = 1ULL << 35,
    SSL_PROBLEM_VERSION = 1ULL << 38,
    SSL_PROBLEM_KEY_USAGE = 1ULL << 39,
    SSL_PROBLEM_CRITICAL_EXTENSION = 1ULL << 40,
    SSL_PROBLEM_OTHER = 1ULL << 63,
};

enum : size_t {
    SSL_HOST_NAME_SIZE = 512,
    SSL_THUMBPRINT_SIZE = 192,
    SSL_PROBLEM_TEXT_SIZE = 512,
};

// One per TLS connection, zero-filled by its owner, which sets the three inputs.
struct SSLVerifyParam {
    char hostName[SSL_HOST_NAME_SIZE];     // expected host name or IP address
    char thumbprint[SSL_THUMBPRINT_SIZE];  // expected leaf thumbprint
    uint64_t reserved;
    uint32_t mode;  // SSL_VERIFY_MODE_*
    // Written by SSL_VerifyCbHelper:
    uint32_t digestKind;  // SSL_DIGEST_* of peerThumbprint
    char peerThumbprint[SSL_THUMBPRINT_SIZE];
    bool trustedChain;
    uint32_t result;  // SSL_VERIFY_RESULT_*
    bool selfSigned;
    char problemText[SSL_PROBLEM_TEXT_SIZE];
    uint64_t problemBits;
    uint32_t checkState;  // kept between the calls for one chain
};

// The verification callback's decision for one certificate of the peer's chain:
// whether the handshake may go on.
bool SSL_VerifyCbHelper(X509_STORE_CTX* storeCtx, SSLVerifyParam* param);

// "AB:CD:..." in upper case of the digest ("sha1", "sha256", ...) of the
// certificate's DER form, NUL-filled to the end of the buffer. False (and an empty
// buffer) when the digest is unknown or fails.
bool SSL_GetCertificateThumbprint(X509* cert, const char* digestName, char* buffer,
                                  size_t size);
// Thumbprint with the digest that the expected thumbprint's length implies
// (SHA-1 for an empty or unusual one); returns the SSL_DIGEST_* used.
uint32_t SSLComputeMatchingThumbprint(X509* cert, const char* expected, char* buffer,
                                      size_t size);
void SSLVerifyAddProblem(SSLVerifyParam* param, const char* text, uint64_t bits);
uint64_t SSLVerifyErrorBits(int verifyError);
// True when the certificate allows the usage (an object id number such as
// NID_server_auth), or has no extended-key-usage extension at all.
bool SSLCertHasExtendedKeyUsage(X509* cert, int usageNid);
