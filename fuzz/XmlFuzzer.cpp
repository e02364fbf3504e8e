// The XML tree parser in strict mode, as the configuration loader and the
// signature code use it: one parser reused across documents, as the pool
// hands them out. A document that parses is walked the way its readers walk
// it, and what the serializer writes of it must parse again.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::Xml;

namespace {

XMLParser* Parser() {
    static XMLParser* parser = [] {
        Ref<XMLHandler> handler;
        CreateDocHandler(handler);
        Ref<XMLParser> made;
        CreateXMLParser(handler.GetPtr(), made);
        return made.Release();
    }();
    return parser;
}

// Namespace lookups climb the ancestors, so each costs the element's depth;
// the first elements are enough to exercise them without making a deep
// document quadratic here.
constexpr int NamespaceLookups = 256;
constexpr size_t MaxPrettyDepth = 256;

// The depth of the tree.
size_t Walk(Document* document) {
    std::vector<std::pair<Node*, size_t>> pending{{document, 0}};
    int lookups = 0;
    size_t deepest = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (node->GetType() == Node::ELEMENT_NODE && lookups++ < NamespaceLookups) {
            auto* element = dynamic_cast<ElementNode*>(node);
            QName qname;
            element->GetQName(qname);
            AttributeMap attributes;
            element->GetAttributes(attributes);
            std::string value;
            for (const auto& [name, ignored] : attributes) {
                size_t colon = name.find(':');
                if (colon == std::string::npos) continue;
                QName attribute;
                element->LookupNamespace(name.substr(0, colon), attribute.first);
                attribute.second = name.substr(colon + 1);
                element->GetAttributeNS(attribute, value);
            }
            IsNil(element);
            if (Node* parent = element->GetParent()) parent->FindChildElementNS(qname);
        }
        for (Node* child = node->GetFirstChild(); child; child = child->GetNextSibling())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

std::string Serialized(const Document* document, bool pretty) {
    Ref<StringWriter> writer;
    CreateStringWriter(writer);
    if (pretty)
        document->WritePretty(writer.GetPtr());
    else
        document->Write(writer.GetPtr());
    return writer->GetString();
}

void MustParse(const std::string& text, const char* what) {
    Ref<Document> again;
    try {
        Parser()->Parse(text, true, again);
    } catch (const XMLParseException& e) {
        std::fprintf(stderr, "%s output does not parse: %s\n---\n%s\n---\n", what,
                     e.GetMessage().c_str(), text.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Ref<Document> document;
    try {
        Parser()->Parse(text, true, document);
    } catch (const XMLParseException&) {
        return 0;
    }
    size_t depth = Walk(document.GetPtr());
    // The tree holds UTF-8 whatever the input's encoding; so does its output.
    document->SetEncoding("UTF-8");
    MustParse(Serialized(document.GetPtr(), false), "compact");
    // Indentation grows with depth, so the pretty form of a deep tree is
    // quadratic in its size.
    if (depth <= MaxPrettyDepth) MustParse(Serialized(document.GetPtr(), true), "pretty");
    return 0;
}
