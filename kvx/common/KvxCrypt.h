#pragma once
// The host certificate and key, RSA PKCS#1 v1.5 on them (one block, bytes
// reversed on the wire), and the host certificate's cached thumbprints.

#include <openssl/types.h>

#include <string>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Logger;
}

QUILLET_DECLARE_EXCEPTION(KvxCryptException, Quillet::Exception, "Crypt error");

class KvxKey : public Quillet::ObjectImpl {
  public:
    // Public-key encryption of at most size - 11 bytes ("data buffer too
    // large" otherwise); the block comes out in reversed byte order.
    void Encrypt(const std::vector<unsigned char>& in, std::vector<unsigned char>& out);
    // The input must be one block of the key's size.
    void Decrypt(const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                 int padding, bool reverse);
    bool HasKey() const { return _key != nullptr; }
    // Bytes of one RSA block; 0 without a key.
    size_t GetSize() const;

  protected:
    KvxKey() = default;
    ~KvxKey() override;
    // The raw primitives: output length, or a negative value on failure.
    virtual int DoDecrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                          size_t outSize, int padding) = 0;
    virtual int DoEncrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                          size_t outSize, int padding) = 0;

    EVP_PKEY* _key = nullptr;
};

class KvxPublicKey : public KvxKey {
  protected:
    int DoDecrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                  size_t outSize, int padding) override;
    int DoEncrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                  size_t outSize, int padding) override;
};

class KvxCert : public KvxPublicKey {
  public:
    // An unreadable file leaves neither certificate nor key (logged at info).
    explicit KvxCert(const std::string& path);
    // Upper-case hex pairs joined by ':'; empty without a certificate.
    std::string GetSslThumbprintByName(const char* digestName);
    X509* GetX509() const { return _cert; }

  private:
    ~KvxCert() override;
    X509* _cert = nullptr;
};

class KvxPrivateKey : public KvxKey {
  public:
    // Throws KvxCryptException "KvxPrivateKey init failed". Keys with a pass
    // phrase are refused rather than prompted for.
    explicit KvxPrivateKey(const std::string& path);

  protected:
    int DoDecrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                  size_t outSize, int padding) override;
    int DoEncrypt(const unsigned char* in, size_t inLength, unsigned char* out,
                  size_t outSize, int padding) override;
};

class KvxEncrypter : public virtual Quillet::Object {
  public:
    virtual void Encrypt(const std::string& plain, std::string& result) = 0;

  protected:
    virtual ~KvxEncrypter() = default;
};

class KvxDecrypter : public virtual Quillet::Object {
  public:
    virtual void Decrypt(const std::string& cipher, std::vector<unsigned char>& result,
                         bool base64) = 0;

  protected:
    virtual ~KvxDecrypter() = default;
};

class KvxEncrypterAsym : public KvxEncrypter, public Quillet::ObjectImpl {
  public:
    explicit KvxEncrypterAsym(const std::string& certPath);
    // Base64 of the reversed block.
    void Encrypt(const std::string& plain, std::string& result) override;
    KvxCert* GetCert() const { return _cert.GetPtr(); }

  private:
    Quillet::Ref<KvxCert> _cert;
};

class KvxDecrypterAsym : public KvxDecrypter, public Quillet::ObjectImpl {
  public:
    explicit KvxDecrypterAsym(const std::string& keyPath);
    void Decrypt(const std::string& cipher, std::vector<unsigned char>& result,
                 bool base64) override;

  private:
    Quillet::Ref<KvxPrivateKey> _key;
};

// Logs every queued TLS library error as "[tag] ERR text" and empties the queue.
void KvxCrypt_LogTlsErrors(Quillet::Service::Logger* logger, const char* tag);

// The host certificate files: prefix "kvxd.cert.prefix.ssl" (default "ozo")
// plus ".key" or ".crt", in the override directory when set, else in the
// configuration directory's "ssl/".
std::string KvxdCert_GetFileName(bool key);
void KvxdCert_SetCertDirectory(const std::string& directory);

namespace KvxdCert {
// Loads the host key and certificate and caches the certificate's
// thumbprints; false (logged) when either fails.
bool Initialize();
}  // namespace KvxdCert

bool KvxdCert_GetThumbprint(std::string& result, const char* digestName = "sha1");
