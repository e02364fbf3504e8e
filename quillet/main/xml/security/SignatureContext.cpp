/*
 * Turns algorithm identifiers of XML signatures into objects that hash, sign and verify through
 * the TLS library. The context fills its tables once; the Create methods look an identifier up
 * there and hand back an object holding a numeric id and, for signatures, a key. No library call
 * happens until CalcHash, Sign or Verify runs, so a bad key or id shows up only then. Those three
 * share one path: select the digest, feed the data in pieces, then finish. Library objects are
 * held by two small owners, so an exception at any step still frees them.
 */
#include "quillet/main/xml/security/SignatureContext.h"

#include "lib/ssl/sslLib.h"
#include "quillet/main/xml/security/Identifiers.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Quillet::Xml::Security {

namespace {

// The library's queue is emptied so that a later caller does not report this
// failure as its own.
[[noreturn]] void Fail(const char* text) {
    SslLib::ERR_clear_error();
    throw Crypto::CryptoException(text);
}

// The returned digest belongs to the library and is not freed by the callers. An id outside the
// enum, such as 5, throws here, which matters because the Impl constructors accept an unchecked
// number.
const EVP_MD* SelectDigest(uint32_t algorithmId) {
    switch (algorithmId) {
        case ALGORITHM_SHA1:
            return SslLib::EVP_sha1();
        case ALGORITHM_SHA224:
            return SslLib::EVP_sha224();
        case ALGORITHM_SHA256:
            return SslLib::EVP_sha256();
        case ALGORITHM_SHA384:
            return SslLib::EVP_sha384();
        case ALGORITHM_SHA512:
            return SslLib::EVP_sha512();
        default:
            throw InvalidArgumentException(
                FormatString("Invalid algorithm id: %1", FormatArg(algorithmId)));
    }
}

// Owns one digest context. Copying is deleted because two owners would free the same pointer
// twice.
class DigestContext {
  public:
    explicit DigestContext(const char* allocationFailure)
        : _context(SslLib::EVP_MD_CTX_new()) {
        // Fail throws, so a constructed object holds a non-null context and callers need no check
        // of their own.
        if (!_context) Fail(allocationFailure);
    }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext() { SslLib::EVP_MD_CTX_free(_context); }
    EVP_MD_CTX* Get() const { return _context; }

  private:
    EVP_MD_CTX* _context;
};

// Takes ownership of a parsed key. Null is allowed and means the parse failed; the caller has to
// test Get() before using it.
class ParsedKey {
  public:
    explicit ParsedKey(EVP_PKEY* key) : _key(key) {}
    ParsedKey(const ParsedKey&) = delete;
    ParsedKey& operator=(const ParsedKey&) = delete;
    ~ParsedKey() {
        if (_key) SslLib::EVP_PKEY_free(_key);
    }
    EVP_PKEY* Get() const { return _key; }

  private:
    EVP_PKEY* _key;
};

// Returns a new key that the caller must free, or null when the blob is absent, empty or does not
// parse. Sign and Verify turn that null into their own error text, so a missing key and a
// malformed one are reported alike.
EVP_PKEY* ParseRsaKey(const Crypto::Blob* blob, bool isPrivate) {
    if (!blob || !blob->GetData() || blob->GetSize() == 0) return nullptr;
    // The d2i functions advance the pointer they are given, so they get this local one.
    const unsigned char* bytes = blob->GetData();
    long length = static_cast<long>(blob->GetSize());
    return isPrivate ? SslLib::d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &bytes, length)
                     : SslLib::d2i_PublicKey(EVP_PKEY_RSA, nullptr, &bytes, length);
}

// The library takes lengths as int or size_t; feed in pieces it can take.
bool Feed(EVP_MD_CTX* context, const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The body runs at least once, so empty input still makes one update of zero bytes. A length
    // of 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB.
    do {
        size_t piece = length > (1u << 30) ? (1u << 30) : length;
        if (SslLib::EVP_DigestUpdate(context, bytes, piece) != 1) return false;
        bytes += piece;
        length -= piece;
    } while (length > 0);
    return true;
}

