/*
 * Encrypts and decrypts single RSA blocks with the host's certificate and key, and caches the
 * certificate's thumbprints. KvxKey checks sizes, handles the byte reversal and turns failures
 * into KvxCryptException, while the virtual DoEncrypt and DoDecrypt choose the operation that
 * RunPrimitive performs for a public or a private key. KvxdCert::Initialize loads both files into
 * state shared under one mutex, and KvxdCert_GetThumbprint answers from it. A certificate
 * directory override has to be set before Initialize, because the file names are worked out there.
 */
#include "kvx/common/KvxCrypt.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxConstants.h"
#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"

using Quillet::Service::Logger;
namespace Level = Quillet::Service::Level;

namespace {

// Also empties the TLS error queue, so these errors do not turn up under a later, unrelated
// failure.
void LogOpensslError(const char* tag, const char* text) {
    QUILLET_LOG(KvxLog::Crypt(), Level::Error, "[%1] openssl error: %2", tag, text);
    KvxCrypt_LogTlsErrors(KvxLog::Crypt(), tag);
}

// Refuses encrypted keys instead of prompting on a terminal.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

// Two matching pairs: what Encrypt makes with the public key, Decrypt opens with the private one;
// what Sign makes with the private key, Recover opens with the public one.
enum class Op { Encrypt, Decrypt, Sign, Recover };

// Returns the number of bytes written, or -1 for a null key or a failed step. The order is fixed,
// as the library accepts a padding only on a context already set up for an operation. A failed
// step skips the rest but still reaches the free at the end.
int RunPrimitive(EVP_PKEY* key, Op op, const unsigned char* in, size_t inLength,
                 unsigned char* out, size_t outSize, int padding) {
    if (!key) return -1;
    EVP_PKEY_CTX* ctx = SslLib::EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx) return -1;
    size_t length = outSize;
    int rc = -1;
    switch (op) {
        case Op::Encrypt:
            rc = SslLib::EVP_PKEY_encrypt_init(ctx);
            break;
        case Op::Decrypt:
            rc = SslLib::EVP_PKEY_decrypt_init(ctx);
            break;
        case Op::Sign:
            rc = SslLib::EVP_PKEY_sign_init(ctx);
            break;
        case Op::Recover:
            rc = SslLib::EVP_PKEY_verify_recover_init(ctx);
            break;
    }
    if (rc > 0) rc = SslLib::EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    if (rc > 0) {
        switch (op) {
            case Op::Encrypt:
                rc = SslLib::EVP_PKEY_encrypt(ctx, out, &length, in, inLength);
                break;
            case Op::Decrypt:
                rc = SslLib::EVP_PKEY_decrypt(ctx, out, &length, in, inLength);
                break;
            case Op::Sign:
                rc = SslLib::EVP_PKEY_sign(ctx, out, &length, in, inLength);
                break;
            case Op::Recover:
                rc = SslLib::EVP_PKEY_verify_recover(ctx, out, &length, in, inLength);
                break;
        }
    }
    SslLib::EVP_PKEY_CTX_free(ctx);
    return rc > 0 ? static_cast<int>(length) : -1;
}

// lock guards the other members. thumbprints is keyed by the digest name as the caller spelled it,
// so "sha1" and "SHA1" are separate entries.
struct CertState {
    std::mutex lock;
    Quillet::Ref<KvxEncrypterAsym> encrypter;
    Quillet::Ref<KvxDecrypterAsym> decrypter;
    std::map<std::string, std::string> thumbprints;
    std::string directoryOverride;
};

CertState& State() {
    static CertState* state = new CertState;  // used until the process ends
    return *state;
}

const char* const kEncryptTag =
    "void KvxKey::Encrypt(const std::vector<unsigned char>&, std::vector<unsigned "
    "char>&)";
const char* const kDecryptTag =
    "void KvxKey::Decrypt(const std::vector<unsigned char>&, std::vector<unsigned "
    "char>&, int, "
    "bool)";

}  // namespace

void KvxCrypt_LogTlsErrors(Logger* logger, const char* tag) {
    for (unsigned long code = SslLib::ERR_get_error(); code != 0;
         code = SslLib::ERR_get_error()) {
        char text[256];
        SslLib::ERR_error_string_n(code, text, sizeof text);
        QUILLET_LOG(logger, Level::Error, "[%1] ERR %2", tag, text);
    }
}

KvxKey::~KvxKey() {
    if (_key) SslLib::EVP_PKEY_free(_key);
}

