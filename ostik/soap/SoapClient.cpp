#include "ostik/soap/SoapClient.h"

#include "ostik/soap/Deserializer.h"
#include "ostik/soap/SoapDeserializationVisitor.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Format.h"

namespace Ostik::Soap {
namespace {

using Quillet::Ref;
using Quillet::Xml::ElementNode;

constexpr std::string_view kFaultSuffix = "Fault";

std::string ChildText(const ElementNode* parent, const std::string& name) {
    const ElementNode* child = parent->FindChildElement(name);
    if (!child) return {};
    for (Quillet::Xml::Node* n = child->GetFirstChild(); n; n = n->GetNextSibling()) {
        if (n->GetType() != Quillet::Xml::Node::TEXT_NODE) continue;
        if (auto* text = dynamic_cast<Quillet::Xml::TextNode*>(n)) return text->GetText();
    }
    return {};
}

[[noreturn]] void ThrowInvalidDetail() {
    Ref<Fault::SystemError> fault(new Fault::SystemError("invalid response"));
    fault->Raise();
}

}  // namespace

void ParseFault(ElementNode* fault, const Version* version, Ref<MethodFault>& out,
                const std::string& description, const std::string& methodName) {
    const std::string faultString = ChildText(fault, "faultstring");
    const std::string message =
        Quillet::FormatString("Received SOAP response fault from [%1]: %2\n%3",
                              description, methodName, faultString);
    if (ChildText(fault, "faultcode") == "VersionMismatchFaultCode")
        throw Quillet::NotSupportedVersionException(faultString);
    const ElementNode* detail = fault->FindChildElement("detail");
    ElementNode* element = detail ? Quillet::Xml::GetFirstChildElement(detail) : nullptr;
    if (!element || element->GetName().size() <= kFaultSuffix.size())
        ThrowInvalidDetail();
    const std::string& name = element->GetName();
    const Type* type =
        version->FindType(name.substr(0, name.size() - kFaultSuffix.size()));
    Ref<SoapDeserializationVisitor> visitor;
    CreateSoapDeserializationVisitor(version, element, visitor, type, false);
    Ref<Any> value;
    Deserialize(visitor.GetPtr(), value, &GetServerGuidDefaults());
    Ref<MethodFault> read(CheckedCast<MethodFault>(value.GetPtr()));
    // An element that names a fault but holds none.
    if (!read) ThrowInvalidDetail();
    read->msg = message;
    out = read;
}

void ParseFaultResponse(Quillet::Reader* body, const Version* version,
                        Ref<MethodFault>& out, const std::string& description,
                        const std::string& methodName) {
    Ref<Quillet::Xml::XMLParserPool> pool;
    GetXmlParserPool(pool);
    Ref<Quillet::Xml::XMLParserPool::ParserLease> lease;
    pool->GetParser(lease);
    Ref<Quillet::Xml::Document> document;
    try {
        lease->parser->Parse(body, document);
    } catch (const Quillet::Xml::XMLParseException& e) {
        throw InvalidResponseException(
            Quillet::FormatString("at line number %1, %2", e.GetLine(), e.what()));
    }
    ElementNode* root = document ? document->GetRootElement() : nullptr;
    ElementNode* soapBody = root ? root->FindChildElement("Body") : nullptr;
    if (!soapBody) throw InvalidResponseException("Missing Body");
    ElementNode* fault = soapBody->FindChildElement("Fault");
    if (!fault) throw InvalidResponseException("Missing Fault");
    ParseFault(fault, version, out, description, methodName);
}

}  // namespace Ostik::Soap