// Runs of whitespace count as one separator and produce no empty entries. For "\tds  wsu \n" the
// words start at 1 and 5 and end at 3 and 8, giving "ds" and "wsu"; a list of whitespace alone
// gives an empty vector.
std::vector<std::string> SplitPrefixList(const std::string& list) {
    std::vector<std::string> prefixes;
    const char* whitespace = " \t\n\r\v\f";
    size_t position = list.find_first_not_of(whitespace);
    while (position != std::string::npos) {
        size_t end = list.find_first_of(whitespace, position);
        // For a last word with nothing after it, end is npos and the count is huge; substr cuts it
        // at the end of the string.
        prefixes.push_back(list.substr(position, end - position));
        position =
            end == std::string::npos ? end : list.find_first_not_of(whitespace, end);
    }
    return prefixes;
}

}  // namespace

// ---- algorithms ----------------------------------------------------------

void HashAlgorithmImpl::CalcHash(const void* data, size_t length,
                                 std::vector<uint8_t>& out) const {
    DigestContext context("Digest context allocation failed");
    const EVP_MD* digest = SelectDigest(_algorithmId);
    if (SslLib::EVP_DigestInit(context.Get(), digest) != 1)
        Fail("Digest context initialization failed");
    if (!Feed(context.Get(), data, length)) Fail("Digest calculation failed");
    // The size must be known before the final step, because the library writes straight into out.
    int size = SslLib::EVP_MD_get_size(digest);
    if (size <= 0) Fail("Digest calculation failed");
    out.resize(static_cast<size_t>(size));
    unsigned int written = 0;
    if (SslLib::EVP_DigestFinal_ex(context.Get(), out.data(), &written) != 1)
        Fail("Digest calculation failed");
    out.resize(written);
}

void SignAlgorithmImpl::Sign(const void* data, size_t length,
                             std::vector<uint8_t>& out) const {
    // The key is parsed anew on each call and checked first, so an unusable key is reported before
    // any data is hashed.
    ParsedKey key(ParseRsaKey(_key ? _key->GetBlob() : nullptr, true));
    if (!key.Get()) Fail("Invalid or unsupported private key");
    const EVP_MD* digest = SelectDigest(_algorithmId);
    DigestContext context("Failed to allocate signature generation context.");
    if (SslLib::EVP_DigestInit(context.Get(), digest) != 1)
        Fail("Failed to initialize signature generation context.");
    if (!Feed(context.Get(), data, length)) Fail("Signing operation failed");
    // This is the largest signature the key can produce, for example 256 bytes for a 2048-bit RSA
    // key; the length actually written trims out below.
    int size = SslLib::EVP_PKEY_get_size(key.Get());
    if (size <= 0) Fail("Signing operation failed");
    out.resize(static_cast<size_t>(size));
    unsigned int written = 0;
    if (SslLib::EVP_SignFinal(context.Get(), out.data(), &written, key.Get()) != 1)
        Fail("Signing operation failed");
    out.resize(written);
}

// False means that the signature does not match. A bad key, an unknown id or a library failure
// throws instead, so callers can tell the two apart.
bool VerifyAlgorithmImpl::Verify(const void* data, size_t length,
                                 const std::vector<uint8_t>& signature) const {
    ParsedKey key(ParseRsaKey(_key ? _key->GetBlob() : nullptr, false));
    if (!key.Get()) Fail("Invalid or unsupported format of the public key");
    const EVP_MD* digest = SelectDigest(_algorithmId);
    DigestContext context("Failed to allocate signature verification context.");
    if (SslLib::EVP_DigestInit(context.Get(), digest) != 1)
        Fail("Failed to initialize signature verification context.");
    if (!Feed(context.Get(), data, length)) Fail("Signature verification failed");
    // The library takes the length as unsigned int; the cast below would cut a larger size down to
    // a different, shorter signature.
    if (signature.size() > UINT32_MAX) return false;
    int result =
        SslLib::EVP_VerifyFinal(context.Get(), signature.data(),
                                static_cast<unsigned int>(signature.size()), key.Get());
    if (result < 0) Fail("Signature verification failed");
    // A mismatch queues the library's reason; it is an answer, not an error.
    if (result == 0) SslLib::ERR_clear_error();
    return result > 0;
}

