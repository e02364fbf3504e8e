/*
 * Builds a Signature element out of tree nodes, fills in its digests and signature value, and
 * checks them again. CreateSignature makes one context, which the signature shares with its
 * references and X.509 key information; it supplies the element prefix, canonicalizers, hashes and
 * signature algorithms. A digest runs from URI to referent, through a node filter into canonical
 * text, then into a hash whose base64 form is stored in DigestValue. The signature value is
 * computed over the canonical SignedInfo, which contains those DigestValue texts, so digests have
 * to be final before signing. Verification recomputes the digests first, then matches the required
 * URIs against the referents, and asks for keys last.
 */
#include "quillet/main/xml/security/Signature.h"

#include <utility>

#include "quillet/main/xml/security/Canonicalizer.h"
#include "quillet/main/xml/security/Identifiers.h"
#include "quillet/main/xml/security/SignatureContext.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Writer.h"

namespace Quillet::Xml::Security {

namespace {

namespace Level = Service::Level;

// The prefix comes from the context, but no namespace is declared here. The elements rely on the
// declaration that the SignatureImpl constructor puts on the Signature element, so a part used
// outside that element would lack it.
Ref<ElementNode> MakeElement(const SignatureContext& context, const char* name) {
    Ref<ElementNode> element;
    CreateElement(context.GetPrefix(), name, element);
    return element;
}

Ref<ElementNode> MakeAlgorithmElement(const SignatureContext& context, const char* name,
                                      const std::string& algorithm) {
    Ref<ElementNode> element = MakeElement(context, name);
    element->SetAttribute("Algorithm", algorithm);
    return element;
}

// Returns the text node as well as attaching it, so that a caller can keep it and replace the text
// later. DigestValue and SignatureValue start out empty and are filled this way.
Ref<TextNode> AppendText(ElementNode* parent, const std::string& text) {
    Ref<TextNode> node;
    CreateTextNode(node);
    node->SetText(text);
    parent->AppendTextChild(node.GetPtr());
    return node;
}

// Runs the canonicalizer into a string. The start element itself is not tested against the filter,
// only what the walk meets below it, so a filter cannot suppress the start.
std::string Canonicalize(const CanonicalizerInt& canonicalizer, ElementNode* start,
                         std::shared_ptr<NodeFilter> filter) {
    std::string canonical;
    StackStringWriter writer(canonical);
    canonicalizer.Canonicalize(FilteredNodeIterator(start, std::move(filter)), &writer);
    return canonical;
}

// Compares by local name, dropping everything up to the first colon: "wsu:Id" is reduced to "Id"
// and counts, as does a plain "ID". Only these three spellings count, so "iD" does not. The value
// must match exactly, including case.
bool CarriesId(const ElementNode* element, const std::string& id) {
    AttributeMap attributes;
    element->GetAttributes(attributes);
    for (const auto& [name, value] : attributes) {
        size_t colon = name.find(':');
        std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
        if ((local == "id" || local == "Id" || local == "ID") && value == id) return true;
    }
    return false;
}

// ---- key information -------------------------------------------------------

class X509KeyInfo : public KeyInfo, public ObjectImpl {
  public:
    // Builds the whole KeyInfo tree at once: one X509Data with an X509Certificate per certificate,
    // in the order given. The element is not attached to the Signature here; SetX509KeyInfo does
    // that.
    X509KeyInfo(std::shared_ptr<SignatureContext> context,
                const std::vector<Ref<Crypto::Certificate>>& certificates)
        : _context(std::move(context)), _certificates(certificates) {
        _element = MakeElement(*_context, "KeyInfo");
        Ref<ElementNode> data = MakeElement(*_context, "X509Data");
        _element->AppendElementChild(data.GetPtr());
        for (const Ref<Crypto::Certificate>& certificate : _certificates) {
            Crypto::Blob* der = certificate->GetDer();
            std::vector<uint8_t> bytes;
            // Without DER data the byte vector stays empty, and the certificate still gets its
            // X509Certificate element, so elements and certificates keep matching one to one.
            if (der && der->GetData())
                bytes.assign(der->GetData(), der->GetData() + der->GetSize());
            Ref<ElementNode> item = MakeElement(*_context, "X509Certificate");
            AppendText(item.GetPtr(), Base64Encode(bytes));
            data->AppendElementChild(item.GetPtr());
        }
    }
    ~X509KeyInfo() override = default;