size_t KvxKey::GetSize() const {
    if (!_key) return 0;
    int size = SslLib::EVP_PKEY_get_size(_key);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

void KvxKey::Encrypt(const std::vector<unsigned char>& in,
                     std::vector<unsigned char>& out) {
    size_t k = GetSize();
    if (k == 0 || SslLib::EVP_PKEY_get_base_id(_key) != EVP_PKEY_RSA) {
        LogOpensslError(kEncryptTag, "no RSA key");
        throw KvxCryptException("no RSA key");
    }
    // PKCS#1 v1.5 padding takes at least 11 bytes: a 2048-bit key has k = 256, so 245 bytes pass
    // and 246 do not. Adding to the size, rather than subtracting from k, cannot wrap below zero
    // for a tiny key.
    if (in.size() + 11 > k) throw KvxCryptException("data buffer too large");
    std::vector<unsigned char> block(k);
    int n =
        DoEncrypt(in.data(), in.size(), block.data(), block.size(), RSA_PKCS1_PADDING);
    if (n != static_cast<int>(k)) {
        // A failed or short block is never handed out.
        LogOpensslError(kEncryptTag, "error in doEncrypt()");
        throw KvxCryptException("applying key to data failed");
    }
    out.assign(block.rbegin(), block.rend());
}

void KvxKey::Decrypt(const std::vector<unsigned char>& in,
                     std::vector<unsigned char>& out, int padding, bool reverse) {
    size_t k = GetSize();
    if (k == 0 || in.size() != k) {
        LogOpensslError(kDecryptTag, "error in CyperTextSize()");
        throw KvxCryptException(
            "key and ciphertext size mismatch (likely the wrong key)");
    }
    // Works on a copy because reversing must not alter the caller's input. out is assigned last,
    // so it stays as it was when this throws.
    std::vector<unsigned char> input(in);
    if (reverse) std::reverse(input.begin(), input.end());
    std::vector<unsigned char> buffer(k);
    int n = DoDecrypt(input.data(), input.size(), buffer.data(), buffer.size(), padding);
    if (n <= 0) {
        LogOpensslError(kDecryptTag, "error in doDecrypt()");
        throw KvxCryptException(
            "applying key to encrypted data failed (likely the wrong key)");
    }
    // Cuts the block down to the plain text: with k = 256 and a 32-byte secret, n is 32 and the
    // rest of the buffer is dropped.
    out.assign(buffer.begin(), buffer.begin() + n);
}

int KvxPublicKey::DoDecrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                            size_t outSize, int padding) {
    return RunPrimitive(_key, Op::Recover, in, inLength, out, outSize, padding);
}

int KvxPublicKey::DoEncrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                            size_t outSize, int padding) {
    return RunPrimitive(_key, Op::Encrypt, in, inLength, out, outSize, padding);
}

int KvxPrivateKey::DoDecrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                             size_t outSize, int padding) {
    return RunPrimitive(_key, Op::Decrypt, in, inLength, out, outSize, padding);
}

// Encrypting with a private key is a signature operation. No digest is set on the context, so the
// input is padded and signed as it stands.
int KvxPrivateKey::DoEncrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                             size_t outSize, int padding) {
    return RunPrimitive(_key, Op::Sign, in, inLength, out, outSize, padding);
}

// Does not throw when the file cannot be read: callers notice through HasKey, an empty thumbprint,
// or the "no RSA key" exception from Encrypt.
KvxCert::KvxCert(const std::string& path) {
    BIO* bio = SslLib::BIO_new_file(path.c_str(), "r");
    if (bio) {
        _cert = SslLib::PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
        SslLib::BIO_free(bio);
    }
    if (!_cert) {
        QUILLET_LOG(KvxLog::Crypt(), Level::Info, "Failed to read X509 cert; err: %1",
                    static_cast<int64_t>(SslLib::ERR_get_error()));
        SslLib::ERR_clear_error();
        return;
    }
    // X509_get_pubkey gives a reference of its own, so ~KvxKey frees the key and ~KvxCert the
    // certificate, independently.
    _key = SslLib::X509_get_pubkey(_cert);
}

KvxCert::~KvxCert() {
    if (_cert) SslLib::X509_free(_cert);
}

std::string KvxCert::GetSslThumbprintByName(const char* digestName) {
    if (!_cert) return std::string();
    // Room for a 64-byte digest: 128 hex digits, 63 colons and the terminator make 192.
    char buffer[192];
    if (!SSL_GetCertificateThumbprint(_cert, digestName, buffer, sizeof buffer)) {
        const char* tag = "std::string KvxCert::GetSslThumbprintByName(const char*)";
        LogOpensslError(tag, "Failed to get certificate digest\n");
        throw KvxCryptException("Failed to get certificate thumbprint");
    }
    return buffer;
}