// ---- context -------------------------------------------------------------

SignatureContext::SignatureContext() {
    // One instance is created here and GetCanonicalizer hands out that same object.
    _canonicalizers.emplace(EXC_C14N, std::make_shared<C14NCanonicalizerExclusive>());

    // Three identifiers lead to SHA-384, and none leads to SHA-224. A digest added here also needs
    // a case in SelectDigest.
    _digestAlgorithms.emplace(XMLDSIG_SHA1, ALGORITHM_SHA1);
    _digestAlgorithms.emplace(XMLENC_SHA256, ALGORITHM_SHA256);
    _digestAlgorithms.emplace(XMLENC_SHA384, ALGORITHM_SHA384);
    _digestAlgorithms.emplace(XMLENC_SHA512, ALGORITHM_SHA512);
    _digestAlgorithms.emplace(XMLDSIG_MORE_SHA384, ALGORITHM_SHA384);
    _digestAlgorithms.emplace(XMLDSIG_SHA384, ALGORITHM_SHA384);

    _signatureAlgorithms.emplace(XMLDSIG_RSA_SHA1, ALGORITHM_SHA1);
    _signatureAlgorithms.emplace(XMLDSIG_MORE_RSA_SHA256, ALGORITHM_SHA256);
    _signatureAlgorithms.emplace(XMLDSIG_MORE_RSA_SHA384, ALGORITHM_SHA384);
    _signatureAlgorithms.emplace(XMLDSIG_MORE_RSA_SHA512, ALGORITHM_SHA512);
}

std::shared_ptr<CanonicalizerInt> SignatureContext::GetCanonicalizer(
    const std::string& identifier) const {
    auto it = _canonicalizers.find(identifier);
    if (it == _canonicalizers.end())
        throw UnsupportedCanonicalizationException(identifier);
    return it->second;
}

// Each call builds a new object, since the prefixes belong to one use. An empty list is refused
// even for the known identifier; the form without prefixes comes from GetCanonicalizer.
std::shared_ptr<CanonicalizerInt> SignatureContext::CreateCanonicalizer(
    const std::string& identifier, const std::string& prefixList) const {
    if (identifier == EXC_C14N && !prefixList.empty())
        return std::make_shared<C14NCanonicalizerExclusive>(SplitPrefixList(prefixList));
    throw UnsupportedCanonicalizationException(identifier +
                                               " with parameter: " + prefixList);
}

std::shared_ptr<HashAlgorithm> SignatureContext::CreateHashAlgorithm(
    const std::string& identifier) const {
    auto it = _digestAlgorithms.find(identifier);
    if (it == _digestAlgorithms.end())
        throw UnsupportedHashAlgorithmException(identifier);
    return std::make_shared<HashAlgorithmImpl>(it->second);
}

// Only the identifier is checked here. The key is stored unparsed, so a null key is accepted now
// and fails in Sign.
std::shared_ptr<SignAlgorithm> SignatureContext::CreateSignAlgorithm(
    const std::string& identifier, const Ref<Crypto::PrivateKey>& key) const {
    auto it = _signatureAlgorithms.find(identifier);
    if (it == _signatureAlgorithms.end())
        throw UnsupportedSignAlgorithmException(identifier);
    return std::make_shared<SignAlgorithmImpl>(it->second, key.GetPtr());
}

std::shared_ptr<VerifyAlgorithm> SignatureContext::CreateVerifyAlgorithm(
    const std::string& identifier, const Ref<Crypto::PublicKey>& key) const {
    auto it = _signatureAlgorithms.find(identifier);
    if (it == _signatureAlgorithms.end())
        throw UnsupportedSignAlgorithmException(identifier);
    return std::make_shared<VerifyAlgorithmImpl>(it->second, key.GetPtr());
}

}  // namespace Quillet::Xml::Security
