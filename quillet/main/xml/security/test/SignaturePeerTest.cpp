// Checks against independent programs: canonical forms against xmllint, keys
// and certificates from the openssl tool, signed documents against xmlsec1.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/ssl/ssl.h"
#include "quillet/main/xml/security/Identifiers.h"
#include "quillet/main/xml/security/Signature.h"
#include "quillet/main/xml/security/SignatureContext.h"
#include "quillet/main/xml/security/test/TestXml.h"
#include "quillet/system/StringUtil.h"

using namespace Quillet;
using namespace Quillet::Xml;
using namespace Quillet::Xml::Security;
using namespace Quillet::Xml::Security::Test;
namespace fs = std::filesystem;

namespace {

// Exit status and collected output of one command. A status of 0 means a normal exit with success;
// -1 means that it could not be started or did not exit normally.
struct Outcome {
    int status;
    std::string out;
};

// Standard output of a shell command; standard error is kept with it.
Outcome Shell(const std::string& command) {
    Outcome run{-1, ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    // pclose returns a wait status, not an exit code. A command killed by a signal has no exit
    // code and counts as -1, so it cannot pass for success.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Binary mode keeps the bytes as they are, since canonical forms are compared exactly. A file that
// cannot be opened reads as empty text.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before a command started afterwards reads it.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives the text that the outside programs see, while the verification in this code works on the
// tree. Tests that use both therefore cover the writer too.
std::string Serialize(Document* document) {
    std::string out;
    StackStringWriter writer(out);
    document->Write(&writer);
    return out;
}

// Runs every .xml file of the fixture directory through xmllint and through the canonicalizer and
// expects the same bytes. A new fixture needs no change here.
TEST(C14NPeerTest, GoldenFormsMatchXmllint) {
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(QEL_C14N_FIXTURES)) {
        if (entry.path().extension() != ".xml") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // Standard error is mixed into the output, so a warning from xmllint would show up as a
        // difference.
        Outcome golden = Shell("xmllint --exc-c14n " + entry.path().string());
        ASSERT_EQ(golden.status, 0) << golden.out;
        Ref<Document> document = ParseXml(ReadFile(entry.path()));
        EXPECT_EQ(Canonical(C14NCanonicalizerExclusive(), document->GetRootElement()),
                  golden.out);
        ++checked;
    }
    // A wrong or empty directory would otherwise let the test pass without comparing anything.
    EXPECT_GE(checked, 4);
}

// Offers a fixed list of keys and ignores the key information in the signature, so each test
// decides by itself which keys may verify. Instances are created with new and held by a Ref.
class KeySet : public KeySelector, public ObjectImpl {
  public:
    explicit KeySet(std::vector<Ref<Crypto::PublicKey>> keys) : _keys(std::move(keys)) {}
    void GetVerificationKeys(const KeyInfo*,
                             std::vector<Ref<Crypto::PublicKey>>& keys) override {
        // Adds to the caller's list, in the order given to the constructor.
        keys.insert(keys.end(), _keys.begin(), _keys.end());
    }

  private:
    std::vector<Ref<Crypto::PublicKey>> _keys;
};

const char* kSoapRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<soapenv:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
    "<wsu:Timestamp xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-utility-1.0.xsd\" wsu:Id=\"wssu-timestamp\">"
    "<wsu:Created>2024-03-01T00:00:00Z</wsu:Created></wsu:Timestamp>"
    "</wsse:Security></soapenv:Header>"
    "<soapenv:Body xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-utility-1.0.xsd\" wsu:Id=\"body\">"
    "<Login xmlns=\"urn:zund25\"><userName>root</userName>"
    "<note xml:lang=\"en\" a=\"&lt;&amp;&quot;\">x &gt; y<![CDATA[ & z]]></note>"
    "<empty xsi:nil=\"true\"/></Login></soapenv:Body></soapenv:Envelope>";

// Creates two key pairs with the openssl tool in a temporary directory shared by the whole suite.
// Pair "a" signs, and pair "b" serves as the key that must not verify. Everything is static
// because generating RSA keys for each test would be slow, so tests also share the files they
// write there.
class SignaturePeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SSLLoadSharedLibraries(nullptr);
        // mkdtemp replaces the X characters in place, so this must be a writable array and can be
        // read as the path only after the call.
        char pattern[] = "/tmp/qel-xmlsig-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = new fs::path(pattern);
        for (const char* name : {"a", "b"}) {
            // Makes a self-signed certificate and its 2048-bit RSA key in one step. The -nodes
            // option leaves the key file unencrypted, and two days of validity are enough for one
            // run.
            Outcome made =
                Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qel-" +
                      std::string(name) + " -keyout " + (*dir / name).string() +
                      ".key -out " + (*dir / name).string() + ".pem");
            ASSERT_EQ(made.status, 0) << made.out;
        }
    }
    static void TearDownTestSuite() {
        // With an error code, remove_all reports a failure here instead of throwing, so cleaning
        // up cannot fail the suite.
        std::error_code ignored;
        fs::remove_all(*dir, ignored);
        delete dir;
    }

    static Ref<Crypto::PrivateKey> PrivateKeyOf(const char* name) {
        Ref<Crypto::PrivateKey> key;
        Crypto::LoadPrivateKey((*dir / (std::string(name) + ".key")).string(), "", key);
        return key;
    }
    static Ref<Crypto::Certificate> CertificateOf(const char* name) {
        Ref<Crypto::Certificate> certificate;
        Crypto::LoadCertificate((*dir / (std::string(name) + ".pem")).string(), "",
                                certificate);
        return certificate;
    }
    // Reads the public key out of the certificate, so both verifiers work from the same file.
    static Ref<Crypto::PublicKey> PublicKeyOf(const char* name) {
        Ref<Crypto::PublicKey> key;
        CertificateOf(name)->GetPublicKey(key);
        return key;
    }

    // The request signed the way the SOAP layer signs it.
    static Ref<Signature> SignRequest(Document* document, const std::string& method,
                                      const Ref<Crypto::PrivateKey>& key) {
        // The steps are ordered: the references and the key information are added and the element
        // is put in its final place before Sign computes the values. What is signed is then what
        // gets serialized.
        Ref<ElementNode> root(document->GetRootElement());
        Ref<Signature> signature = CreateSignature(root, EXC_C14N, method, "ds");
        for (const char* uri : {"#wssu-timestamp", "#body"})
            signature->AddReference(uri, XMLDSIG_SHA1)
                ->SetCanonicalizationMethod(EXC_C14N);
        ElementNode* security = FindSecurity(root.GetPtr());
        security->AppendElementChild(signature->GetElement());
        // The embedded certificate is that of "a" whatever key is passed in.
        signature->SetX509KeyInfo({CertificateOf("a")});
        signature->Sign(key);
        return signature;
    }

    // The names are given without prefixes. The Signature goes into this header element, outside
    // the two elements it signs.
    static ElementNode* FindSecurity(ElementNode* root) {
        return root->FindChildElement("Header")->FindChildElement("Security");
    }

    // xmlsec1 with the public key of a certificate; ids are the wsu:Id
    // attributes of the timestamp and the body.
    static Outcome Xmlsec(const std::string& document, const char* certificate,
                          const std::string& options = "") {
        // One fixed file name, overwritten on each call; nothing may rely on an earlier document
        // still being there.
        fs::path file = *dir / "signed.xml";
        WriteFile(file, document);
        const std::string wsu =
            "http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-utility-1.0.xsd";
        // Without a DTD xmlsec1 cannot tell which attributes are ids, so "#body" and
        // "#wssu-timestamp" would not resolve without the two --id-attr options. X.509 data is not
        // among the enabled key data, so the key comes from the certificate named here and not
        // from the one embedded in the document. This is what makes the check with "b" meaningful.
        return Shell(
            "xmlsec1 --verify --enabled-key-data rsa,key-name --pubkey-cert-pem " +
            (*dir / certificate).string() + ".pem --id-attr:Id " + wsu +
            ":Timestamp --id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body " +
            options + " " + file.string());
    }

    static fs::path* dir;
};