    int32_t GetType() const override { return KEY_INFO_X509; }
    void GetElement(Ref<ElementNode>& out) const override { out = _element; }

  private:
    std::shared_ptr<SignatureContext> _context;
    Ref<ElementNode> _element;
    std::vector<Ref<Crypto::Certificate>> _certificates;
};

// Holds the caller's content, not the KeyInfo element around it. That wrapper is kept by
// SignatureImpl in _keyInfoElement.
class KeyInfoExtended : public KeyInfo, public ObjectImpl {
  public:
    explicit KeyInfoExtended(const Ref<ElementNode>& content) : _content(content) {}
    ~KeyInfoExtended() override = default;

    int32_t GetType() const override { return KEY_INFO_CONTENT; }
    void GetElement(Ref<ElementNode>& out) const override { out = _content; }

  private:
    Ref<ElementNode> _content;
};

// ---- references ------------------------------------------------------------

class SignatureReferenceImpl : public SignatureReference, public ObjectImpl {
  public:
    // Leaves DigestMethod and an empty DigestValue in the Reference, in that order. Neither the
    // URI nor the digest method is checked here: the URI is resolved when the referent is needed,
    // and the method is looked up when a digest is computed.
    SignatureReferenceImpl(std::shared_ptr<SignatureContext> context,
                           const Ref<ElementNode>& root, const std::string& uri,
                           const std::string& digestMethod)
        : _context(std::move(context)),
          _root(root),
          _uri(uri),
          _digestMethod(digestMethod) {
        _element = MakeElement(*_context, "Reference");
        _element->SetAttribute("URI", uri);
        Ref<ElementNode> method =
            MakeAlgorithmElement(*_context, "DigestMethod", digestMethod);
        _element->AppendElementChild(method.GetPtr());
        Ref<ElementNode> value = MakeElement(*_context, "DigestValue");
        _element->AppendElementChild(value.GetPtr());
        _digestValue = AppendText(value.GetPtr(), std::string());
    }
    ~SignatureReferenceImpl() override = default;

    ElementNode* GetElement() const override { return _element.GetPtr(); }
    const std::string& GetURI() const override { return _uri; }

    // Resolves afresh on each call instead of caching, so changes to the tree under the root are
    // taken into account. A DuplicateURIException from the resolver passes through to the caller.
    Ref<ElementNode> GetReferent() const override {
        UniqueURIResolver resolver;
        Ref<ElementNode> referent;
        resolver.Resolve(_root.GetPtr(), _uri, referent);
        if (!referent) throw MissingReferentException(_uri);
        return referent;
    }

    const std::string& GetDigestMethod() const override { return _digestMethod; }
    const std::string& GetCanonicalizationMethod() const override { return _c14nMethod; }
    bool HasEnvelopedSignatureTransform() const override { return _enveloped; }

    void AddEnvelopedSignatureTransform() override {
        if (_enveloped) return;
        // MakeTransform has to run before _transforms is used on the next line, because it creates
        // that element on first use.
        Ref<ElementNode> transform = MakeTransform(XMLDSIG_ENVELOPED_SIGNATURE);
        // Inserting in front of the first child keeps this transform ahead of the canonicalization
        // one even if SetCanonicalizationMethod was called earlier.
        Node* first = _transforms->GetFirstChild();
        if (first)
            _transforms->InsertBefore(transform.GetPtr(), first);
        else
            _transforms->AppendChild(transform.GetPtr());
        _enveloped = true;
    }

