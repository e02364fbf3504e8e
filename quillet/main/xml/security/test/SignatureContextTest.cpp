/*
 * Tests the identifier tables and the operations behind them without building a signature
 * document. Known digests show that each identifier selects the right function, and near misses
 * show that lookup is exact. The remaining tests fix when errors appear and with which texts:
 * identifiers are refused at creation, while unusable keys and ids are refused only once the
 * operation runs. The TLS library has to be loaded before any of the operations is called, which
 * the fixture does once for the suite.
 */
#include "quillet/main/xml/security/SignatureContext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/ssl/ssl.h"
#include "quillet/main/xml/security/Identifiers.h"

using namespace Quillet;
using namespace Quillet::Xml::Security;

namespace {

// The library is loaded for the whole suite, but each test gets a fixture, and so a context, of
// its own.
class SignatureContextTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SSLLoadSharedLibraries(nullptr); }
    SignatureContext context;
};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for two hex digits and the terminating null that snprintf writes.
    char pair[3];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// Expected size and leading hex digits for one identifier. The start may be shorter than the
// digest: the SHA-384 rows give 48 of 96 digits, the SHA-1 row all 40.
struct DigestCase {
    const char* identifier;
    size_t size;
    const char* emptyDigestStart;  // hex of the digest of zero bytes
};