fs::path* SignaturePeerTest::dir = nullptr;

// Signs once, then checks the result from both sides: xmlsec1 reads the serialized text, and
// Verify reads the tree. Changes are made to the text for the first and to the tree for the
// second.
TEST_F(SignaturePeerTest, SignedRequestVerifiesWithXmlsecAndTamperingFails) {
    Ref<Document> document = ParseXml(kSoapRequest);
    Ref<Signature> signature =
        SignRequest(document.GetPtr(), XMLDSIG_MORE_RSA_SHA256, PrivateKeyOf("a"));
    std::string signedText = Serialize(document.GetPtr());
    Outcome verified = Xmlsec(signedText, "a");
    EXPECT_EQ(verified.status, 0) << verified.out << signedText;
    // The embedded certificate still belongs to "a"; the check must fail because the key supplied
    // from outside is a different one.
    Outcome otherKey = Xmlsec(signedText, "b");
    EXPECT_NE(otherKey.status, 0) << otherKey.out;

    Ref<KeySet> keys(new KeySet({PublicKeyOf("a")}));
    // The references are listed in the opposite order to the one in which SignRequest added them,
    // and the call still succeeds.
    EXPECT_TRUE(signature->Verify(keys.GetPtr(), {"#body", "#wssu-timestamp"}));

    // Changed content, a changed digest method name, a changed digest value:
    // each breaks the signature for both verifiers.
    struct Tamper {
        const char* from;
        const char* to;
    } tampers[] = {
        {"<userName>root</userName>", "<userName>admin</userName>"},
        {"2024-03-01T00:00:00Z", "2034-03-01T00:00:00Z"},
        {"xmldsig-more#rsa-sha256", "xmldsig-more#rsa-sha512"},
    };
    // The first two edits change referenced content, so a digest no longer matches. The third
    // changes the signature method inside SignedInfo, which the signature value itself covers.
    for (const Tamper& t : tampers) {
        SCOPED_TRACE(t.to);
        // Each round starts from the untouched text, so a failure is due to one edit alone.
        std::string tampered = signedText;
        size_t at = tampered.find(t.from);
        // If the writer's output no longer contained the search text, the edit would have no place
        // to go; this reports that clearly.
        ASSERT_NE(at, std::string::npos);
        tampered.replace(at, strlen(t.from), t.to);
        Outcome refused = Xmlsec(tampered, "a");
        EXPECT_NE(refused.status, 0) << refused.out;
    }

    // The same change made in the tree: our verification refuses it too.
    Ref<TextNode> user(dynamic_cast<TextNode*>(document->GetRootElement()
                                                   ->FindChildElement("Body")
                                                   ->FindChildElement("Login")
                                                   ->FindChildElement("userName")
                                                   ->GetFirstChild()));
    // The text node belongs to the signed tree, so the body's digest changes from here on.
    user->SetText("admin");
    EXPECT_FALSE(signature->Verify(keys.GetPtr(), {}));
    user->SetText("root");
    // Restoring the old text makes the signature valid again: Verify computes the digests from the
    // current tree on each call, and the earlier refusal leaves nothing behind.
    ASSERT_TRUE(signature->Verify(keys.GetPtr(), {}));

    // Algorithms come from the signature object, never from the attributes in
    // the document: renaming them only breaks the signed bytes.
    ElementNode* signedInfo = signature->GetElement()->FindChildElement("SignedInfo");
    signedInfo->FindChildElement("SignatureMethod")
        ->SetAttribute("Algorithm", "urn:none");
    EXPECT_FALSE(signature->Verify(keys.GetPtr(), {}));
}

