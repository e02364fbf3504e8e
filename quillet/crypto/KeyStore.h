#pragma once
// The process's private key, certificate chain and trusted certificates in
// one immutable bundle, which the TLS contexts are made from.

#include <vector>

#include "quillet/crypto/Certificate.h"

namespace Quillet::Crypto {

using CertificateList = std::vector<Ref<Certificate>>;

class KeyStore : public virtual Object {
  public:
    virtual PrivateKey* GetPrivateKey() const = 0;
    virtual Certificate* GetCertificate() const = 0;
    virtual void GetTrustedCertificates(CertificateList& out) const = 0;

  protected:
    ~KeyStore() = default;
};

// Key and certificate come together or not at all (InvalidArgumentException);
// the store keeps deep copies of both and a copy of the list.
void CreateKeyStore(PrivateKey* key, Certificate* certificate,
                    const CertificateList& trusted, Ref<KeyStore>& out);

}  // namespace Quillet::Crypto
