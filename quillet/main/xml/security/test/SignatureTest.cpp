/*
 * Exercises XML signatures from building the element tree to refusing a bad one. The fixture
 * parses a small document anew for each test and creates a signature whose context is the
 * document's root; references added to it resolve their URIs in that tree, then digest the
 * canonical form of what they find. The signature element starts outside the document, so a test
 * that needs it inside appends it before computing digests. The verification test relies on the
 * order of checks: required URIs and digests first, then the key selector, then the signature
 * value and the key. A separate table covers URI resolution.
 */
#include "quillet/main/xml/security/Signature.h"

#include <gtest/gtest.h>

#include "lib/ssl/ssl.h"
#include "quillet/main/xml/security/Identifiers.h"
#include "quillet/main/xml/security/test/TestXml.h"
#include "quillet/system/StringUtil.h"

using namespace Quillet;
using namespace Quillet::Xml;
using namespace Quillet::Xml::Security;
using namespace Quillet::Xml::Security::Test;

namespace {

// Hands out a fixed list of keys and records how it was asked, so a test can tell whether
// verification got as far as needing a key.
class FixedKeys : public KeySelector, public ObjectImpl {
  public:
    explicit FixedKeys(std::vector<Ref<Crypto::PublicKey>> keys)
        : _keys(std::move(keys)) {}
    void GetVerificationKeys(const KeyInfo* keyInfo,
                             std::vector<Ref<Crypto::PublicKey>>& keys) override {
        ++calls;
        seen = keyInfo;
        // Appends to the caller's vector without clearing it, so keys already there stay in front.
        keys.insert(keys.end(), _keys.begin(), _keys.end());
    }
    int calls = 0;
    const KeyInfo* seen = nullptr;

  private:
    std::vector<Ref<Crypto::PublicKey>> _keys;
};

// The writer fills the local string directly, so the text is complete once Write returns.
std::string Serialize(Node* node) {
    std::string out;
    StackStringWriter writer(out);
    node->Write(&writer);
    return out;
}

// Qualified names of the direct child elements in order; text and other nodes are skipped.
std::vector<std::string> ChildNames(Node* node) {
    std::vector<std::string> names;
    for (Node* n = node->GetFirstChild(); n; n = n->GetNextSibling())
        if (auto* e = dynamic_cast<ElementNode*>(n))
            names.push_back(e->GetQualifiedName());
    return names;
}

// The node must be an element, because the result of the cast is used directly.
std::string AlgorithmOf(Node* node) {
    std::string value;
    dynamic_cast<ElementNode*>(node)->GetAttribute("Algorithm", value);
    return value;
}

// The two ids differ on purpose: "ts" sits in a prefixed, capitalized wsu:Id and "body" in a plain
// id. The body does not use the wsu prefix, so exclusive canonicalization leaves that declaration
// out of its digest input.
const char* kDocument =
    "<r:root xmlns:r='urn:r' xmlns:wsu='urn:wsu'>"
    "<r:head wsu:Id='ts'><r:t>1</r:t></r:head>"
    "<r:body id='body'>text</r:body>"
    "</r:root>";

class SignatureTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, since digests need the SSL library loaded.
    static void SetUpTestSuite() { SSLLoadSharedLibraries(nullptr); }
    // A new tree per test keeps an appended signature or a changed text from reaching the next
    // test.
    void SetUp() override {
        document = ParseXml(kDocument);
        root = document->GetRootElement();
    }
    // The root is the context for resolving references, but the new signature is not inserted into
    // it.
    Ref<Signature> Make(const std::string& prefix = "ds") {
        return CreateSignature(root, EXC_C14N, XMLDSIG_MORE_RSA_SHA256, prefix);
    }
    Ref<Document> document;
    Ref<ElementNode> root;
};