    // Looks for the Transform that carries the current method and rewrites its Algorithm in place.
    // Setting method A and then B therefore leaves one Transform naming B, at A's position. On the
    // first call _c14nMethod is empty, so the search is skipped and a new Transform is appended.
    void SetCanonicalizationMethod(const std::string& algorithm) override {
        ElementNode* current = nullptr;
        if (!_c14nMethod.empty() && _transforms) {
            FilteredNodeIterator child =
                FilteredNodeIterator(_transforms.GetPtr(),
                                     std::make_shared<SkipWsAndCommentsFilter>())
                    .Enter();
            for (; !child.IsEmpty() && !current; child.Advance()) {
                auto* element = dynamic_cast<ElementNode*>(child.GetNode());
                std::string value;
                if (element && element->GetAttribute("Algorithm", value) &&
                    value == _c14nMethod)
                    current = element;
            }
        }
        if (current) {
            current->SetAttribute("Algorithm", algorithm);
        } else {
            Ref<ElementNode> transform = MakeTransform(algorithm);
            _transforms->AppendChild(transform.GetPtr());
        }
        // Must come after the search above, which finds the old Transform by the previous value.
        // ComputeDigest reads this field, not the element, so the two have to change together.
        _c14nMethod = algorithm;
    }

    // The digest is computed before the stored text is decoded, so a missing or duplicated
    // referent throws even when DigestValue is malformed. A stored value of another length
    // compares unequal and gives false.
    bool VerifyDigest() override {
        std::vector<uint8_t> computed;
        ComputeDigest(computed);
        std::vector<uint8_t> stored;
        try {
            Base64Decode(_digestValue->GetText(), stored);
        } catch (const Base64FormatException&) {
            return false;
        }
        return stored == computed;
    }

    // Changes text inside SignedInfo, so a signature value computed earlier no longer matches if
    // the digest differs. Sign calls this for its references before it canonicalizes SignedInfo.
    void UpdateDigest() override {
        std::vector<uint8_t> digest;
        ComputeDigest(digest);
        _digestValue->SetText(Base64Encode(digest));
    }

  private:
    // Creates Transforms before DigestMethod on first use.
    Ref<ElementNode> MakeTransform(const std::string& algorithm) {
        if (!_transforms) {
            _transforms = MakeElement(*_context, "Transforms");
            Node* first = _element->GetFirstChild();
            if (first)
                _element->InsertBefore(_transforms.GetPtr(), first);
            else
                _element->AppendChild(_transforms.GetPtr());
        }
        // Returned unattached, because the position depends on the caller: the enveloped transform
        // goes to the front, a canonicalization transform to the end.
        return MakeAlgorithmElement(*_context, "Transform", algorithm);
    }

    // Shared by VerifyDigest and UpdateDigest, so both hash the same form of the referent.
    void ComputeDigest(std::vector<uint8_t>& out) const {
        Ref<ElementNode> referent = GetReferent();
        std::shared_ptr<NodeFilter> filter;
        // The Signature is found by climbing from Reference through SignedInfo, which works once
        // AddReference has attached the element. With the enveloped transform, that Signature is
        // left out of the walk; otherwise the digest would cover its own DigestValue and change as
        // soon as it was stored. For a root holding A and this Signature, URI "" then digests the
        // root and A.
        Node* signedInfo = _element->GetParent();
        Node* signature = signedInfo ? signedInfo->GetParent() : nullptr;
        if (_enveloped && signature)
            filter = std::make_shared<ExcludeNodeFilter>(signature);
        else
            filter = std::make_shared<AcceptAllNodesFilter>();
        std::shared_ptr<CanonicalizerInt> canonicalizer =
            _inclusivePrefixList.empty()
                ? _context->GetCanonicalizer(_c14nMethod)
                : _context->CreateCanonicalizer(_c14nMethod, _inclusivePrefixList);
        std::string canonical = Canonicalize(*canonicalizer, referent.GetPtr(), filter);
        _context->CreateHashAlgorithm(_digestMethod)
            ->CalcHash(canonical.data(), canonical.size(), out);
    }

