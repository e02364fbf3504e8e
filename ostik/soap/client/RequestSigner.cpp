#include "ostik/soap/client/RequestSigner.h"

#include "quillet/crypto/Certificate.h"
#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/security/Identifiers.h"
#include "quillet/main/xml/security/Signature.h"
#include "quillet/system/Exception.h"

namespace Ostik::Soap {
namespace {

using Quillet::Ref;
using Quillet::Xml::ElementNode;
namespace Sec = Quillet::Xml::Security;

constexpr const char* kWsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* kSaml2TokenType =
    "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLV2.0";
constexpr const char* kSamlIdValueType =
    "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLID";

ElementNode* Require(ElementNode* parent, const char* name) {
    ElementNode* child = parent ? parent->FindChildElement(name) : nullptr;
    if (!child) {
        throw Quillet::InvalidArgumentException(std::string("Missing ") + name +
                                                " element");
    }
    return child;
}

}  // namespace

RequestSigner::RequestSigner() { Quillet::Xml::CreateXMLParserPool(_parsers); }

RequestSigner::~RequestSigner() = default;

void RequestSigner::Sign(Quillet::Reader* buffer, Quillet::Crypto::PrivateKey* key,
                         Quillet::Writer* output) {
    Ref<Quillet::Xml::XMLParserPool::ParserLease> lease;
    _parsers->GetParser(lease);
    Ref<Quillet::Xml::Document> document;
    lease->parser->Parse(buffer, document);
    Ref<ElementNode> root(document ? document->GetRootElement() : nullptr);
    if (!root || root->GetName() != "Envelope")
        throw Quillet::InvalidArgumentException("Missing Envelope element");
    ElementNode* header = Require(root.GetPtr(), "Header");
    ElementNode* body = Require(root.GetPtr(), "Body");
    body->SetAttribute("xmlns:wsu", kWsuNamespace);
    body->SetAttribute("wsu:Id", "body");
    ElementNode* security = Require(header, "Security");
    Require(security, "Timestamp")->SetAttribute("wsu:Id", "wssu-timestamp");
    std::string assertionId;
    if (!Require(security, "Assertion")->GetAttribute("ID", assertionId))
        throw Quillet::InvalidArgumentException("Missing Assertion ID attribute");

    Ref<Sec::Signature> signature =
        Sec::CreateSignature(root, Sec::EXC_C14N, Sec::XMLDSIG_MORE_RSA_SHA256, "ds");
    for (const char* uri : {"#wssu-timestamp", "#body"}) {
        signature->AddReference(uri, Sec::XMLDSIG_SHA1)
            ->SetCanonicalizationMethod(Sec::EXC_C14N);
    }
    security->AppendElementChild(signature->GetElement());

    Ref<ElementNode> reference;
    Quillet::Xml::CreateElement("wsse", "SecurityTokenReference", reference);
    reference->SetAttribute("wsse11:TokenType", kSaml2TokenType);
    Ref<ElementNode> identifier;
    Quillet::Xml::CreateElement("wsse", "KeyIdentifier", identifier);
    identifier->SetAttribute("ValueType", kSamlIdValueType);
    Ref<Quillet::Xml::TextNode> text;
    Quillet::Xml::CreateTextNode(text);
    text->SetText(assertionId);
    identifier->AppendTextChild(text.GetPtr());
    reference->AppendElementChild(identifier.GetPtr());
    signature->SetKeyInfoContent(reference);

    signature->Sign(Ref<Quillet::Crypto::PrivateKey>(key));
    document->Write(output);
}

}  // namespace Ostik::Soap
