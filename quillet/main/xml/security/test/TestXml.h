/*
 * Turns text into a node tree, finds elements in it by id and writes canonical output to a string.
 */
#pragma once
// Parsing and lookup helpers shared by the tests of this directory.

#include <string>

#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/main/xml/security/Canonicalizer.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Quillet::Xml::Security::Test {

// The local references keep handler and parser alive until Parse has filled in the document.
inline Ref<Document> ParseXml(const std::string& text) {
    Ref<XMLHandler> handler;
    CreateDocHandler(handler);
    Ref<XMLParser> parser;
    CreateXMLParser(handler.GetPtr(), parser);
    Ref<Document> document;
    parser->Parse(text, document);
    return document;
}

// The first element in document order whose "id" attribute has the value.
inline ElementNode* FindById(Node* node, const std::string& id) {
    // Walks the start node's following siblings as well as its subtree; recursion goes down one
    // level per call.
    for (Node* n = node; n; n = n->GetNextSibling()) {
        if (auto* e = dynamic_cast<ElementNode*>(n)) {
            std::string value;
            if (e->GetAttribute("id", value) && value == id) return e;
        }
        if (ElementNode* found = FindById(n->GetFirstChild(), id)) return found;
    }
    return nullptr;
}

// Without a filter each node from the start is passed on; the iterator takes over the filter
// given.
inline std::string Canonical(
    const CanonicalizerInt& c14n, Node* start,
    std::shared_ptr<NodeFilter> filter = std::make_shared<AcceptAllNodesFilter>()) {
    std::string out;
    StackStringWriter writer(out);
    c14n.Canonicalize(FilteredNodeIterator(start, std::move(filter)), &writer);
    return out;
}

}  // namespace Quillet::Xml::Security::Test
