/*
 * Writes an element and its subtree in exclusive canonical form, where equivalent markup yields
 * the same bytes. Canonicalize first gathers the namespace declarations in scope at the start
 * element, then walks the tree with an explicit stack, reading children through a filtered
 * iterator. Every stack level carries two maps, the declarations in scope and those already
 * written, and comparing them decides which declarations a start tag needs. Start tags are
 * collected as attribute records, sorted by a key and then escaped.
 */
#include "quillet/main/xml/security/Canonicalizer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "quillet/system/Writer.h"

namespace Quillet::Xml::Security {

namespace {

// Bound to the prefix "xml" by definition; never declared in the output.
constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Writer takes a 32-bit length, so longer data is cut: 3000000000 bytes go out as 2147483647 and
// then 852516353. A length of zero writes nothing.
void WriteBytes(Writer* writer, const char* data, size_t length) {
    while (length > 0) {
        size_t piece = std::min<size_t>(length, INT32_MAX);
        writer->Write(data, static_cast<int32_t>(piece));
        data += piece;
        length -= piece;
    }
}

void WriteText(Writer* writer, const std::string& text) {
    WriteBytes(writer, text.data(), text.size());
}

void WriteLiteral(Writer* writer, const char* text) {
    WriteBytes(writer, text, strlen(text));
}

// Returns null for a character that is copied unchanged. A carriage return needs a reference
// because a parser reading the output would otherwise turn it into a line feed; quotes, tabs and
// line feeds survive in text as they are.
const char* TextEntity(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '\r':
            return "&#xD;";
        default:
            return nullptr;
    }
}

// Tab, line feed and carriage return become references because a parser replaces the literal
// characters in attribute values by spaces. Unlike in text, '>' stays as it is.
const char* AttributeEntity(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '"':
            return "&quot;";
        case '\t':
            return "&#x9;";
        case '\n':
            return "&#xA;";
        case '\r':
            return "&#xD;";
        default:
            return nullptr;
    }
}

// Runs without special characters go out in one piece.
void WriteEscaped(Writer* writer, const std::string& text, const char* (*entity)(char)) {
    const char* data = text.data();
    // Start of the part not yet written. For "a<b" the loop writes "a" and "&lt;" at index 1 and
    // sets run to 2, and the call after the loop writes "b". Working by bytes is sound in UTF-8,
    // where these ASCII characters never occur inside a longer sequence.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* replacement = entity(data[i]);
        if (!replacement) continue;
        WriteBytes(writer, data + run, i - run);
        WriteLiteral(writer, replacement);
        run = i + 1;
    }
    WriteBytes(writer, data + run, text.size() - run);
}

// Splits at the first colon, so "xmlns:a" gives "xmlns" and "a". Both outputs are set on either
// path because the caller reuses its strings.
void SplitName(const std::string& name, std::string& prefix, std::string& localName) {
    size_t colon = name.find(':');
    if (colon == std::string::npos) {
        prefix.clear();
        localName = name;
    } else {
        prefix = name.substr(0, colon);
        localName = name.substr(colon + 1);
    }
}

// A space sorts below every character of a name or URI, which gives the
// canonical order: default declaration, prefixed declarations by prefix,
// attributes without namespace by local name, then by namespace URI and
// local name.
std::string SortKey(const AttributeRecord& record, const NamespaceMap& inScope) {
    // With prefix a bound to "urn:x", the names xmlns, xmlns:b, id and a:id get the keys "  ", "
    // b", " id" and "urn:x id", which sort in just that order.
    if (record.prefix.empty() && record.localName == "xmlns") return "  ";
    if (record.prefix == "xmlns") return "  " + record.localName;
    if (!record.prefix.empty()) {
        auto it = inScope.find(record.prefix);
        // The key uses the URI and not the prefix, so renaming a prefix does not change the order
        // of attributes.
        if (it != inScope.end()) return it->second + " " + record.localName;
        if (record.prefix == "xml")
            return std::string(kXmlNamespace) + " " + record.localName;
    }
    return " " + record.localName;
}

// Adds a declaration for the prefix unless an enclosing output element has already written the
// same binding. If a parent wrote a="u", a child using a with "u" adds nothing, while one where a
// means "v" adds xmlns:a="v". A prefix without a binding in scope adds nothing either.
void RenderPrefix(const std::string& prefix, const NamespaceMap& inScope,
                  NamespaceMap& rendered, AttributeList& out) {
    if (prefix == "xml") return;
    auto scoped = inScope.find(prefix);
    if (scoped == inScope.end()) return;
    const std::string& uri = scoped->second;
    auto written = rendered.find(prefix);
    if (written != rendered.end() && written->second == uri) return;
    if (!prefix.empty()) {
        out.push_back({"xmlns", prefix, uri});
    } else {
        // An empty default namespace is written only to undo a rendered one.
        if (written == rendered.end() && uri.empty()) return;
        out.push_back({"", "xmlns", uri});
    }
    // Recorded at once, so that a second use of the prefix on the same element does not declare it
    // twice.
    rendered[prefix] = uri;
}

