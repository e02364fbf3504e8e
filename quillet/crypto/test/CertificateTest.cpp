// Certificates, keys and key stores, checked against what the openssl tool
// prints for the same files.

#include <gtest/gtest.h>

#include "lib/ssl/ssl.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/crypto/certificateImpl.h"
#include "quillet/crypto/test/OpensslTool.h"

namespace Quillet::Crypto {
namespace {

using QelTest::Shell;
using QelTest::Value;

// Takes the length from the blob, so NUL bytes inside DER data survive the comparison with the
// tool's output.
std::string BlobBytes(const Blob* blob) {
    return std::string(reinterpret_cast<const char*>(blob->GetData()), blob->GetSize());
}

// The key material is generated once and shared by the whole suite. Tests put further files into
// the same directory, so they must use names of their own and leave the leaf, inter, ca and chain
// files alone.
class CertificateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SSL_InitDefault();
        pki = new QelTest::TestPki();
        // A subject with country, organisation (not ASCII) and common name, in that
        // order.
        pki->Leaf("leaf", "/C=DE/O=Ölwerk Prüfung/CN=leaf.example.test",
                  "subjectAltName = DNS:leaf.example.test\n");
        // Leaf signs with the test CA, so leaf.pem is not issued by this certificate. The chain
        // file below is a chain by the order of its PEM blocks, which is what the reader follows.
        pki->Leaf("inter", "/CN=Intermediate", "basicConstraints = critical,CA:TRUE\n");
        QelTest::WriteFile((*pki) / "chain.pem",
                           QelTest::ReadFile((*pki) / "leaf.pem") +
                               QelTest::ReadFile((*pki) / "inter.pem") +
                               QelTest::ReadFile((*pki) / "ca.pem"));
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // Lets exceptions from the loader through, which the failure tests rely on.
    static Ref<Certificate> Load(const std::string& name) {
        Ref<Certificate> certificate;
        LoadCertificate((*pki) / name, "", certificate);
        return certificate;
    }

    static QelTest::TestPki* pki;
};

QelTest::TestPki* CertificateTest::pki = nullptr;

// Identifies each certificate by its SHA-1 fingerprint. The check for null after the loop shows
// that the chain ends with the third one.
TEST_F(CertificateTest, ChainOfAPemFileKeepsTheFileOrder) {
    Ref<Certificate> chain = Load("chain.pem");
    const char* const names[] = {"leaf.pem", "inter.pem", "ca.pem"};
    const Certificate* c = chain.GetPtr();
    for (const char* name : names) {
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->GetThumbprint(), pki->Fingerprint((*pki) / name)) << name;
        c = c->GetNext();
    }
    EXPECT_EQ(c, nullptr);
}

// A digest of n bytes prints as 2n hex digits and n - 1 colons, so 3n - 1 characters: 20 bytes of
// SHA-1 give 59 and 64 bytes of SHA-512 give 191.
TEST_F(CertificateTest, ThumbprintsMatchTheTool) {
    Ref<Certificate> leaf = Load("leaf.pem");
    const struct {
        const char* digest;
        size_t length;
    } cases[] = {
        {"sha1", 59}, {"sha224", 83}, {"sha256", 95}, {"sha384", 143}, {"sha512", 191}};
    for (const auto& c : cases) {
        std::string thumbprint = leaf->GetThumbprint(c.digest);
        EXPECT_EQ(thumbprint.size(), c.length) << c.digest;
        EXPECT_EQ(thumbprint, pki->Fingerprint((*pki) / "leaf.pem", c.digest))
            << c.digest;
    }
    EXPECT_EQ(leaf->GetThumbprint(), leaf->GetThumbprint("sha1"));
    // An unknown digest name yields an empty string, not an exception.
    EXPECT_EQ(leaf->GetThumbprint("no-such-digest"), "");
}

