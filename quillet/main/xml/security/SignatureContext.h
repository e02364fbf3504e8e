#pragma once
// What a signature's algorithm identifiers stand for: the prefix of its
// elements and the registries of canonicalizers, digests and RSA signature
// algorithms, with the digest, signing and verification operations of the TLS
// library (which must have been loaded).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillet/crypto/Certificate.h"
#include "quillet/main/xml/security/Canonicalizer.h"
#include "quillet/system/Ref.h"

namespace Quillet::Xml::Security {

// Selects the digest function; the same ids serve digests and RSA signatures.
enum : uint32_t {
    ALGORITHM_SHA1 = 0,
    ALGORITHM_SHA224 = 1,
    ALGORITHM_SHA256 = 2,
    ALGORITHM_SHA384 = 3,
    ALGORITHM_SHA512 = 4,
};

// Failures of the library raise Crypto::CryptoException; an id above 4
// raises InvalidArgumentException.
class HashAlgorithm {
  public:
    virtual ~HashAlgorithm() = default;
    // out is resized to the digest size.
    virtual void CalcHash(const void* data, size_t length,
                          std::vector<uint8_t>& out) const = 0;
};

class SignAlgorithm {
  public:
    virtual ~SignAlgorithm() = default;
    // RSASSA-PKCS1-v1_5 over the digest of the data; out is resized to the
    // signature's length.
    virtual void Sign(const void* data, size_t length,
                      std::vector<uint8_t>& out) const = 0;
};

class VerifyAlgorithm {
  public:
    virtual ~VerifyAlgorithm() = default;
    virtual bool Verify(const void* data, size_t length,
                        const std::vector<uint8_t>& signature) const = 0;
};

class HashAlgorithmImpl : public HashAlgorithm {
  public:
    explicit HashAlgorithmImpl(uint32_t algorithmId) : _algorithmId(algorithmId) {}
    void CalcHash(const void* data, size_t length,
                  std::vector<uint8_t>& out) const override;

  private:
    uint32_t _algorithmId;
};

// The key's blob holds a DER PKCS#1 RSAPrivateKey.
class SignAlgorithmImpl : public SignAlgorithm {
  public:
    SignAlgorithmImpl(uint32_t algorithmId, Crypto::PrivateKey* key)
        : _algorithmId(algorithmId), _key(key) {}
    void Sign(const void* data, size_t length, std::vector<uint8_t>& out) const override;

  private:
    uint32_t _algorithmId;
    Ref<Crypto::PrivateKey> _key;
};

// The key's blob holds a DER PKCS#1 RSAPublicKey.
class VerifyAlgorithmImpl : public VerifyAlgorithm {
  public:
    VerifyAlgorithmImpl(uint32_t algorithmId, Crypto::PublicKey* key)
        : _algorithmId(algorithmId), _key(key) {}
    bool Verify(const void* data, size_t length,
                const std::vector<uint8_t>& signature) const override;

  private:
    uint32_t _algorithmId;
    Ref<Crypto::PublicKey> _key;
};

// Filled once by its constructor and only read afterwards; identifiers are
// compared as exact byte strings. These registries are all that signing and
// verification accept, whatever a document names.
class SignatureContext {
  public:
    SignatureContext();

    // The creator of a signature sets the prefix through this reference.
    std::string& GetPrefix() { return _prefix; }
    const std::string& GetPrefix() const { return _prefix; }

    // The registered canonicalizer, shared by every caller.
    std::shared_ptr<CanonicalizerInt> GetCanonicalizer(
        const std::string& identifier) const;
    // An exclusive canonicalizer for a non-empty, whitespace-separated
    // InclusiveNamespaces prefix list.
    std::shared_ptr<CanonicalizerInt> CreateCanonicalizer(
        const std::string& identifier, const std::string& prefixList) const;
    std::shared_ptr<HashAlgorithm> CreateHashAlgorithm(
        const std::string& identifier) const;
    std::shared_ptr<SignAlgorithm> CreateSignAlgorithm(
        const std::string& identifier, const Ref<Crypto::PrivateKey>& key) const;
    std::shared_ptr<VerifyAlgorithm> CreateVerifyAlgorithm(
        const std::string& identifier, const Ref<Crypto::PublicKey>& key) const;

  private:
    std::string _prefix;
    std::map<std::string, std::shared_ptr<CanonicalizerInt>> _canonicalizers;
    std::map<std::string, uint32_t> _digestAlgorithms;
    std::map<std::string, uint32_t> _signatureAlgorithms;
};

}  // namespace Quillet::Xml::Security
