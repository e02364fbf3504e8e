#pragma once
// Checked entry points of the TLS and crypto libraries. Nothing in the system
// links those libraries at build time: SSLLoadSharedLibraries (lib/ssl/ssl.h)
// opens them and fills every entry below once per process. Each entry is called
// exactly like the library function of the same name, qualified:
//
//     SSL* ssl = SslLib::SSL_new(ctx);
//
// The library's own convenience macros work the same way when qualified, because
// they expand to calls of the bound names: SslLib::SSL_CTX_set_mode(ctx, m)
// becomes SslLib::SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, m, NULL). Calling an entry
// before loading stops the process with a message naming the function.
//
// Only names that the system calls are bound; a new caller adds its name to one
// of the two lists below (the library it lives in decides which).

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>

// clang-format off
#define QEL_SSL_CRYPTO_ENTRIES(X) \
    X(ASN1_INTEGER_get) \
    X(ASN1_OBJECT_free) \
    X(ASN1_TIME_print) \
    X(BIO_ctrl) \
    X(BIO_ctrl_pending) \
    X(BIO_free) \
    X(BIO_new) \
    X(BIO_new_bio_pair) \
    X(BIO_new_file) \
    X(BIO_read) \
    X(BIO_s_file) \
    X(BIO_s_mem) \
    X(BIO_write) \
    X(CRYPTO_get_ex_new_index) \
    X(d2i_PrivateKey) \
    X(d2i_PublicKey) \
    X(d2i_X509) \
    X(ERR_clear_error) \
    X(ERR_error_string) \
    X(ERR_error_string_n) \
    X(ERR_get_error) \
    X(ERR_reason_error_string) \
    X(EVP_DigestFinal_ex) \
    X(EVP_DigestInit) \
    X(EVP_DigestUpdate) \
    X(EVP_get_digestbyname) \
    X(EVP_MD_CTX_free) \
    X(EVP_MD_CTX_new) \
    X(EVP_MD_get_size) \
    X(EVP_PKEY_CTX_free) \
    X(EVP_PKEY_CTX_new) \
    X(EVP_PKEY_CTX_set_rsa_padding) \
    X(EVP_PKEY_decrypt) \
    X(EVP_PKEY_decrypt_init) \
    X(EVP_PKEY_encrypt) \
    X(EVP_PKEY_encrypt_init) \
    X(EVP_PKEY_free) \
    X(EVP_PKEY_get_base_id) \
    X(EVP_PKEY_get_size) \
    X(EVP_PKEY_sign) \
    X(EVP_PKEY_sign_init) \
    X(EVP_PKEY_verify_recover) \
    X(EVP_PKEY_verify_recover_init) \
    X(EVP_sha1) \
    X(EVP_sha224) \
    X(EVP_sha256) \
    X(EVP_sha384) \
    X(EVP_sha512) \
    X(EVP_SignFinal) \
    X(EVP_VerifyFinal) \
    X(i2d_PrivateKey) \
    X(i2d_PublicKey) \
    X(i2d_X509) \
    X(i2d_X509_AUX) \
    X(OBJ_obj2nid) \
    X(OPENSSL_init_crypto) \
    X(OPENSSL_sk_new_null) \
    X(OPENSSL_sk_num) \
    X(OPENSSL_sk_pop_free) \
    X(OPENSSL_sk_value) \
    X(OpenSSL_version_num) \
    X(PEM_read_bio_PrivateKey) \
    X(PEM_read_bio_X509) \
    X(RAND_bytes) \
    X(RAND_status) \
    X(X509_check_host) \
    X(X509_check_ip_asc) \
    X(X509_cmp) \
    X(X509_digest) \
    X(X509_free) \
    X(X509_get0_notAfter) \
    X(X509_get0_notBefore) \
    X(X509_get_ext_d2i) \
    X(X509_get_issuer_name) \
    X(X509_get_pubkey) \
    X(X509_get_subject_name) \
    X(X509_get_version) \
    X(X509_LOOKUP_ctrl) \
    X(X509_LOOKUP_file) \
    X(X509_LOOKUP_hash_dir) \
    X(X509_NAME_cmp) \
    X(X509_NAME_oneline) \
    X(X509_NAME_print_ex) \
    X(X509_STORE_add_cert) \
    X(X509_STORE_add_lookup) \
    X(X509_STORE_CTX_get0_chain) \
    X(X509_STORE_CTX_get_error) \
    X(X509_STORE_CTX_get_ex_data) \
    X(X509_STORE_set_flags) \
    X(X509_verify_cert_error_string)