// Pins the order of the children and where the transforms go: setting the canonicalization method
// puts Transforms ahead of DigestMethod. DigestValue and SignatureValue appear as a pair of tags,
// unlike the childless DigestMethod, because they hold an empty text node from the start.
TEST_F(SignatureTest, ElementTreeWithPrefix) {
    Ref<Signature> signature = Make();
    Ref<SignatureReference> reference = signature->AddReference("#body", XMLDSIG_SHA1);
    reference->SetCanonicalizationMethod(EXC_C14N);
    EXPECT_EQ(
        Serialize(signature->GetElement()),
        "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
        "<ds:CanonicalizationMethod "
        "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
        "<ds:SignatureMethod "
        "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
        "<ds:Reference URI=\"#body\"><ds:Transforms><ds:Transform "
        "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
        "<ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
        "<ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>"
        "<ds:SignatureValue></ds:SignatureValue></ds:Signature>");
    // Placing the signature is left to the caller; creating it must not alter the document that is
    // to be signed.
    EXPECT_EQ(signature->GetElement()->GetParent(), nullptr);
}

TEST_F(SignatureTest, EmptyPrefixDeclaresDefaultNamespace) {
    Ref<Signature> signature = Make("");
    ElementNode* element = signature->GetElement();
    EXPECT_EQ(element->GetQualifiedName(), "Signature");
    AttributeMap attributes;
    element->GetAttributes(attributes);
    // Comparing the whole map also proves that the namespace declaration is the sole attribute.
    EXPECT_EQ(attributes, (AttributeMap{{"xmlns", XMLDSIG_NAMESPACE}}));
    EXPECT_EQ(ChildNames(element),
              (std::vector<std::string>{"SignedInfo", "SignatureValue"}));
}

// Calls come in the wrong order and twice each. The second canonicalization method replaces
// "urn:first", and the repeated enveloped transform adds nothing, which leaves two transforms.
TEST_F(SignatureTest, TransformsKeepOneOfEachInOrder) {
    Ref<Signature> signature = Make();
    Ref<SignatureReference> reference = signature->AddReference("", XMLDSIG_SHA1);
    reference->SetCanonicalizationMethod("urn:first");
    reference->AddEnvelopedSignatureTransform();
    reference->SetCanonicalizationMethod(EXC_C14N);
    reference->AddEnvelopedSignatureTransform();
    ElementNode* element = reference->GetElement();
    EXPECT_EQ(
        ChildNames(element),
        (std::vector<std::string>{"ds:Transforms", "ds:DigestMethod", "ds:DigestValue"}));
    Node* transforms = element->GetFirstChild();
    ASSERT_EQ(ChildNames(transforms).size(), 2u);
    // The enveloped transform comes first although it was added after the canonicalization method.
    // It works on nodes, so it has to run before canonicalization turns them into bytes.
    EXPECT_EQ(AlgorithmOf(transforms->GetFirstChild()), XMLDSIG_ENVELOPED_SIGNATURE);
    EXPECT_EQ(AlgorithmOf(transforms->GetLastChild()), EXC_C14N);
    EXPECT_EQ(reference->GetCanonicalizationMethod(), EXC_C14N);
    EXPECT_TRUE(reference->HasEnvelopedSignatureTransform());

    // Starts with one null entry: a final size of 2 rather than 3 shows that GetReferences
    // discards the old content.
    std::vector<Ref<SignatureReference>> references{Ref<SignatureReference>()};
    signature->AddReference("#ts", XMLENC_SHA256);
    signature->GetReferences(references);
    ASSERT_EQ(references.size(), 2u);
    EXPECT_EQ(references[0], reference);
    EXPECT_EQ(references[1]->GetURI(), "#ts");
    // A reference without a canonicalization method reports an empty string.
    EXPECT_EQ(references[1]->GetCanonicalizationMethod(), "");
}

// One lookup, with the root element of the document as context.
struct ResolveCase {
    const char* name;
    const char* document;
    const char* uri;
    const char* expectedName;  // null: nothing; "!dup": DuplicateURIException
};

