// Peer-certificate checks of a TLS handshake and certificate thumbprints.

#include "lib/ssl/ssl.h"

#include <strings.h>

#include <cstring>

#include "lib/misc/Log.h"
#include "lib/ssl/sslLib.h"
#include "lib/string/str.h"
#include "quillet/system/Panic.h"

namespace {

// checkState flags, kept between the callbacks of one chain.
constexpr uint32_t kNoChainError = 0x1;
constexpr uint32_t kHostMatched = 0x4;
constexpr uint32_t kThumbprintMatched = 0x8;
constexpr uint32_t kVersionAcceptable = 0x10;
constexpr uint32_t kKeyUsageAcceptable = 0x20;
constexpr uint32_t kLeafChecked = 0x40;

constexpr const char* kProblemHeader = "The remote host certificate has these problems:";
constexpr const char* kProblemSeparator = "\n\n* ";

void SetFlag(uint32_t* state, uint32_t flag, bool on) {
    if (on) {
        *state |= flag;
    } else {
        *state &= ~flag;
    }
}

const OPENSSL_STACK* AsStack(const void* stack) {
    return static_cast<const OPENSSL_STACK*>(stack);
}

// The peer's own certificate: the first of the chain being verified.
X509* LeafCertificate(X509_STORE_CTX* storeCtx) {
    STACK_OF(X509)* chain = SslLib::X509_STORE_CTX_get0_chain(storeCtx);
    if (chain == nullptr || SslLib::OPENSSL_sk_num(AsStack(chain)) < 1) return nullptr;
    return static_cast<X509*>(SslLib::OPENSSL_sk_value(AsStack(chain), 0));
}

void SSLVerifyPrepare(X509* leaf, SSLVerifyParam* param) {
    param->digestKind = SSLComputeMatchingThumbprint(
        leaf, param->thumbprint, param->peerThumbprint, sizeof param->peerThumbprint);
    param->trustedChain = false;
    param->result = SSL_VERIFY_RESULT_REFUSED;
    param->selfSigned = SslLib::X509_NAME_cmp(SslLib::X509_get_subject_name(leaf),
                                              SslLib::X509_get_issuer_name(leaf)) == 0;
    memset(param->problemText, 0, sizeof param->problemText);
    param->problemBits = 0;
}

bool HostNameMatches(X509* leaf, const char* hostName) {
    char name[SSL_HOST_NAME_SIZE + 1];
    size_t len = strnlen(hostName, SSL_HOST_NAME_SIZE);
    memcpy(name, hostName, len);
    name[len] = '\0';
    return SslLib::X509_check_host(leaf, name, len, 0, nullptr) > 0 ||
           SslLib::X509_check_ip_asc(leaf, name, 0) > 0;
}

void CheckLeaf(X509* leaf, SSLVerifyParam* param) {
    uint32_t* state = &param->checkState;
    SSLVerifyPrepare(leaf, param);

    if (param->hostName[0] != '\0') {
        bool matched = HostNameMatches(leaf, param->hostName);
        if (!matched) {
            SSLVerifyAddProblem(
                param, "Host name does not match the subject name(s) in certificate.",
                SSL_PROBLEM_HOST_NAME);
        }
        SetFlag(state, kHostMatched, matched);
    } else {
        SetFlag(state, kHostMatched, false);
    }

    SetFlag(state, kThumbprintMatched,
            param->thumbprint[0] != '\0' &&
                strncasecmp(param->peerThumbprint, param->thumbprint,
                            SSL_THUMBPRINT_SIZE) == 0);

    *state |= kNoChainError;

    bool versionOk = SslLib::X509_get_version(leaf) >= X509_VERSION_3;
    if (!versionOk) {
        SSLVerifyAddProblem(param, "Certificate with insecure version less than 3",
                            SSL_PROBLEM_VERSION);
    }
    SetFlag(state, kVersionAcceptable, versionOk);

    bool usageOk = true;
    if (param->mode != SSL_VERIFY_MODE_REPORT &&
        param->mode != SSL_VERIFY_MODE_THUMBPRINT) {
        usageOk = SSLCertHasExtendedKeyUsage(leaf, NID_server_auth);
        if (!usageOk) {
            SSLVerifyAddProblem(param,
                                "Invalid certificate usage. Non server auth key usage.",
                                SSL_PROBLEM_KEY_USAGE);
        }
    }
    SetFlag(state, kKeyUsageAcceptable, usageOk);
}

}  // namespace

bool SSL_VerifyCbHelper(X509_STORE_CTX* storeCtx, SSLVerifyParam* param) {
    uint32_t* state = &param->checkState;
    if ((*state & kLeafChecked) == 0) {
        X509* leaf = LeafCertificate(storeCtx);
        // Without the peer's certificate there is nothing that could be accepted.
        if (leaf == nullptr) {
            param->result = SSL_VERIFY_RESULT_REFUSED;
            return false;
        }
        *state |= kLeafChecked;
        CheckLeaf(leaf, param);
    }

    if ((*state & kNoChainError) != 0) {
        int error = SslLib::X509_STORE_CTX_get_error(storeCtx);
        if (error != X509_V_OK) {
            SSLVerifyAddProblem(param, SslLib::X509_verify_cert_error_string(error),
                                SSLVerifyErrorBits(error));
            *state &= ~kNoChainError;
        }
    }

    param->trustedChain = (*state & kNoChainError) && (*state & kVersionAcceptable) &&
                          (*state & kKeyUsageAcceptable);
    bool pinned = (*state & kThumbprintMatched) != 0;
    bool accepted = param->mode == SSL_VERIFY_MODE_THUMBPRINT
                        ? pinned
                        : pinned || (param->trustedChain && (*state & kHostMatched));
    param->result = SSL_VERIFY_RESULT_REFUSED;
    SslLib::ERR_clear_error();

    if (accepted) {
        memset(param->problemText, 0, sizeof param->problemText);
        param->problemBits = 0;
        param->result =
            pinned ? SSL_VERIFY_RESULT_THUMBPRINT : SSL_VERIFY_RESULT_VERIFIED;
        return true;
    }
    if (param->mode == SSL_VERIFY_MODE_REPORT) {
        param->result = SSL_VERIFY_RESULT_REPORTED;
        return true;
    }
    return false;
}