KvxPrivateKey::KvxPrivateKey(const std::string& path) {
    const char* tag = "KvxPrivateKey::KvxPrivateKey(const string&)";
    BIO* bio = SslLib::BIO_new_file(path.c_str(), "r");
    if (bio) _key = SslLib::PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
    // A null key covers both a file that did not open and one that did not parse, which is why bio
    // may be null here.
    if (!_key) {
        LogOpensslError(tag, "error in bio read for private key");
        if (bio) SslLib::BIO_free(bio);
        throw KvxCryptException("KvxPrivateKey init failed");
    }
    SslLib::BIO_free(bio);
}

KvxEncrypterAsym::KvxEncrypterAsym(const std::string& certPath)
    : _cert(new KvxCert(certPath)) {}

void KvxEncrypterAsym::Encrypt(const std::string& plain, std::string& result) {
    std::vector<unsigned char> in(plain.begin(), plain.end()), out;
    _cert->Encrypt(in, out);
    result = Quillet::Base64Encode(std::vector<uint8_t>(out.begin(), out.end()));
}

KvxDecrypterAsym::KvxDecrypterAsym(const std::string& keyPath)
    : _key(new KvxPrivateKey(keyPath)) {}

void KvxDecrypterAsym::Decrypt(const std::string& cipher,
                               std::vector<unsigned char>& result, bool base64) {
    std::vector<uint8_t> bytes;
    if (base64) {
        try {
            Quillet::Base64Decode(cipher, bytes);
        } catch (const Quillet::Base64FormatException& e) {
            throw KvxCryptException(std::string("cipher text is not base64: ") +
                                    e.GetMessage());
        }
    } else {
        bytes.assign(cipher.begin(), cipher.end());
    }
    std::vector<unsigned char> in(bytes.begin(), bytes.end());
    _key->Decrypt(in, result, RSA_PKCS1_PADDING, true);
    if (result.empty())
        throw KvxCryptException(
            "applying private key to encrypted data failed (likely the wrong key)");
}

// Affects file names built from now on; a key and certificate already loaded stay until the next
// Initialize.
void KvxdCert_SetCertDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().directoryOverride = directory;
}

// Takes the state lock itself, so it must not be called with that lock held: std::mutex is not
// recursive. With no override and default settings the key is "/etc/tolvex/ssl/ozo.key"; with the
// override "/tmp/c" it is "/tmp/c/ozo.key".
std::string KvxdCert_GetFileName(bool key) {
    std::string name;
    KvxConfig::GetString(name, "ozo", "kvxd.cert.prefix.ssl");
    name += key ? ".key" : ".crt";
    std::string directory;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        directory = State().directoryOverride;
    }
    if (!directory.empty()) return directory + "/" + name;
    return KvxConst::GetConfigDir() + "ssl/" + name;
}

namespace KvxdCert {

bool Initialize() {
    // The file names read settings; build them before taking the lock.
    std::string keyPath = KvxdCert_GetFileName(true);
    std::string certPath = KvxdCert_GetFileName(false);
    CertState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    try {
        // Each object is built before it replaces the old one, so a key that fails to load leaves
        // the former decrypter and encrypter in use.
        state.decrypter = new KvxDecrypterAsym(keyPath);
        state.encrypter = new KvxEncrypterAsym(certPath);
        for (const char* digest : {"sha1"}) {
            std::string thumbprint =
                state.encrypter->GetCert()->GetSslThumbprintByName(digest);
            // Empty text means there is no certificate; caching it would make
            // KvxdCert_GetThumbprint report success with nothing in it.
            if (!thumbprint.empty()) state.thumbprints[digest] = thumbprint;
        }
        return true;
    } catch (const KvxCryptException& e) {
        QUILLET_LOG(KvxLog::Certificate(), Level::Error,
                    "[KvxdCert] Failed to get certificate digest: %1", e.GetMessage());
    } catch (const std::runtime_error& e) {
        QUILLET_LOG(KvxLog::Certificate(), Level::Error,
                    "[KvxdCert] Failed to read certificate: %1", e.what());
    }
    return false;
}

}  // namespace KvxdCert

// Answers from the cache, or works the thumbprint out under the lock and keeps it: the first
// "sha256" request computes it, the next one finds it. Before Initialize, without a certificate or
// for a digest that fails, it returns false with result empty.
bool KvxdCert_GetThumbprint(std::string& result, const char* digestName) {
    CertState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.thumbprints.find(digestName);
    if (found != state.thumbprints.end()) {
        result = found->second;
        return true;
    }
    result.clear();
    try {
        if (!state.encrypter) return false;
        std::string thumbprint =
            state.encrypter->GetCert()->GetSslThumbprintByName(digestName);
        if (thumbprint.empty()) return false;
        state.thumbprints[digestName] = thumbprint;
        result = thumbprint;
        return true;
    } catch (const KvxCryptException& e) {
        QUILLET_LOG(KvxLog::Certificate(), Level::Error,
                    "[KvxdCert] Failed to get certificate digest: %1", e.GetMessage());
    }
    return false;
}