    std::shared_ptr<SignatureContext> _context;
    Ref<ElementNode> _root;
    Ref<ElementNode> _element;
    Ref<TextNode> _digestValue;
    std::string _uri;
    std::string _digestMethod;
    std::string _c14nMethod;
    std::string _inclusivePrefixList;
    bool _enveloped = false;
    Ref<ElementNode> _transforms;
};

// ---- signature ---------------------------------------------------------------

class SignatureImpl : public Signature, public ObjectImpl {
  public:
    // Lays out SignedInfo and then an empty SignatureValue under Signature. CanonicalizationMethod
    // and SignatureMethod go into SignedInfo now, so that references appended later follow them.
    // Both identifiers are stored without being looked up.
    SignatureImpl(std::shared_ptr<SignatureContext> context, const Ref<ElementNode>& root,
                  const std::string& canonicalizationMethod,
                  const std::string& signatureMethod)
        : _context(std::move(context)),
          _root(root),
          _c14nMethod(canonicalizationMethod),
          _signatureMethod(signatureMethod) {
        Service::CreateLogger(_logger, Service::GetDefaultLogger(),
                              "Quillet::Xml::Security");
        const std::string& prefix = _context->GetPrefix();
        _signature = MakeElement(*_context, "Signature");
        // Declares the signature namespace for the elements below. A prefix "ds" gives the
        // attribute "xmlns:ds", while an empty prefix gives plain "xmlns".
        _signature->SetAttribute(
            prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix, XMLDSIG_NAMESPACE);
        _signedInfo = MakeElement(*_context, "SignedInfo");
        _signature->AppendElementChild(_signedInfo.GetPtr());
        Ref<ElementNode> c14n = MakeAlgorithmElement(*_context, "CanonicalizationMethod",
                                                     canonicalizationMethod);
        _signedInfo->AppendElementChild(c14n.GetPtr());
        Ref<ElementNode> method =
            MakeAlgorithmElement(*_context, "SignatureMethod", signatureMethod);
        _signedInfo->AppendElementChild(method.GetPtr());
        Ref<ElementNode> value = MakeElement(*_context, "SignatureValue");
        _signature->AppendElementChild(value.GetPtr());
        _signatureValue = AppendText(value.GetPtr(), std::string());
    }
    ~SignatureImpl() override = default;

    ElementNode* GetElement() const override { return _signature.GetPtr(); }
    const std::string& GetCanonicalizationMethod() const override { return _c14nMethod; }
    const std::string& GetSignatureMethod() const override { return _signatureMethod; }

    void GetReferences(std::vector<Ref<SignatureReference>>& out) const override {
        out.assign(_references.begin(), _references.end());
    }

    // The same object goes into _references, which Sign and Verify walk, and its element into
    // SignedInfo, which is what gets signed; the two must stay in step. Adding a reference after
    // signing alters SignedInfo, so Sign has to run again. A URI that resolves to nothing is not
    // noticed until the referent is needed.
    Ref<SignatureReference> AddReference(const std::string& uri,
                                         const std::string& digestMethod) override {
        Ref<SignatureReferenceImpl> reference(
            new SignatureReferenceImpl(_context, _root, uri, digestMethod));
        _references.emplace_back(reference.GetPtr());
        _signedInfo->AppendElementChild(reference->GetElement());
        return Ref<SignatureReference>(reference.GetPtr());
    }

    void SetX509KeyInfo(
        const std::vector<Ref<Crypto::Certificate>>& certificates) override {
        // Takes the previous KeyInfo out first; otherwise the Signature would end up with two of
        // them.
        DropKeyInfo();
        Ref<X509KeyInfo> keyInfo(new X509KeyInfo(_context, certificates));
        keyInfo->GetElement(_keyInfoElement);
        _signature->AppendElementChild(_keyInfoElement.GetPtr());
        _keyInfo = keyInfo.GetPtr();
    }

    void SetKeyInfoContent(const Ref<ElementNode>& content) override {
        // An existing KeyInfo element is reused and keeps its place. Removing one child is enough,
        // since it was built with a single one: X509Data from SetX509KeyInfo, or the content of an
        // earlier call here.
        if (_keyInfo && _keyInfoElement) {
            if (Node* first = _keyInfoElement->GetFirstChild())
                _keyInfoElement->RemoveChild(first);
        } else {
            _keyInfoElement = MakeElement(*_context, "KeyInfo");
            _signature->AppendElementChild(_keyInfoElement.GetPtr());
        }
        _keyInfoElement->AppendElementChild(content.GetPtr());
        _keyInfo = new KeyInfoExtended(content);
    }