#define QEL_SSL_TLS_ENTRIES(X) \
    X(OPENSSL_init_ssl) \
    X(TLS_method) \
    X(SSL_accept) \
    X(SSL_connect) \
    X(SSL_ctrl) \
    X(SSL_do_handshake) \
    X(SSL_free) \
    X(SSL_get_error) \
    X(SSL_get_ex_data) \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) \
    X(SSL_get_shutdown) \
    X(SSL_get_wbio) \
    X(SSL_in_init) \
    X(SSL_load_client_CA_file) \
    X(SSL_new) \
    X(SSL_read) \
    X(SSL_renegotiate) \
    X(SSL_set_bio) \
    X(SSL_set_client_CA_list) \
    X(SSL_set_ex_data) \
    X(SSL_set_msg_callback) \
    X(SSL_set_verify) \
    X(SSL_shutdown) \
    X(SSL_version) \
    X(SSL_write) \
    X(SSL_CTX_check_private_key) \
    X(SSL_CTX_ctrl) \
    X(SSL_CTX_free) \
    X(SSL_CTX_get_cert_store) \
    X(SSL_CTX_get_ex_data) \
    X(SSL_CTX_load_verify_locations) \
    X(SSL_CTX_new) \
    X(SSL_CTX_set_cipher_list) \
    X(SSL_CTX_set_ex_data) \
    X(SSL_CTX_set_options) \
    X(SSL_CTX_set_quiet_shutdown) \
    X(SSL_CTX_use_certificate_ASN1) \
    X(SSL_CTX_use_PrivateKey)
// clang-format on

namespace SslLib {

enum class Library : uint8_t { Crypto, Tls };

// Stops the process: an entry was called while its pointer is unbound.
[[noreturn]] void Unbound(const char* name);

// The part of an entry that loading sees: name, library, bound address.
class EntryBase {
  public:
    constexpr EntryBase(const char* name, Library library)
        : name_(name), library_(library) {}
    EntryBase(const EntryBase&) = delete;
    EntryBase& operator=(const EntryBase&) = delete;

    const char* Name() const { return name_; }
    Library FromLibrary() const { return library_; }
    bool IsBound() const { return address_.load(std::memory_order_acquire) != nullptr; }
    void* Address() const { return address_.load(std::memory_order_acquire); }
    void Bind(void* address) { address_.store(address, std::memory_order_release); }

  private:
    const char* name_;
    Library library_;
    std::atomic<void*> address_{nullptr};
};

template <typename F>
class Entry;

template <typename R, typename... A>
class Entry<R (*)(A...)> : public EntryBase {
  public:
    using Function = R (*)(A...);
    using EntryBase::EntryBase;

    R operator()(A... args) const { return Get()(args...); }

    // The library's own function, for handing on as a callback.
    Function Get() const {
        void* address = Address();
        if (address == nullptr) Unbound(Name());
        return reinterpret_cast<Function>(address);
    }
};

#define QEL_SSL_DECLARE_ENTRY(name) extern Entry<decltype(&::name)> name;
QEL_SSL_CRYPTO_ENTRIES(QEL_SSL_DECLARE_ENTRY)
QEL_SSL_TLS_ENTRIES(QEL_SSL_DECLARE_ENTRY)
#undef QEL_SSL_DECLARE_ENTRY

}  // namespace SslLib