// Every registered digest identifier; three of them stand for SHA-384.
const DigestCase kDigests[] = {
    {XMLDSIG_SHA1, 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {XMLENC_SHA256, 32,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {XMLENC_SHA384, 48, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be0743"},
    {XMLDSIG_MORE_SHA384, 48, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be0743"},
    {XMLDSIG_SHA384, 48, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be0743"},
    {XMLENC_SHA512, 64,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"},
};

TEST_F(SignatureContextTest, DigestTable) {
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.identifier);
        // Starts with three stale bytes, so the size check also shows that earlier content is
        // replaced and not appended to.
        std::vector<uint8_t> digest{1, 2, 3};
        context.CreateHashAlgorithm(c.identifier)->CalcHash("", 0, digest);
        ASSERT_EQ(digest.size(), c.size);
        // The size was asserted just before; this compares as many digits as the row supplies.
        EXPECT_EQ(Hex(digest).substr(0, strlen(c.emptyDigestStart)), c.emptyDigestStart);
    }
    std::vector<uint8_t> digest;
    // An empty input cannot show that data is read at all, so one known answer for "abc" is
    // checked too.
    context.CreateHashAlgorithm(XMLDSIG_SHA1)->CalcHash("abc", 3, digest);
    EXPECT_EQ(Hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Lookup neither folds case nor trims: "SHA1" for "sha1" or one trailing space is enough to be
// refused. Each string is tried against all three kinds of table.
TEST_F(SignatureContextTest, UnregisteredIdentifiers) {
    // Near misses of registered identifiers, and SHA-224, which no identifier selects.
    const std::string nearMisses[] = {"http://www.w3.org/2000/09/xmldsig#SHA1",
                                      std::string(XMLDSIG_SHA1) + " ",
                                      "http://www.w3.org/2001/04/xmldsig-more#sha224",
                                      "http://www.w3.org/2001/04/xmlenc#sha224",
                                      std::string(XMLDSIG_MORE_RSA_SHA256) + "x",
                                      ""};
    for (const std::string& id : nearMisses) {
        SCOPED_TRACE(id);
        // Written as try and catch because the message, which must repeat the identifier, is
        // checked as well as the type.
        try {
            context.CreateHashAlgorithm(id);
            ADD_FAILURE() << "hash accepted";
        } catch (const UnsupportedHashAlgorithmException& e) {
            EXPECT_EQ(e.GetMessage(),
                      "The following hash algorithm is unsupported: " + id);
        }
        try {
            // The null key plays no part: an unknown identifier is refused before the key is
            // looked at.
            context.CreateSignAlgorithm(id, nullptr);
            ADD_FAILURE() << "signature accepted";
        } catch (const UnsupportedSignAlgorithmException& e) {
            EXPECT_EQ(e.GetMessage(), "The signature algorithm is not supported: " + id);
        }
        EXPECT_THROW(context.CreateVerifyAlgorithm(id, nullptr),
                     UnsupportedSignAlgorithmException);
        EXPECT_THROW(context.GetCanonicalizer(id), UnsupportedCanonicalizationException);
    }
    // A digest identifier is no signature identifier, nor the reverse.
    EXPECT_THROW(context.CreateSignAlgorithm(XMLENC_SHA256, nullptr),
                 UnsupportedSignAlgorithmException);
    // Digests and signatures have separate tables although both map to the same numeric ids, so a
    // mix-up must not slip through.
    EXPECT_THROW(context.CreateHashAlgorithm(XMLDSIG_RSA_SHA1),
                 UnsupportedHashAlgorithmException);
    // Creation succeeds with a null key for every registered method, since the key is first parsed
    // when signing.
    for (const char* id : {XMLDSIG_RSA_SHA1, XMLDSIG_MORE_RSA_SHA256,
                           XMLDSIG_MORE_RSA_SHA384, XMLDSIG_MORE_RSA_SHA512})
        EXPECT_NE(context.CreateSignAlgorithm(id, nullptr), nullptr) << id;
}

TEST_F(SignatureContextTest, Canonicalizers) {
    // Compares pointers: repeated lookups return one shared instance.
    EXPECT_EQ(context.GetCanonicalizer(EXC_C14N), context.GetCanonicalizer(EXC_C14N));
    // Leading, doubled and trailing whitespace, with a tab and a newline among it, must leave
    // exactly two prefixes.
    auto created = context.CreateCanonicalizer(EXC_C14N, "\tds  wsu \n");
    auto* exclusive = dynamic_cast<C14NCanonicalizerExclusive*>(created.get());
    ASSERT_NE(exclusive, nullptr);
    EXPECT_EQ(exclusive->GetInclusivePrefixes(), (std::vector<std::string>{"ds", "wsu"}));
    EXPECT_NE(created, context.GetCanonicalizer(EXC_C14N));

    const std::string base = "The following canonicalization method is unsupported: ";
    struct {
        // The first row has a known identifier but no prefixes, the second has prefixes but an
        // unknown identifier. Both raise the same exception, and its text includes the list.
        std::string identifier, list;
    } refused[] = {{EXC_C14N, ""}, {"urn:other", "ds"}};
    for (const auto& c : refused) {
        try {
            context.CreateCanonicalizer(c.identifier, c.list);
            ADD_FAILURE() << c.identifier;
        } catch (const UnsupportedCanonicalizationException& e) {
            EXPECT_EQ(e.GetMessage(), base + c.identifier + " with parameter: " + c.list);
        }
    }
}

// Builds the Impl class directly, since the context's tables hold only valid ids.
TEST_F(SignatureContextTest, AlgorithmIdOutOfRange) {
    std::vector<uint8_t> out;
    try {
        // 5 is one past ALGORITHM_SHA512, the highest id. The constructor takes it; CalcHash
        // throws.
        HashAlgorithmImpl(5).CalcHash("", 0, out);
        FAIL();
    } catch (const InvalidArgumentException& e) {
        EXPECT_EQ(e.GetMessage(), "Invalid algorithm id: 5");
    }
    std::vector<uint8_t> sha224;
    // SHA-224 has an id but no identifier, so this is the way to reach it: 224 bits make 28 bytes.
    HashAlgorithmImpl(ALGORITHM_SHA224).CalcHash("", 0, sha224);
    EXPECT_EQ(sha224.size(), 28u);
}

TEST_F(SignatureContextTest, UnusableKeysFailWithTheirTexts) {
    Ref<Crypto::PublicKey> notRsa;
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Creating the key object does not reject these bytes; the parse inside Verify does.
    Crypto::CreatePublicKey(junk, sizeof junk, notRsa);
    // The content is irrelevant, because Verify checks the key before it looks at the signature.
    std::vector<uint8_t> signature(256, 0);
    try {
        context.CreateVerifyAlgorithm(XMLDSIG_MORE_RSA_SHA256, notRsa)
            ->Verify("x", 1, signature);
        FAIL();
    } catch (const Crypto::CryptoException& e) {
        EXPECT_EQ(e.GetMessage(),
                  "Crypto Exception: Invalid or unsupported format of the public key");
    }
    std::vector<uint8_t> out;
    try {
        // A null key takes the same route as an unparsable one and gives the same text.
        context.CreateSignAlgorithm(XMLDSIG_MORE_RSA_SHA256, nullptr)->Sign("x", 1, out);
        FAIL();
    } catch (const Crypto::CryptoException& e) {
        EXPECT_EQ(e.GetMessage(), "Crypto Exception: Invalid or unsupported private key");
    }
}

}  // namespace