// The signature lies inside the element it signs, unlike the SOAP case where it sits beside the
// signed parts. It also covers SHA-512 signatures with a SHA-256 digest.
TEST_F(SignaturePeerTest, EnvelopedWholeDocumentVerifiesWithXmlsec) {
    Ref<Document> document = ParseXml(
        "<doc xmlns='urn:d' xmlns:p='urn:p'><p:item id='1'>a &amp; "
        "b</p:item><other/></doc>");
    Ref<ElementNode> root(document->GetRootElement());
    Ref<Signature> signature =
        CreateSignature(root, EXC_C14N, XMLDSIG_MORE_RSA_SHA512, "");
    Ref<SignatureReference> whole = signature->AddReference("", XMLENC_SHA256);
    whole->SetCanonicalizationMethod(EXC_C14N);
    // Leaves the Signature element out of the digest. Without it the digest would cover its own
    // value, which is written only when signing, and could not match afterwards.
    whole->AddEnvelopedSignatureTransform();
    // The element has to be in the tree before Sign, so that the transform meets the same
    // structure when signing as when verifying.
    root->AppendElementChild(signature->GetElement());
    signature->Sign(PrivateKeyOf("a"));

    std::string signedText = Serialize(document.GetPtr());
    Outcome verified = Xmlsec(signedText, "a");
    EXPECT_EQ(verified.status, 0) << verified.out << signedText;

    std::string tampered = signedText;
    // Relies on the writer keeping the short form of the empty element, whose 8 characters are
    // replaced.
    tampered.replace(tampered.find("<other/>"), 8, "<other>x</other>");
    EXPECT_NE(Xmlsec(tampered, "a").status, 0);

    // The wrong key comes first on purpose: a mismatch with "b" must not end the search before "a"
    // is tried.
    Ref<KeySet> keys(new KeySet({PublicKeyOf("b"), PublicKeyOf("a")}));
    EXPECT_TRUE(signature->Verify(keys.GetPtr(), {""}));
}