// RFC 2253 lists the name parts in reverse, so a subject stored as C, O, CN reads CN, O, C.
// Switching off esc_msb keeps the UTF-8 bytes of the organisation as they are instead of as hex
// escapes.
TEST_F(CertificateTest, NamesMatchTheToolsRfc2253Form) {
    Ref<Certificate> leaf = Load("leaf.pem");
    const std::string pem = (*pki) / "leaf.pem";
    EXPECT_EQ(leaf->GetSubjectName(),
              Value(Shell("openssl x509 -noout -subject -nameopt RFC2253,-esc_msb -in " +
                          pem)));
    // The literal pins the result without the tool, in case both sides of the comparison above
    // were wrong in the same way.
    EXPECT_EQ(leaf->GetSubjectName(), "CN=leaf.example.test,O=Ölwerk Prüfung,C=DE");
    EXPECT_EQ(leaf->GetIssuerName(), "CN=QelTestCA");
}

// A subject of "/" has no name parts. Loading such a certificate works, and the error comes only
// when the name is asked for.
TEST_F(CertificateTest, EmptySubjectIsAnError) {
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ((*pki) / "empty.key") +
          " -out " + ((*pki) / "empty.pem") + " -subj / -days 1" + pki->Config());
    Ref<Certificate> empty = Load("empty.pem");
    EXPECT_THROW(empty->GetSubjectName(), CryptoException);
}