// The names id, Id and ID count as identifiers under any prefix, while "iD" and "ident" do not.
// Elements marked xsi:nil are searched like others, both for their own id and for duplicates below
// them. A URI that is neither empty nor starts with '#' finds nothing.
const ResolveCase kResolveCases[] = {
    {"EmptyIsContext", "<a><b id='x'/></a>", "", "a"},
    {"PlainId", "<a><b id='x'/></a>", "#x", "b"},
    {"CapitalizedId", "<a><b Id='x'/></a>", "#x", "b"},
    {"UpperId", "<a><b ID='x'/></a>", "#x", "b"},
    {"PrefixedId", "<a xmlns:wsu='urn:w'><b wsu:Id='x'/></a>", "#x", "b"},
    {"ContextItself", "<a id='x'><b/></a>", "#x", "a"},
    {"OtherCaseIsNoId", "<a><b iD='x'/><c ident='x'/></a>", "#x", nullptr},
    {"WithoutHash", "<a><b id='x'/></a>", "x", nullptr},
    {"OtherScheme", "<a><b id='x'/></a>", "http://example.com/#x", nullptr},
    {"Unknown", "<a><b id='x'/></a>", "#y", nullptr},
    {"Duplicate", "<a><b id='x'/><c><d Id='x'/></c></a>", "#x", "!dup"},
    {"DuplicateInsideNilElement",
     "<a xmlns:xsi='urn:xsi'><b id='x'/><c xsi:nil='true'><d id='x'/></c></a>", "#x",
     "!dup"},
    {"IdOnNilElement", "<a xmlns:xsi='urn:xsi'><c xsi:nil='true' id='x'/></a>", "#x",
     "c"},
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, Resolves) {
    const ResolveCase& c = GetParam();
    Ref<Document> document = ParseXml(c.document);
    UniqueURIResolver resolver;
    // Starts out as the root, so the cases that expect nothing also prove that Resolve resets the
    // result.
    Ref<ElementNode> result(document->GetRootElement());
    if (c.expectedName && std::string(c.expectedName) == "!dup") {
        try {
            resolver.Resolve(document->GetRootElement(), c.uri, result);
            FAIL();
        } catch (const DuplicateURIException& e) {
            // The message names the bare id, without the '#' of the URI.
            EXPECT_EQ(e.GetMessage(), "Duplicate URI found: x");
        }
        return;
    }
    resolver.Resolve(document->GetRootElement(), c.uri, result);
    if (!c.expectedName) {
        EXPECT_EQ(result, nullptr);
    } else {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->GetName(), c.expectedName);
    }
}

// The case name becomes part of the test name, so it has to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Uri, ResolveTest, ::testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty URI means the context itself, but a document or a text node is no element and therefore
// gives null. A null context is accepted too.
TEST(UriResolverTest, NonElementContextGivesNothing) {
    Ref<Document> document = ParseXml("<a id='x'>t</a>");
    UniqueURIResolver resolver;
    Ref<ElementNode> result;
    resolver.Resolve(document.GetPtr(), "", result);
    EXPECT_EQ(result, nullptr);
    resolver.Resolve(document->GetRootElement()->GetFirstChild(), "", result);
    EXPECT_EQ(result, nullptr);
    resolver.Resolve(nullptr, "#x", result);
    EXPECT_EQ(result, nullptr);
}

// Each failure has its own exception type. The order of the steps matters: "#body" does resolve,
// so the later errors come from the algorithms and not from the lookup.
TEST_F(SignatureTest, ReferentFailures) {
    Ref<Signature> signature = Make();
    Ref<SignatureReference> missing = signature->AddReference("#nowhere", XMLDSIG_SHA1);
    try {
        missing->GetReferent();
        FAIL();
    } catch (const MissingReferentException& e) {
        EXPECT_EQ(e.GetMessage(), "The URI could not be resolved: #nowhere");
    }
    // Digesting needs a registered canonicalization method; empty is none.
    Ref<SignatureReference> body = signature->AddReference("#body", XMLDSIG_SHA1);
    EXPECT_THROW(body->UpdateDigest(), UnsupportedCanonicalizationException);
    body->SetCanonicalizationMethod(EXC_C14N);
    Ref<SignatureReference> unknownDigest = signature->AddReference("#body", "urn:md5");
    // With a valid canonicalization method set, the unknown digest algorithm is the one thing left
    // to fail.
    unknownDigest->SetCanonicalizationMethod(EXC_C14N);
    EXPECT_THROW(unknownDigest->UpdateDigest(), UnsupportedHashAlgorithmException);
}