// Every signature method and a SHA-384 digest; signing is deterministic and
// only the matching key verifies.
TEST_F(SignaturePeerTest, AlgorithmTableRoundTrips) {
    // Pairs each registered signature method with a digest. SHA-384 is taken under one of its
    // three identifiers.
    struct Method {
        const char* signature;
        const char* digest;
    } methods[] = {
        {XMLDSIG_RSA_SHA1, XMLDSIG_SHA1},
        {XMLDSIG_MORE_RSA_SHA256, XMLENC_SHA256},
        {XMLDSIG_MORE_RSA_SHA384, XMLDSIG_MORE_SHA384},
        {XMLDSIG_MORE_RSA_SHA512, XMLENC_SHA512},
    };
    Ref<Crypto::PrivateKey> key = PrivateKeyOf("a");
    Ref<KeySet> right(new KeySet({PublicKeyOf("a")}));
    Ref<KeySet> wrong(new KeySet({PublicKeyOf("b")}));
    for (const Method& m : methods) {
        SCOPED_TRACE(m.signature);
        // Parsed afresh for each method, because signing adds a Signature element to the document.
        Ref<Document> document = ParseXml(kSoapRequest);
        Ref<ElementNode> root(document->GetRootElement());
        Ref<Signature> signature = CreateSignature(root, EXC_C14N, m.signature, "ds");
        // Only the body is referenced, and no key information is set; both verifiers get their key
        // from outside.
        signature->AddReference("#body", m.digest)->SetCanonicalizationMethod(EXC_C14N);
        FindSecurity(root.GetPtr())->AppendElementChild(signature->GetElement());
        signature->Sign(key);
        // Looks the text node up on each call, so it also works if signing replaces the node.
        auto value = [&] {
            return dynamic_cast<TextNode*>(signature->GetElement()
                                               ->FindChildElement("SignatureValue")
                                               ->GetFirstChild())
                ->GetText();
        };
        std::string first = value();
        signature->Sign(key);
        // PKCS#1 v1.5 padding has no random part, so signing the same content again must give the
        // same text.
        EXPECT_EQ(value(), first);
        EXPECT_TRUE(signature->Verify(right.GetPtr(), {"#body"}));
        // A wrong key gives false, not an exception: the key is usable, it just does not match.
        EXPECT_FALSE(signature->Verify(wrong.GetPtr(), {"#body"}));
        // Runs on the document as the second Sign left it, so signing again must not damage it.
        Outcome verified = Xmlsec(Serialize(document.GetPtr()), "a");
        EXPECT_EQ(verified.status, 0) << verified.out;
    }
}