    // The order matters: digests are written into SignedInfo first, then SignedInfo is
    // canonicalized and signed. If the algorithm's Sign throws, the new digests remain but
    // SignatureValue keeps its former text.
    void Sign(const Ref<Crypto::PrivateKey>& key) override {
        for (const Ref<SignatureReferenceImpl>& reference : _references)
            reference->UpdateDigest();
        std::string canonical = CanonicalSignedInfo();
        std::shared_ptr<SignAlgorithm> algorithm =
            _context->CreateSignAlgorithm(_signatureMethod, key);
        std::vector<uint8_t> value;
        // Only a CryptoException from the signing call is translated. Exceptions from creating the
        // algorithm, or from the digests above, reach the caller unchanged.
        try {
            algorithm->Sign(canonical.data(), canonical.size(), value);
        } catch (const Crypto::CryptoException& e) {
            throw SignatureGenerationException(e.GetMessage());
        }
        _signatureValue->SetText(Base64Encode(value));
    }

    // Goes through digests, required URIs, keys and signature value in that order. A failed digest
    // or an uncovered URI gives false before the selector is asked, so a missing key is reported
    // only for a signature that got that far.
    bool Verify(KeySelector* selector,
                const std::set<std::string>& requiredURIs) override {
        // A working copy from which URIs are struck off once a referent with a valid digest
        // contains them. What remains at the end was not covered.
        std::set<std::string> missing = requiredURIs;
        UniqueURIResolver resolver;
        bool referencesValid = true;
        for (const Ref<SignatureReferenceImpl>& reference : _references) {
            bool valid = reference->VerifyDigest();
            QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                        "Verification of signature Reference URI: `%1' ; is-valid: %2",
                        reference->GetURI(), valid);
            if (!valid) {
                referencesValid = false;
                break;
            }
            Ref<ElementNode> referent = reference->GetReferent();
            for (auto it = missing.begin(); it != missing.end();) {
                Ref<ElementNode> found;
                // Searches from the referent, not the document root, so an element counts only if
                // it is the referent or lies beneath it. With "#Body" required, a reference to ""
                // covers it when Body is somewhere under the root; a reference to a sibling of
                // Body does not.
                resolver.Resolve(referent.GetPtr(), *it, found);
                // erase returns the following iterator, since the erased one is no longer valid;
                // an unmatched entry is stepped over and tried again with the next reference.
                it = found ? missing.erase(it) : std::next(it);
            }
        }
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Missing reference count: %1",
                    static_cast<uint64_t>(missing.size()));
        if (!referencesValid || !missing.empty()) return false;

        std::vector<Ref<Crypto::PublicKey>> keys;
        // The selector receives null when no key information was set. A null selector leaves the
        // list empty and so ends in the same exception as a selector that finds nothing.
        if (selector) selector->GetVerificationKeys(_keyInfo.GetPtr(), keys);
        if (keys.empty())
            throw SignatureVerificationException("No verification key available.");

        const std::string& text = _signatureValue->GetText();
        // The text is empty until Sign has run, so an unsigned signature is reported as not valid.
        if (text.empty()) return false;
        std::vector<uint8_t> value;
        try {
            Base64Decode(text, value);
        } catch (const Base64FormatException&) {
            return false;
        }