// Dates set through the tool's CA mode; 2060 is stored as a generalized time.
TEST_F(CertificateTest, ValidityDatesMatchTheTool) {
    const QelTest::ScratchDir& d = pki->Dir();
    // The tool's CA mode expects its database and serial files to exist already; an empty database
    // means that nothing has been issued yet.
    QelTest::WriteFile(d / "index.txt", "");
    QelTest::WriteFile(d / "serial", "01\n");
    QelTest::WriteFile(d / "ca.cnf",
                       "[ca]\ndefault_ca = c\n[c]\ndatabase = " + (d / "index.txt") +
                           "\nnew_certs_dir = " + d.Path().string() +
                           "\nserial = " + (d / "serial") +
                           "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                           "[p]\ncommonName = supplied\n");
    Shell("openssl req -new -newkey rsa:2048 -nodes -keyout " + (d / "dated.key") +
          " -out " + (d / "dated.csr") + " -subj /CN=dated" + pki->Config());
    // With selfsign the request's own key signs the certificate, so the configuration needs no CA
    // certificate.
    Shell("openssl ca -batch -config " + (d / "ca.cnf") + " -selfsign -keyfile " +
          (d / "dated.key") + " -in " + (d / "dated.csr") +
          " -startdate 20240301000000Z -enddate 20600101123456Z -out " +
          (d / "dated.pem"));
    std::string printed =
        Shell("openssl x509 -noout -startdate -enddate -in " + (d / "dated.pem"));
    // These two checks stop the test if the tool did not set the requested dates, so that a later
    // mismatch points at the code under test. The tool pads the day to two characters, hence the
    // double space.
    ASSERT_NE(printed.find("notBefore=Mar  1 00:00:00 2024 GMT"), std::string::npos)
        << printed;
    ASSERT_NE(printed.find("notAfter=Jan  1 12:34:56 2060 GMT"), std::string::npos)
        << printed;

    Ref<Certificate> dated = Load("dated.pem");
    System::DateTime notBefore = dated->GetNotBefore();
    EXPECT_EQ(notBefore, System::DateTime::FromFields(2024, 3, 1, 0, 0, 0, 0));
    EXPECT_EQ(notBefore.offset, 0);
    EXPECT_EQ(dated->GetNotAfter(),
              System::DateTime::FromFields(2060, 1, 1, 12, 34, 0, 56));
}

// The PKCS #1 form holds just the modulus and exponent, without the algorithm wrapper that a PEM
// public key carries, so the tool is asked to convert it.
TEST_F(CertificateTest, PublicKeyIsThePkcs1Encoding) {
    Ref<Certificate> leaf = Load("leaf.pem");
    Ref<PublicKey> key;
    leaf->GetPublicKey(key);
    ASSERT_TRUE(key);
    std::string expected =
        Shell("openssl x509 -noout -pubkey -in " + ((*pki) / "leaf.pem") +
              " | openssl rsa -pubin -RSAPublicKey_out -outform DER");
    EXPECT_EQ(BlobBytes(key->GetBlob()), expected);
    EXPECT_EQ(key->GetText(), "");
}

// The copy is a separate object made from the same DER bytes, so equality cannot rest on the
// pointer. Null compares unequal and does not throw.
TEST_F(CertificateTest, EqualityByContent) {
    Ref<Certificate> leaf = Load("leaf.pem");
    Ref<Certificate> copy;
    CreateCertificate(leaf->GetBlob()->GetData(), leaf->GetBlob()->GetSize(), copy);
    EXPECT_TRUE(leaf->Equals(copy.GetPtr()));
    EXPECT_TRUE(leaf->Equals(leaf.GetPtr()));
    EXPECT_FALSE(leaf->Equals(nullptr));
    // The temporary returned by Load lives until the end of the full expression, so its raw
    // pointer is valid during the call.
    EXPECT_FALSE(leaf->Equals(Load("ca.pem").GetPtr()));
}

// Neither constructing a certificate without data nor creating one from malformed bytes fails. The
// error appears when a getter first needs the content.
TEST_F(CertificateTest, UnusableCertificateDataIsACryptoError) {
    Ref<Certificate> none = new CertificateImpl(static_cast<Blob*>(nullptr));
    try {
        none->GetThumbprint();
        // Reached only if the call above did not throw.
        FAIL();
    } catch (const CryptoException& e) {
        EXPECT_STREQ(e.what(), "Crypto Exception: Certificate data is not set");
    }
    const uint8_t garbage[] = {0x30, 0x03, 0x01, 0x02};
    Ref<Certificate> bad;
    CreateCertificate(garbage, sizeof garbage, bad);
    EXPECT_THROW(bad->GetSubjectName(), CryptoException);
    EXPECT_THROW(bad->GetNotBefore(), CryptoException);
}

// Separates a file that cannot be opened, where the message has to name the path, from one that
// opens but holds no certificate.
TEST_F(CertificateTest, PemReadFailures) {
    const std::string missing = (*pki) / "missing.pem";
    try {
        Load("missing.pem");
        FAIL();
    } catch (const CryptoException& e) {
        std::string message = e.what();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(message.rfind("Crypto Exception: ", 0), 0u) << message;
        EXPECT_NE(message.find(":unable to load " + missing), std::string::npos)
            << message;
    }
    QelTest::WriteFile((*pki) / "nothing.pem", "no certificate here\n");
    EXPECT_THROW(Load("nothing.pem"), CryptoException);

    Ref<PrivateKey> key;
    try {
        LoadPrivateKey(missing, "", key);
        FAIL();
    } catch (const CryptoException& e) {
        EXPECT_NE(std::string(e.what()).find(": unable to load BIO"), std::string::npos);
    }
    // The file exists and is valid PEM but contains a certificate, so opening succeeds and parsing
    // the key fails.
    EXPECT_THROW(LoadPrivateKey((*pki) / "leaf.pem", "", key), CryptoException);
}

// The traditional form is the bare PKCS #1 RSA key, not the PKCS #8 wrapping, so the tool needs
// the option to print comparable bytes.
TEST_F(CertificateTest, PrivateKeyIsTheTraditionalDerForm) {
    Ref<PrivateKey> key;
    LoadPrivateKey((*pki) / "leaf.key", "", key);
    ASSERT_TRUE(key && key->GetBlob());
    std::string expected =
        Shell("openssl rsa -traditional -outform DER -in " + ((*pki) / "leaf.key"));
    EXPECT_EQ(BlobBytes(key->GetBlob()), expected);

    // An encrypted key needs its pass phrase; nothing prompts for it.
    Shell("openssl rsa -aes128 -passout pass:s3cret -in " + ((*pki) / "leaf.key") +
          " -out " + ((*pki) / "locked.key"));
    Ref<PrivateKey> locked;
    EXPECT_THROW(LoadPrivateKey((*pki) / "locked.key", "", locked), CryptoException);
    EXPECT_THROW(LoadPrivateKey((*pki) / "locked.key", "wrong", locked), CryptoException);
    LoadPrivateKey((*pki) / "locked.key", "s3cret", locked);
    // Decryption must give back exactly the bytes of the unencrypted key.
    EXPECT_EQ(BlobBytes(locked->GetBlob()), expected);
}

TEST_F(CertificateTest, KeyStoreHoldsCopies) {
    Ref<PrivateKey> key;
    LoadPrivateKey((*pki) / "leaf.key", "", key);
    Ref<Certificate> chain = Load("chain.pem");
    Ref<Certificate> ca = Load("ca.pem");
    Ref<KeyStore> store;

    // A key and a certificate have to be given together or both left out; either one alone is
    // refused and leaves store empty.
    EXPECT_THROW(CreateKeyStore(key.GetPtr(), nullptr, {}, store),
                 InvalidArgumentException);
    EXPECT_THROW(CreateKeyStore(nullptr, chain.GetPtr(), {}, store),
                 InvalidArgumentException);
    EXPECT_FALSE(store);

    CreateKeyStore(nullptr, nullptr, {}, store);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetPrivateKey(), nullptr);
    EXPECT_EQ(store->GetCertificate(), nullptr);

    CreateKeyStore(key.GetPtr(), chain.GetPtr(), {ca}, store);
    // A different pointer with equal bytes shows that the store made its own key object.
    EXPECT_NE(store->GetPrivateKey(), key.GetPtr());
    EXPECT_EQ(BlobBytes(store->GetPrivateKey()->GetBlob()), BlobBytes(key->GetBlob()));
    int length = 0;
    const Certificate* mine = store->GetCertificate();
    // Walks both chains in step. Each certificate and its blob must be a separate object with
    // equal content, and the checks after the loop rule out extra or lost entries.
    for (const Certificate* theirs = chain.GetPtr(); theirs; theirs = theirs->GetNext()) {
        ASSERT_NE(mine, nullptr);
        EXPECT_NE(mine, theirs);
        EXPECT_NE(mine->GetBlob(), theirs->GetBlob());
        EXPECT_TRUE(mine->Equals(theirs));
        mine = mine->GetNext();
        ++length;
    }
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(length, 3);
    CertificateList trusted;
    store->GetTrustedCertificates(trusted);
    ASSERT_EQ(trusted.size(), 1u);
    // Unlike the key and the chain, a trusted certificate is the very object passed in, not a
    // copy.
    EXPECT_EQ(trusted[0].GetPtr(), ca.GetPtr());
}

// Kinds 2 and 4 are not reported by an exception but leave the reference empty, so callers have to
// test it.
TEST_F(CertificateTest, ReaderKinds) {
    const struct {
        int32_t kind;
        bool made;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, true}, {4, false}};
    for (const auto& c : cases) {
        Ref<CertificateReadWrite> rw;
        CreateCertificateReadWrite(c.kind, rw);
        EXPECT_EQ(static_cast<bool>(rw), c.made) << c.kind;
    }
    Ref<CertificateReadWrite> der;
    CreateCertificateReadWrite(1, der);
    Ref<Certificate> out;
    // Kind 1 can be created, yet it refuses to read, so a successful creation does not promise
    // that reading works.
    EXPECT_THROW(der->Read((*pki) / "leaf.pem", "", out), NotSupportedException);
}

}  // namespace
}  // namespace Quillet::Crypto