// Follows two references through signing and tampering: one to the body alone and one to the whole
// root, which contains the body and the signature.
TEST_F(SignatureTest, DigestOfReferentAfterTransforms) {
    Ref<Signature> signature = Make();
    Ref<SignatureReference> body = signature->AddReference("#body", XMLDSIG_SHA1);
    body->SetCanonicalizationMethod(EXC_C14N);
    Ref<SignatureReference> whole = signature->AddReference("", XMLENC_SHA256);
    whole->AddEnvelopedSignatureTransform();
    whole->SetCanonicalizationMethod(EXC_C14N);
    // Must precede the digests: only with the signature inside the root does the enveloped
    // transform have something to leave out.
    root->AppendElementChild(signature->GetElement());

    body->UpdateDigest();
    whole->UpdateDigest();
    // DigestValue is the last child of a Reference, and its text node holds the base64 digest; 20
    // bytes of SHA-1 give 28 characters.
    auto digestText = [](SignatureReference* r) {
        Node* value = r->GetElement()->GetLastChild();
        return dynamic_cast<TextNode*>(value->GetFirstChild())->GetText();
    };
    // Digest of "<r:body xmlns:r="urn:r" id="body">text</r:body>".
    EXPECT_EQ(digestText(body.GetPtr()), "vg1ha9i0v2yLjWMPBqLCMCUJWn8=");
    EXPECT_TRUE(body->VerifyDigest());
    EXPECT_TRUE(whole->VerifyDigest());

    // The digests stay valid while only the Signature element changes.
    signature->AddReference("#ts", XMLDSIG_SHA1);
    EXPECT_TRUE(whole->VerifyDigest());

    // The body lies inside the root, so one changed text breaks both digests.
    dynamic_cast<TextNode*>(FindById(root.GetPtr(), "body")->GetFirstChild())
        ->SetText("changed");
    EXPECT_FALSE(body->VerifyDigest());
    EXPECT_FALSE(whole->VerifyDigest());

    // A stored value that cannot be decoded makes VerifyDigest return false instead of throwing.
    dynamic_cast<TextNode*>(body->GetElement()->GetLastChild()->GetFirstChild())
        ->SetText("not base64!");
    EXPECT_FALSE(body->VerifyDigest());
}

TEST_F(SignatureTest, KeyInfoIsReplacedNotAdded) {
    Ref<Signature> signature = Make();
    Ref<Crypto::Certificate> first, second;
    // Arbitrary bytes are enough, as the test looks at their base64 form alone: 1, 2, 3 become
    // "AQID" and 0xff becomes "/w==".
    const uint8_t a[] = {1, 2, 3}, b[] = {0xff};
    Crypto::CreateCertificate(a, sizeof a, first);
    Crypto::CreateCertificate(b, sizeof b, second);
    ElementNode* element = signature->GetElement();

    // Both certificates share one X509Data, in the order given.
    signature->SetX509KeyInfo({first, second});
    EXPECT_EQ(Serialize(element->GetLastChild()),
              "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>AQID</ds:X509Certificate>"
              "<ds:X509Certificate>/w==</ds:X509Certificate></ds:X509Data></ds:KeyInfo>");

    Ref<ElementNode> token, other;
    CreateElement("wsse", "SecurityTokenReference", token);
    CreateElement("", "Other", other);
    // Replaces the certificates inside KeyInfo; the child list checked next still holds a single
    // KeyInfo, in last place.
    signature->SetKeyInfoContent(token);
    EXPECT_EQ(
        ChildNames(element),
        (std::vector<std::string>{"ds:SignedInfo", "ds:SignatureValue", "ds:KeyInfo"}));
    EXPECT_EQ(Serialize(element->GetLastChild()),
              "<ds:KeyInfo><wsse:SecurityTokenReference/></ds:KeyInfo>");
    signature->SetKeyInfoContent(other);
    EXPECT_EQ(Serialize(element->GetLastChild()), "<ds:KeyInfo><Other/></ds:KeyInfo>");

    // Going back from custom content to certificates replaces it in the same way.
    signature->SetX509KeyInfo({second});
    EXPECT_EQ(
        ChildNames(element),
        (std::vector<std::string>{"ds:SignedInfo", "ds:SignatureValue", "ds:KeyInfo"}));
    EXPECT_EQ(Serialize(element->GetLastChild()),
              "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>/w==</ds:X509Certificate>"
              "</ds:X509Data></ds:KeyInfo>");
}