bool SSL_GetCertificateThumbprint(X509* cert, const char* digestName, char* buffer,
                                  size_t size) {
    if (size > 0) buffer[0] = '\0';
    const EVP_MD* md =
        digestName != nullptr ? SslLib::EVP_get_digestbyname(digestName) : nullptr;
    if (md == nullptr) {
        Log("SSL Error(%ld): EVP_get_digestbyname failed for %s\n",
            static_cast<long>(SslLib::ERR_get_error()),
            digestName != nullptr ? digestName : "(null)");
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (SslLib::X509_digest(cert, md, digest, &length) != 1 || length == 0) {
        Log("SSL Error(%ld): x509_digest failed: No more memory?\n",
            static_cast<long>(SslLib::ERR_get_error()));
        return false;
    }
    QEL_VERIFY(size >= 3 * static_cast<size_t>(length));
    char* out = buffer;
    for (unsigned int i = 0; i < length; ++i) {
        out += Str_Sprintf(out, 4, i + 1 < length ? "%02X:" : "%02X", digest[i]);
    }
    memset(out, 0, size - static_cast<size_t>(out - buffer));
    return true;
}

uint32_t SSLComputeMatchingThumbprint(X509* cert, const char* expected, char* buffer,
                                      size_t size) {
    size_t length = expected != nullptr ? strnlen(expected, SSL_THUMBPRINT_SIZE) : 0;
    const char* digest = "sha1";
    uint32_t kind = SSL_DIGEST_SHA1;
    switch (length) {
        case 83:
            digest = "sha224";
            kind = SSL_DIGEST_SHA224;
            break;
        case 95:
            digest = "sha256";
            kind = SSL_DIGEST_SHA256;
            break;
        case 143:
            digest = "sha384";
            kind = SSL_DIGEST_SHA384;
            break;
        case 191:
            digest = "sha512";
            kind = SSL_DIGEST_SHA512;
            break;
        default:
            break;
    }
    QEL_VERIFY(SSL_GetCertificateThumbprint(cert, digest, buffer, size));
    return kind;
}

void SSLVerifyAddProblem(SSLVerifyParam* param, const char* text, uint64_t bits) {
    char* report = param->problemText;
    constexpr size_t kSize = sizeof param->problemText;
    auto append = [report](const char* piece, size_t maxLength) {
        size_t used = strnlen(report, kSize - 1);
        size_t n = strnlen(piece, maxLength);
        memcpy(report + used, piece, n);
        report[used + n] = '\0';
    };
    // Room counts the terminating NUL.
    auto room = [report] { return kSize - strnlen(report, kSize - 1); };

    if (report[0] == '\0') append(kProblemHeader, room() - 1);
    if (room() > 4) append(kProblemSeparator, room() - 1);
    if (room() > 1) append(text != nullptr ? text : "", room() - 1);
    param->problemBits |= bits;
}

uint64_t SSLVerifyErrorBits(int verifyError) {
    switch (verifyError) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return SSL_PROBLEM_SELF_SIGNED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
            return SSL_PROBLEM_VALIDITY;
        case X509_V_ERR_CERT_REVOKED:
            return SSL_PROBLEM_REVOKED;
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
            return SSL_PROBLEM_SIGNATURE;
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
        case X509_V_ERR_AKID_SKID_MISMATCH:
        case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
        case X509_V_ERR_INVALID_NON_CA:
        case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
            return SSL_PROBLEM_INVALID;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            return SSL_PROBLEM_UNKNOWN_ISSUER;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
            return SSL_PROBLEM_CRL_UNAVAILABLE;
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return SSL_PROBLEM_PATH_LENGTH;
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return SSL_PROBLEM_UNTRUSTED;
        case X509_V_ERR_OUT_OF_MEM:
        case X509_V_ERR_APPLICATION_VERIFICATION:
            return SSL_PROBLEM_INTERNAL;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
            return SSL_PROBLEM_CRITICAL_EXTENSION;
        default:
            return SSL_PROBLEM_OTHER;
    }
}

bool SSLCertHasExtendedKeyUsage(X509* cert, int usageNid) {
    int critical = 0;
    void* usages = SslLib::X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr);
    // Absent, every usage is allowed; present but undecodable or repeated, none is.
    if (usages == nullptr) return critical == -1;
    bool found = false;
    int count = SslLib::OPENSSL_sk_num(AsStack(usages));
    for (int i = 0; i < count && !found; ++i) {
        auto* usage =
            static_cast<const ASN1_OBJECT*>(SslLib::OPENSSL_sk_value(AsStack(usages), i));
        found = SslLib::OBJ_obj2nid(usage) == usageNid;
    }
    SslLib::OPENSSL_sk_pop_free(
        static_cast<OPENSSL_STACK*>(usages),
        reinterpret_cast<OPENSSL_sk_freefunc>(SslLib::ASN1_OBJECT_free.Get()));
    return found;
}
