#pragma once
// Certificates and keys as immutable counted objects over their DER bytes.
// Every operation parses the bytes again through the TLS library binding
// (lib/ssl), so the library must have been loaded first.

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Crypto {

class Blob : public virtual Object {
  public:
    virtual const uint8_t* GetData() const = 0;
    virtual uint32_t GetSize() const = 0;

  protected:
    ~Blob() = default;
};

class PublicKey : public virtual Object {
  public:
    // The key's PKCS#1-style encoding (the library's i2d_PublicKey form).
    virtual Blob* GetBlob() const = 0;
    virtual std::string GetText() const = 0;

  protected:
    ~PublicKey() = default;
};

class Certificate : public virtual Object {
  public:
    // The following certificate of the chain it was read with; null at the end.
    virtual Certificate* GetNext() const = 0;
    virtual Blob* GetBlob() const = 0;
    virtual Blob* GetDer() const = 0;
    // Upper-case hexadecimal byte pairs joined by ':' of the SHA-1 digest.
    virtual std::string GetThumbprint() const = 0;
    // The same for a digest name ("sha256", ...); empty for an unknown name.
    virtual std::string GetThumbprint(const std::string& digestName) const = 0;
    // Validity bounds in UTC.
    virtual System::DateTime GetNotBefore() const = 0;
    virtual System::DateTime GetNotAfter() const = 0;
    virtual void GetPublicKey(Ref<PublicKey>& out) const = 0;
    virtual bool Equals(const Certificate* other) const = 0;
    // Comma-separated, most specific attribute first, UTF-8 unescaped.
    virtual std::string GetSubjectName() const = 0;
    virtual std::string GetIssuerName() const = 0;

  protected:
    ~Certificate() = default;
};

class PrivateKey : public virtual Object {
  public:
    // The key's DER bytes in the library's traditional form (PKCS#1 for RSA);
    // null for a key that was never filled.
    virtual Blob* GetBlob() const = 0;

  protected:
    ~PrivateKey() = default;
};

// Certificate files by kind: 0 PEM, 1 DER, 3 key store.
class CertificateReadWrite : public virtual Object {
  public:
    virtual void Read(const std::string& path, const std::string& passPhrase,
                      Ref<Certificate>& out) = 0;
    virtual void Write(const std::string& path, const std::string& passPhrase,
                       Certificate* certificate) = 0;

  protected:
    ~CertificateReadWrite() = default;
};

class PrivateKeyImpl;

class PrivateKeyReadWrite : public virtual Object {
  public:
    // Fills key, which must be empty.
    virtual void Read(const std::string& path, const std::string& passPhrase,
                      PrivateKeyImpl* key) = 0;
    virtual void Write(const std::string& path, const std::string& passPhrase,
                       PrivateKey* key) = 0;

  protected:
    ~PrivateKeyReadWrite() = default;
};

// A new certificate over a copy of the bytes; nothing is parsed yet.
void CreateCertificate(const uint8_t* der, uint32_t length, Ref<Certificate>& out);
// The chain of a PEM file, in the file's order.
void LoadCertificate(const std::string& path, const std::string& passPhrase,
                     Ref<Certificate>& out);
void LoadPrivateKey(const std::string& path, const std::string& passPhrase,
                    Ref<PrivateKey>& out);
void CreatePublicKey(const uint8_t* der, uint32_t length, Ref<PublicKey>& out);
// Kinds 0, 1 and 3; any other kind leaves out unchanged.
void CreateCertificateReadWrite(int32_t kind, Ref<CertificateReadWrite>& out);

// The library's text for its oldest queued error (the queue entry is taken).
std::string GetLibraryErrorText();

}  // namespace Quillet::Crypto