// The call counters show how far each verification got, and the unusable key would throw if it
// were parsed too early.
TEST_F(SignatureTest, VerifyStopsBeforeKeysOnBadReferences) {
    Ref<Crypto::PublicKey> key;
    const uint8_t junk[] = {0x30, 0x00};
    // Creating a key from these bytes succeeds; they are rejected when the key is put to use at
    // the end of the test.
    Crypto::CreatePublicKey(junk, sizeof junk, key);
    Ref<FixedKeys> keys(new FixedKeys({key}));
    Ref<FixedKeys> none(new FixedKeys({}));

    Ref<Signature> signature = Make();
    Ref<SignatureReference> body = signature->AddReference("#body", XMLDSIG_SHA1);
    body->SetCanonicalizationMethod(EXC_C14N);
    // Makes the stored digest match, so later failures cannot come from the reference.
    body->UpdateDigest();

    // A required URI outside every referent, or not of the "#ID" form.
    EXPECT_FALSE(signature->Verify(keys.GetPtr(), {"#ts"}));
    EXPECT_FALSE(signature->Verify(keys.GetPtr(), {"body"}));
    // Both calls failed on the required URIs, before the selector was consulted.
    EXPECT_EQ(keys->calls, 0);

    // Digests hold: the keys are asked for, with the (absent) key information.
    try {
        // The empty string among the required URIs does not stop the check here, although "#body"
        // is the one reference.
        signature->Verify(none.GetPtr(), {"#body", ""});
        FAIL();
    } catch (const SignatureVerificationException& e) {
        EXPECT_EQ(e.GetMessage(), "No verification key available.");
    }
    EXPECT_EQ(none->calls, 1);
    // The signature has no KeyInfo element, so the selector receives null.
    EXPECT_EQ(none->seen, nullptr);
    // Never signed: the empty value fails before any key is parsed.
    EXPECT_FALSE(signature->Verify(keys.GetPtr(), {"#body"}));
    // The selector was asked this time, yet the call returned false without an exception, so the
    // bad key was not parsed.
    EXPECT_EQ(keys->calls, 1);

    auto* value = dynamic_cast<TextNode*>(
        signature->GetElement()->FindChildElement("SignatureValue")->GetFirstChild());
    // Text that is not base64 counts as a failed verification, not as an error.
    value->SetText("*not base64*");
    EXPECT_FALSE(signature->Verify(keys.GetPtr(), {}));
    // A key that cannot be parsed ends the verification.
    value->SetText("AAAA");
    // "AAAA" decodes to three bytes, so unlike the empty and undecodable values it lets
    // verification reach the key.
    try {
        signature->Verify(keys.GetPtr(), {});
        FAIL();
    } catch (const SignatureVerificationException& e) {
        // The error from the crypto layer arrives as a SignatureVerificationException with its
        // origin in front of the message.
        EXPECT_EQ(e.GetMessage(),
                  "Crypto Exception: Invalid or unsupported format of the public key");
    }
}

}  // namespace
