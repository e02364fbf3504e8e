#pragma once
// Implementations of the certificate, key and key store interfaces.

#include <string>

#include "quillet/crypto/Certificate.h"
#include "quillet/crypto/KeyStore.h"

typedef struct x509_st X509;

namespace Quillet::Crypto {

// A heap copy of bytes, overwritten with zeros when it is destroyed.
class BlobImpl : public Blob, public ObjectImpl {
  public:
    BlobImpl(const Blob& other);
    BlobImpl(const uint8_t* data, uint32_t size);
    // The certificate's i2d_X509_AUX form; CryptoException when it cannot be
    // encoded.
    explicit BlobImpl(X509* certificate);
    ~BlobImpl() override;

    const uint8_t* GetData() const override { return _data; }
    uint32_t GetSize() const override { return _size; }

  private:
    void Assign(const uint8_t* data, uint32_t size);

    uint8_t* _data = nullptr;
    uint32_t _size = 0;
};

class CertificateImpl : public Certificate, public ObjectImpl {
  public:
    CertificateImpl(const uint8_t* der, uint32_t length);
    explicit CertificateImpl(Blob* blob);
    // Copies the bytes and, recursively, the rest of the chain.
    explicit CertificateImpl(const Certificate& other);

    Certificate* GetNext() const override { return _next.GetPtr(); }
    Blob* GetBlob() const override { return _blob.GetPtr(); }
    Blob* GetDer() const override { return _blob.GetPtr(); }
    std::string GetThumbprint() const override;
    std::string GetThumbprint(const std::string& digestName) const override;
    System::DateTime GetNotBefore() const override;
    System::DateTime GetNotAfter() const override;
    void GetPublicKey(Ref<PublicKey>& out) const override;
    bool Equals(const Certificate* other) const override;
    std::string GetSubjectName() const override;
    std::string GetIssuerName() const override;

    // Only while the chain is being built, before it is handed out.
    void SetNext(Certificate* next) { _next = next; }

  private:
    Ref<Certificate> _next;
    Ref<Blob> _blob;
};

class PrivateKeyImpl : public PrivateKey, public ObjectImpl {
  public:
    PrivateKeyImpl() = default;
    explicit PrivateKeyImpl(const PrivateKey& other);

    Blob* GetBlob() const override { return _blob.GetPtr(); }
    // Only by the reader that fills a new key.
    void SetBlob(Blob* blob) { _blob = blob; }

  private:
    Ref<Blob> _blob;
};

class PublicKeyImpl : public PublicKey, public ObjectImpl {
  public:
    PublicKeyImpl(const uint8_t* der, uint32_t length);

    Blob* GetBlob() const override { return _blob.GetPtr(); }
    std::string GetText() const override { return _text; }

  private:
    Ref<Blob> _blob;
    std::string _text;
};

class TrustedCertificatesImpl : public ObjectImpl {
  public:
    explicit TrustedCertificatesImpl(const CertificateList& list) : _list(list) {}
    const CertificateList& GetList() const { return _list; }

  private:
    CertificateList _list;
};

class KeyStoreImpl : public KeyStore, public ObjectImpl {
  public:
    KeyStoreImpl(PrivateKey* key, Certificate* certificate,
                 const CertificateList& trusted);

    PrivateKey* GetPrivateKey() const override { return _privateKey.GetPtr(); }
    Certificate* GetCertificate() const override { return _certificate.GetPtr(); }
    void GetTrustedCertificates(CertificateList& out) const override;

  private:
    Ref<PrivateKey> _privateKey;
    Ref<Certificate> _certificate;
    Ref<TrustedCertificatesImpl> _trusted;
};

class CertificateReadWritePEMFileImpl : public CertificateReadWrite, public ObjectImpl {
  public:
    void Read(const std::string& path, const std::string& passPhrase,
              Ref<Certificate>& out) override;
    // Not offered: NotSupportedException.
    void Write(const std::string& path, const std::string& passPhrase,
               Certificate* certificate) override;
};

// Neither direction is offered for DER files: NotSupportedException.
class CertificateReadWriteDERFileImpl : public CertificateReadWrite, public ObjectImpl {
  public:
    void Read(const std::string& path, const std::string& passPhrase,
              Ref<Certificate>& out) override;
    void Write(const std::string& path, const std::string& passPhrase,
               Certificate* certificate) override;
};

// The chain record of a key store file; the pass phrase is not used.
class CertificateReadWriteKeystoreImpl : public CertificateReadWrite, public ObjectImpl {
  public:
    static constexpr const char* RecordName = "--BEGIN CERTIFICATE--";
    static constexpr size_t NameSize = 256;
    static constexpr size_t HeaderSize = NameSize + 4;

    // out is null when the file has no certificate record.
    void Read(const std::string& path, const std::string& passPhrase,
              Ref<Certificate>& out) override;
    // Keeps every other record and replaces the certificate record; a file
    // that does not exist yet is created (mode 0600).
    void Write(const std::string& path, const std::string& passPhrase,
               Certificate* certificate) override;

    // The record data of a chain, and the chain of record data.
    static std::string SerializeChain(const Certificate* certificate);
    static void ParseChain(const uint8_t* data, size_t length, Ref<Certificate>& out);
};

class PrivateKeyReadWritePEMFileImpl : public PrivateKeyReadWrite, public ObjectImpl {
  public:
    void Read(const std::string& path, const std::string& passPhrase,
              PrivateKeyImpl* key) override;
    // Not offered: NotSupportedException.
    void Write(const std::string& path, const std::string& passPhrase,
               PrivateKey* key) override;
};

}  // namespace Quillet::Crypto