// Uses the algorithm objects without any XML, so a failure here points at the library calls and
// not at canonicalization or references.
TEST_F(SignaturePeerTest, DirectSignAndVerify) {
    SignatureContext context;
    std::vector<uint8_t> signature;
    context.CreateSignAlgorithm(XMLDSIG_MORE_RSA_SHA256, PrivateKeyOf("a"))
        ->Sign("data", 4, signature);
    // A 2048-bit modulus makes 2048 / 8 = 256 bytes.
    EXPECT_EQ(signature.size(), 256u);
    auto verifier =
        context.CreateVerifyAlgorithm(XMLDSIG_MORE_RSA_SHA256, PublicKeyOf("a"));
    EXPECT_TRUE(verifier->Verify("data", 4, signature));
    // One changed letter is enough to be refused, and the same verifier object serves several
    // calls.
    EXPECT_FALSE(verifier->Verify("date", 4, signature));
    std::vector<uint8_t> shortened(signature.begin(), signature.end() - 1);
    // A signature of 255 bytes cannot fit the key; this is answered with false as well, not
    // thrown.
    EXPECT_FALSE(verifier->Verify("data", 4, shortened));

    // The openssl tool agrees on the signature bytes.
    WriteFile(*dir / "data", "data");
    // The string is built from iterators because a signature may contain zero bytes, which would
    // end a C string.
    WriteFile(*dir / "data.sig", std::string(signature.begin(), signature.end()));
    const std::string pub = (*dir / "a.pub").string();
    // The dgst command needs a bare public key, so it is first extracted from the certificate. The
    // two commands are joined with &&, so a failed extraction also gives a non-zero status.
    Outcome checked =
        Shell("openssl x509 -pubkey -noout -in " + (*dir / "a.pem").string() + " > " +
              pub + " && openssl dgst -sha256 -verify " + pub + " -signature " +
              (*dir / "data.sig").string() + " " + (*dir / "data").string());
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// Errors that start in the algorithm layer must reach callers of the signature layer in a usable
// form: key trouble as SignatureGenerationException, an unknown method under its own type.
TEST_F(SignaturePeerTest, UnusableKeysAreReportedAsSignatureErrors) {
    Ref<Document> document = ParseXml(kSoapRequest);
    // Left unset, so the sign algorithm gets a null key and fails when it tries to parse it.
    Ref<Crypto::PrivateKey> broken;
    try {
        SignRequest(document.GetPtr(), XMLDSIG_MORE_RSA_SHA256, broken);
        FAIL();
    } catch (const SignatureGenerationException& e) {
        // The text is the one SignAlgorithmImpl raises; only the exception type differs from a
        // direct call.
        EXPECT_EQ(e.GetMessage(), "Crypto Exception: Invalid or unsupported private key");
    }
    // The failed attempt had already added its Signature element to the first document, so the
    // second case starts from a new one.
    Ref<Document> again = ParseXml(kSoapRequest);
    EXPECT_THROW(SignRequest(again.GetPtr(), "urn:rsa-md5", PrivateKeyOf("a")),
                 UnsupportedSignAlgorithmException);
}

}  // namespace