        std::string canonical = CanonicalSignedInfo();
        // Keys are tried in the selector's order until one verifies. With keys A and B, a plain
        // mismatch on A moves on to B, but a CryptoException on A ends the call and B is not
        // tried.
        for (const Ref<Crypto::PublicKey>& key : keys) {
            bool valid;
            try {
                valid = _context->CreateVerifyAlgorithm(_signatureMethod, key)
                            ->Verify(canonical.data(), canonical.size(), value);
            } catch (const Crypto::CryptoException& e) {
                throw SignatureVerificationException(e.GetMessage());
            }
            if (valid) {
                QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                            "Verification of signature SignedInfo: is-valid: %1", true);
                return true;
            }
        }
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                    "Verification of signature SignedInfo: is-valid: %1", false);
        return false;
    }

  private:
    // Used by both Sign and Verify, so the two work on identically produced text. The walk starts
    // at SignedInfo, which leaves its siblings SignatureValue and KeyInfo out; setting
    // SignatureValue afterwards does not disturb the result.
    std::string CanonicalSignedInfo() const {
        return Canonicalize(*_context->GetCanonicalizer(_c14nMethod),
                            _signedInfo.GetPtr(),
                            std::make_shared<AcceptAllNodesFilter>());
    }

    void DropKeyInfo() {
        if (!_keyInfo) return;
        // The caller can reach the tree through GetElement and may have detached or moved the
        // KeyInfo, so it is removed only while it is still a child of this Signature.
        if (_keyInfoElement && _keyInfoElement->GetParent() == _signature.GetPtr())
            _signature->RemoveChild(_keyInfoElement.GetPtr());
        _keyInfoElement = nullptr;
        _keyInfo = nullptr;
    }

    Ref<Service::Logger> _logger;
    std::shared_ptr<SignatureContext> _context;
    // Passed to each new reference as the element its URI is resolved from.
    Ref<ElementNode> _root;
    Ref<ElementNode> _signature;
    Ref<TextNode> _signatureValue;
    Ref<ElementNode> _signedInfo;
    Ref<KeyInfo> _keyInfo;
    // Where the key information sits in the Signature element.
    Ref<ElementNode> _keyInfoElement;
    std::string _c14nMethod;
    std::string _signatureMethod;
    std::vector<Ref<SignatureReferenceImpl>> _references;
};

}  // namespace

// ---- resolution --------------------------------------------------------------

void UniqueURIResolver::Resolve(Node* context, const std::string& uri,
                                Ref<ElementNode>& result) {
    // Cleared first, so that the early returns below, and a duplicate ID exception, leave the
    // result null and not holding an earlier match.
    result = nullptr;
    auto* start = context && context->GetType() == Node::ELEMENT_NODE
                      ? dynamic_cast<ElementNode*>(context)
                      : nullptr;
    if (!start) return;
    if (uri.empty()) {
        result = start;
        return;
    }
    // Other forms are not an error here; "Body" without the "#" simply leaves the result null.
    // GetReferent turns that into an exception, while Verify treats it as not found.
    if (uri[0] != '#') return;
    const std::string id = uri.substr(1);

    // The whole subtree, in document order, without recursion.
    ElementNode* found = nullptr;
    Node* node = start;
    while (node) {
        if (node->GetType() == Node::ELEMENT_NODE) {
            auto* element = dynamic_cast<ElementNode*>(node);
            if (element && CarriesId(element, id)) {
                // The walk goes on after the first match, because a second carrier can only be
                // noticed by looking at the rest of the subtree.
                if (found) throw DuplicateURIException(id);
                found = element;
            }
            if (Node* child = node->GetFirstChild()) {
                node = child;
                continue;
            }
        }
        while (node != start && !node->GetNextSibling()) node = node->GetParent();
        // The climb above stops at the start element, so its own siblings are never visited. For a
        // start S with children A and B, where A holds A1, the order is S, A, A1; from A1 the
        // climb reaches A, whose sibling B comes next; from B it reaches S, and the walk ends.
        node = node == start ? nullptr : node->GetNextSibling();
    }
    result = found;
}

Ref<Signature> CreateSignature(const Ref<ElementNode>& root,
                               const std::string& canonicalizationMethod,
                               const std::string& signatureMethod,
                               const std::string& prefix) {
    auto context = std::make_shared<SignatureContext>();
    // The prefix must be set before SignatureImpl is constructed, since its constructor already
    // creates elements with it. Changing it later would not rename those.
    context->GetPrefix() = prefix;
    return Ref<Signature>(
        new SignatureImpl(context, root, canonicalizationMethod, signatureMethod));
}

}  // namespace Quillet::Xml::Security