void WriteQualifiedName(Writer* writer, const ElementNode* element) {
    const std::string& prefix = element->GetPrefix();
    if (!prefix.empty()) {
        WriteText(writer, prefix);
        WriteLiteral(writer, ":");
    }
    WriteText(writer, element->GetName());
}

// One element level of the walk; a child starts from copies of these maps, so
// nothing rendered in one subtree is visible to its siblings.
struct Level {
    const ElementNode* element;
    // What the source tree declares at this element, whether or not it was written.
    NamespaceMap inScope;
    // What the output has declared on this element and its ancestors.
    NamespaceMap rendered;
    FilteredNodeIterator child;
};

}  // namespace

// ---- filters ---------------------------------------------------------------

bool AcceptAllNodesFilter::Accept(const Node*) const {
    return true;
}

ExcludeNodeFilter::ExcludeNodeFilter(Node* excluded) : _excluded(excluded) {}

// Compares identity, not content. As the walk never enters a rejected node, its whole subtree is
// left out.
bool ExcludeNodeFilter::Accept(const Node* node) const {
    return node != _excluded.GetPtr();
}

bool SkipWsAndCommentsFilter::Accept(const Node* node) const {
    if (node->GetType() == Node::COMMENT_NODE) return false;
    if (node->GetType() != Node::TEXT_NODE) return true;
    const auto* text = dynamic_cast<const TextNode*>(node);
    if (!text) return true;
    const std::string& value = text->GetText();
    // Text that is empty or consists only of these four characters is rejected; one other
    // character keeps the whole node, including its surrounding white space.
    return value.find_first_not_of("\t\n\r ") != std::string::npos;
}

// The filter is not applied to the node given here, only to those reached through Enter and
// Advance.
FilteredNodeIterator::FilteredNodeIterator(Node* node, std::shared_ptr<NodeFilter> filter)
    : _node(node), _filter(std::move(filter)) {}

// Returns a new iterator on the first accepted child, sharing the filter and leaving this one in
// place. Without a node or an accepted child the result is empty.
FilteredNodeIterator FilteredNodeIterator::Enter() const {
    FilteredNodeIterator child(_node ? _node->GetFirstChild() : nullptr, _filter);
    child.SkipRejected();
    return child;
}

void FilteredNodeIterator::Advance() {
    if (!_node) return;
    _node = _node->GetNextSibling();
    SkipRejected();
}

void FilteredNodeIterator::SkipRejected() {
    while (_node && _filter && !_filter->Accept(_node)) _node = _node->GetNextSibling();
}

// ---- canonicalizer ---------------------------------------------------------

C14NCanonicalizerExclusive::C14NCanonicalizerExclusive(
    std::vector<std::string> inclusivePrefixes)
    : _inclusivePrefixes(std::move(inclusivePrefixes)) {}

// Declares the prefixes of the element and its attributes. The element's prefix may be empty,
// which stands for the default namespace.
void C14NCanonicalizerExclusive::RenderVisiblyUsedNamespaces(const ElementNode* element,
                                                             const NamespaceMap& inScope,
                                                             NamespaceMap& rendered,
                                                             const AttributeList& regular,
                                                             AttributeList& out) const {
    RenderPrefix(element->GetPrefix(), inScope, rendered, out);
    // Unprefixed attributes are in no namespace, so they use no default.
    for (const AttributeRecord& attribute : regular)
        if (!attribute.prefix.empty())
            RenderPrefix(attribute.prefix, inScope, rendered, out);
}

// Listed prefixes are declared wherever they are in scope, even if the element does not use them.
// "#default" names the default namespace, stored under the empty prefix.
void C14NCanonicalizerExclusive::RenderInclusiveNamespaces(const NamespaceMap& inScope,
                                                           NamespaceMap& rendered,
                                                           AttributeList& out) const {
    for (const std::string& prefix : _inclusivePrefixes)
        RenderPrefix(prefix == "#default" ? std::string() : prefix, inScope, rendered,
                     out);
}

