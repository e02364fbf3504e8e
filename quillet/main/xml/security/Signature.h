#pragma once
// XML signatures over elements of a document tree: a signature builds its own
// Signature element (SignedInfo with one Reference per signed part,
// SignatureValue, optional KeyInfo), which the caller places in the document;
// signing digests every referenced element after its transforms and signs the
// canonical SignedInfo; verification repeats the steps and compares.
//
// The algorithms that signing and verification accept are those registered in
// the signature's context; identifiers that name anything else fail.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quillet/crypto/Certificate.h"
#include "quillet/main/xml/Node.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Xml::Security {

class SignatureContext;

class KeyInfo : public virtual Object {
  public:
    enum : int32_t { KEY_INFO_CONTENT = 0, KEY_INFO_X509 = 1 };
    virtual int32_t GetType() const = 0;
    // The KeyInfo element for X.509 data; the caller's element for content.
    virtual void GetElement(Ref<ElementNode>& out) const = 0;

  protected:
    ~KeyInfo() = default;
};

// Supplies the candidate keys for a signature's key information.
class KeySelector : public virtual Object {
  public:
    // keyInfo is null when the signature has none; keys are appended.
    virtual void GetVerificationKeys(const KeyInfo* keyInfo,
                                     std::vector<Ref<Crypto::PublicKey>>& keys) = 0;

  protected:
    ~KeySelector() = default;
};

class URIResolver {
  public:
    virtual ~URIResolver() = default;
    // result is null when the URI names nothing under the context node.
    virtual void Resolve(Node* context, const std::string& uri,
                         Ref<ElementNode>& result) = 0;
};

// "" names the context element; "#ID" the one element of the context's
// subtree with an attribute whose local name is "id", "Id" or "ID" and whose
// value is ID. Every element is looked at, whatever it is marked with: a
// second carrier of the ID throws DuplicateURIException.
class UniqueURIResolver : public URIResolver {
  public:
    void Resolve(Node* context, const std::string& uri,
                 Ref<ElementNode>& result) override;
};

class SignatureReference : public virtual Object {
  public:
    virtual ElementNode* GetElement() const = 0;
    virtual const std::string& GetURI() const = 0;
    // Throws MissingReferentException when the URI resolves to nothing.
    virtual Ref<ElementNode> GetReferent() const = 0;
    virtual const std::string& GetDigestMethod() const = 0;
    // Empty until set.
    virtual const std::string& GetCanonicalizationMethod() const = 0;
    virtual bool HasEnvelopedSignatureTransform() const = 0;
    // Leaves the whole Signature element out of the digest; placed before the
    // canonicalization transform; a second call does nothing.
    virtual void AddEnvelopedSignatureTransform() = 0;
    // Replaces the current canonicalization transform, or adds one.
    virtual void SetCanonicalizationMethod(const std::string& algorithm) = 0;
    // False also when the DigestValue text is not base64.
    virtual bool VerifyDigest() = 0;
    virtual void UpdateDigest() = 0;

  protected:
    ~SignatureReference() = default;
};

class Signature : public virtual Object {
  public:
    // Not placed in any document; the caller inserts it.
    virtual ElementNode* GetElement() const = 0;
    virtual const std::string& GetCanonicalizationMethod() const = 0;
    virtual const std::string& GetSignatureMethod() const = 0;
    // Replaces out by the references in the order they were added.
    virtual void GetReferences(std::vector<Ref<SignatureReference>>& out) const = 0;
    // True when every reference's digest holds, every required URI ("" or
    // "#ID") names an element inside a referent, and one of the selector's
    // keys verifies the signature value. SignatureVerificationException when
    // the selector has no key or a key cannot be used.
    virtual bool Verify(KeySelector* selector,
                        const std::set<std::string>& requiredURIs) = 0;
    // Digests every reference, then signs; SignatureGenerationException when
    // the key cannot sign.
    virtual void Sign(const Ref<Crypto::PrivateKey>& key) = 0;
    virtual Ref<SignatureReference> AddReference(const std::string& uri,
                                                 const std::string& digestMethod) = 0;
    // Each replaces the key information set before.
    virtual void SetX509KeyInfo(
        const std::vector<Ref<Crypto::Certificate>>& certificates) = 0;
    virtual void SetKeyInfoContent(const Ref<ElementNode>& content) = 0;

  protected:
    ~Signature() = default;
};

// Reference URIs resolve within root. The methods are checked when signing or
// verifying. An empty prefix gives unprefixed elements.
Ref<Signature> CreateSignature(const Ref<ElementNode>& root,
                               const std::string& canonicalizationMethod,
                               const std::string& signatureMethod,
                               const std::string& prefix);

}  // namespace Quillet::Xml::Security