void C14NCanonicalizerExclusive::Canonicalize(const FilteredNodeIterator& start,
                                              Writer* writer) const {
    Node* startNode = start.GetNode();
    // An empty iterator raises the same exception as the failed reference cast below, so callers
    // see one error for any start that is not an element.
    if (!startNode) throw std::bad_cast();
    const ElementNode& apex = dynamic_cast<const ElementNode&>(*startNode);

    // The declaration nearest to the start element wins.
    NamespaceMap inScope;
    AttributeMap attributes;
    // Walks upwards, and emplace leaves an existing entry alone, so outer declarations only fill
    // gaps. The ancestors are not written themselves, but the subtree may use prefixes they
    // declare.
    for (const Node* n = &apex; n && n->GetType() == Node::ELEMENT_NODE;
         n = n->GetParent()) {
        const auto* element = dynamic_cast<const ElementNode*>(n);
        if (!element) break;
        attributes.clear();
        element->GetAttributes(attributes);
        for (const auto& [name, value] : attributes) {
            if (name == "xmlns")
                inScope.emplace(std::string(), value);
            else if (name.size() > 6 && name.compare(0, 6, "xmlns:") == 0)
                inScope.emplace(name.substr(6), value);
        }
    }

    // Writes the start tag; updates both maps for the element's level.
    auto open = [&](const ElementNode* element, NamespaceMap& scope,
                    NamespaceMap& rendered) {
        WriteLiteral(writer, "<");
        WriteQualifiedName(writer, element);

        AttributeMap own;
        element->GetAttributes(own);
        AttributeList regular;
        std::string prefix, localName;
        for (const auto& [name, value] : own) {
            SplitName(name, prefix, localName);
            // Declarations only update the scope and reach the output through RenderPrefix alone,
            // so an unused one disappears: <a xmlns:b="u"/> becomes <a></a>.
            if (prefix == "xmlns") {
                if (!localName.empty()) scope[localName] = value;
            } else if (prefix.empty() && localName == "xmlns") {
                scope[std::string()] = value;
            } else {
                regular.push_back({prefix, localName, value});
            }
        }
        AttributeList out = regular;
        // Runs after the loop above because a prefix may be declared by an attribute that comes
        // later than its use.
        RenderInclusiveNamespaces(scope, rendered, out);
        RenderVisiblyUsedNamespaces(element, scope, rendered, regular, out);

        // The entries point into out, which must not grow from here on.
        std::vector<std::pair<std::string, const AttributeRecord*>> sorted;
        sorted.reserve(out.size());
        for (const AttributeRecord& record : out)
            sorted.emplace_back(SortKey(record, scope), &record);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : sorted) {
            const AttributeRecord& record = *entry.second;
            WriteLiteral(writer, " ");
            if (!record.prefix.empty()) {
                WriteText(writer, record.prefix);
                WriteLiteral(writer, ":");
            }
            WriteText(writer, record.localName);
            WriteLiteral(writer, "=\"");
            WriteEscaped(writer, record.value, AttributeEntity);
            WriteLiteral(writer, "\"");
        }
        WriteLiteral(writer, ">");
    };

    // An explicit stack: the depth of a tree built by code has no bound.
    std::vector<Level> stack;
    // The apex starts with nothing rendered, so bindings inherited from outside the subtree are
    // written where they are first needed.
    stack.push_back({&apex, std::move(inScope), NamespaceMap(), FilteredNodeIterator()});
    open(&apex, stack.back().inScope, stack.back().rendered);
    stack.back().child = start.Enter();

    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.child.IsEmpty()) {
            WriteLiteral(writer, "</");
            WriteQualifiedName(writer, level.element);
            WriteLiteral(writer, ">");
            stack.pop_back();
            continue;
        }
        Node* node = level.child.GetNode();
        // Moves on before the child is handled: the push_back below may reallocate the stack and
        // leave level dangling, so level must not be touched after it.
        level.child.Advance();
        switch (node->GetType()) {
            case Node::TEXT_NODE:
                if (const auto* text = dynamic_cast<const TextNode*>(node))
                    WriteEscaped(writer, text->GetText(), TextEntity);
                break;
            case Node::CDATA_NODE:
                // The characters of the section, escaped like any other text.
                for (const Node* c = node->GetFirstChild(); c; c = c->GetNextSibling())
                    if (const auto* text = dynamic_cast<const TextNode*>(c))
                        WriteEscaped(writer, text->GetText(), TextEntity);
                break;
            case Node::ELEMENT_NODE:
                if (const auto* element = dynamic_cast<const ElementNode*>(node)) {
                    // Both maps are copied before open changes them, which keeps the parent's
                    // level intact for the next sibling.
                    Level next{element, level.inScope, level.rendered,
                               FilteredNodeIterator(node, level.child.GetFilter())};
                    open(element, next.inScope, next.rendered);
                    next.child = next.child.Enter();
                    stack.push_back(std::move(next));
                }
                break;
            default:  // comments; elements hold no other kind
                break;
        }
    }
}

}  // namespace Quillet::Xml::Security
