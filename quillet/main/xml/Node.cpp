/*
 * Builds, edits, searches, writes and tears down a tree of counted XML nodes. Insertions meet in
 * Link, which asks the new parent's AddChild for consent, detaches the child from an earlier
 * parent, splices the pointers and then calls OnChildAdded; RemoveChild undoes the links and calls
 * OnChildRemoved. Namespace URIs are not stored but looked up through the xmlns attributes of an
 * element and its ancestors. Output runs through WriteIndented, where the level carries both depth
 * and the choice of compact form. Nested elements are written, and whole trees destroyed, by loops
 * with their own stack or queue.
 */
#include "quillet/main/xml/NodeImpl.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace Quillet::Xml {

namespace {

// Nodes whose last reference was dropped while a subtree is being destroyed.
// Draining them from the outermost destructor keeps destruction iterative
// however deep or long the tree is. The list is chained through the nodes
// themselves, so the thread-local state has nothing to destroy at exit.
struct ReleaseQueue {
    // Top of a last-in, first-out chain through _previousSibling; each queued node stands for one
    // reference still to be dropped.
    NodeImpl* head = nullptr;
    bool draining = false;
};
thread_local ReleaseQueue tReleaseQueue;

}  // namespace

void NodeImpl::Defer(NodeImpl* node) {
    node->_previousSibling = tReleaseQueue.head;  // detached: the slot is free
    tReleaseQueue.head = node;
}

void NodeImpl::DrainReleases() {
    // A nested call: the DecRef below destroyed a node whose destructor came here. Returning
    // leaves its children to the loop already running, so the stack does not grow with the tree.
    if (tReleaseQueue.draining) return;
    tReleaseQueue.draining = true;
    while (NodeImpl* node = tReleaseQueue.head) {
        // Unhook the node before DecRef, whose destructor call may push more nodes and change
        // head.
        tReleaseQueue.head = node->_previousSibling;
        // A node still referenced elsewhere survives DecRef and must not keep a pointer into the
        // queue.
        node->_previousSibling = nullptr;
        node->DecRef();
    }
    tReleaseQueue.draining = false;
}

namespace {

// Write takes a 32-bit length, so long data goes out in pieces: 3,000,000,000 bytes become calls
// of 2,147,483,647 and 852,516,353. Zero length makes no call.
void Emit(Writer* writer, const char* data, size_t length) {
    while (length > 0) {
        size_t n = std::min<size_t>(length, INT32_MAX);
        writer->Write(data, static_cast<int32_t>(n));
        data += n;
        length -= n;
    }
}

void Emit(Writer* writer, const std::string& text) { Emit(writer, text.data(), text.size()); }

void EmitLiteral(Writer* writer, const char* text) { Emit(writer, text, strlen(text)); }

// Two spaces per level, so level 3 gives 6. The level must not be negative, as the cast to size_t
// would make it an enormous count; callers test for that first.
void Indent(Writer* writer, int32_t level) {
    static const char spaces[] = "                                                                ";
    size_t n = 2 * static_cast<size_t>(level);
    while (n > 0) {
        size_t k = std::min(n, sizeof(spaces) - 1);
        Emit(writer, spaces, k);
        n -= k;
    }
}

// Null in gives null out, so loops over parents end at the document or at a detached top without a
// separate test.
ElementNodeImpl* AsElement(NodeImpl* node) {
    return node && node->GetType() == Node::ELEMENT_NODE ? static_cast<ElementNodeImpl*>(node)
                                                         : nullptr;
}

NodeImpl* ToImpl(Node* node) {
    if (!node) throw InvalidArgumentException();
    return CheckedCast<NodeImpl>(node);
}

std::string DeclarationName(const std::string& prefix) {
    return prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix;
}

ElementNode* FindByName(NodeImpl* start, const std::string& localName) {
    for (NodeImpl* n = start; n; n = n->NextSiblingImpl()) {
        ElementNodeImpl* e = AsElement(n);
        if (e && e->GetName() == localName) return e;
    }
    return nullptr;
}

// The local name is compared first, then the candidate's own declaration; the ancestors are walked
// only when a candidate is not settled by these.
ElementNode* FindByQName(NodeImpl* start, const QName& qname) {
    const std::string& uri = qname.first;
    bool haveDeclarations = false;
    std::set<std::string> declarations;
    for (NodeImpl* n = start; n; n = n->NextSiblingImpl()) {
        ElementNodeImpl* e = AsElement(n);
        if (!e || e->GetName() != qname.second) continue;
        std::string decl = DeclarationName(e->GetPrefix());
        std::string value;
        if (e->GetAttribute(decl, value) && value == uri) return e;
        // Done at most once per search, since the candidates are siblings and share the same
        // ancestors.
        if (!haveDeclarations) {
            haveDeclarations = true;
            std::vector<ElementNodeImpl*> ancestors;
            for (ElementNodeImpl* a = AsElement(e->ParentImpl()); a; a = AsElement(a->ParentImpl()))
                ancestors.push_back(a);
            // From the outermost ancestor inwards, so that a nearer declaration overrides a
            // farther one. Looking for "u" with xmlns:a="u" outside and xmlns:a="v" inside, the
            // first inserts "xmlns:a" and the second erases it.
            for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
                const AttributeMap* attributes = (*it)->Attributes();
                if (!attributes) continue;
                for (const auto& [name, v] : *attributes) {
                    if (v == uri)
                        declarations.insert(name);
                    else
                        declarations.erase(name);
                }
            }
            if (uri.empty()) declarations.insert("xmlns");
        }
        if (declarations.count(decl)) return e;
    }
    return nullptr;
}

}  // namespace

// ---- links -------------------------------------------------------------

NodeImpl::~NodeImpl() {
    // Goes backwards from the last child: by the time Defer reuses a node's _previousSibling for
    // the queue, that link has been read and cleared.
    for (NodeImpl* child = _lastChild; child;) {
        NodeImpl* previous = child->_previousSibling;
        // A child referenced from elsewhere outlives this node and must not point back to it.
        child->_parent = nullptr;
        child->_previousSibling = nullptr;
        // Release empties the link but leaves the reference count to the queue, which drops it
        // later. Letting the Ref drop it instead would destroy a long run of siblings recursively.
        if (NodeImpl* next = child->_nextSibling.Release()) Defer(next);
        child = previous;
    }
    _lastChild = nullptr;
    if (NodeImpl* first = _firstChild.Release()) Defer(first);
    DrainReleases();
}

void NodeImpl::AppendChild(Node* child) { Link(child, nullptr, Where::Append); }

void NodeImpl::InsertBefore(Node* newChild, Node* refChild) {
    if (!refChild) return Link(newChild, nullptr, Where::Append);
    Link(newChild, ToImpl(refChild), Where::Before);
}

void NodeImpl::InsertAfter(Node* newChild, Node* refChild) {
    if (!refChild) return Link(newChild, nullptr, Where::Append);
    Link(newChild, ToImpl(refChild), Where::After);
}

void NodeImpl::Link(Node* newChild, NodeImpl* ref, Where where) {
    NodeImpl* child = ToImpl(newChild);
    // Ask before changing anything: if the subclass throws, the old and the new parent are both
    // left as they were.
    AddChild(newChild);
    // Placing a node next to itself; going on would detach it and then link it to itself.
    if (child == ref) return;  // already in place
    // The old parent's links may hold the only reference, so RemoveChild could otherwise destroy
    // the node before it is linked again.
    Ref<NodeImpl> hold(child);
    if (child->_parent) child->_parent->RemoveChild(child);
    child->_parent = this;
    switch (where) {
        case Where::Append:
            // The child's _nextSibling needs no reset: a node without a parent has no sibling
            // links, as RemoveChild and the parent's destructor clear them.
            child->_previousSibling = _lastChild;
            if (_lastChild)
                _lastChild->_nextSibling = child;
            else
                _firstChild = child;
            _lastChild = child;
            break;
        case Where::Before: {
            // Read after the removal above, which may have changed ref's neighbours. With A, B, C
            // and B moved before C, previous is now A; read earlier it would be B, which would
            // then link to itself.
            NodeImpl* previous = ref->_previousSibling;
            // The child must take its reference to ref before the link that owned ref is
            // overwritten below.
            child->_nextSibling = ref;
            child->_previousSibling = previous;
            ref->_previousSibling = child;
            if (previous)
                previous->_nextSibling = child;
            else
                _firstChild = child;
            break;
        }
        case Where::After: {
            Ref<NodeImpl> next = ref->_nextSibling;
            child->_nextSibling = next;
            child->_previousSibling = ref;
            if (next)
                next->_previousSibling = child;
            else
                _lastChild = child;
            ref->_nextSibling = child;
            break;
        }
    }
    OnChildAdded(child);
}

void NodeImpl::RemoveChild(Node* node) {
    NodeImpl* child = ToImpl(node);
    // The link overwritten below may own the child, which is still needed for clearing its fields
    // and for the hook.
    Ref<NodeImpl> hold(child);
    NodeImpl* previous = child->_previousSibling;
    Ref<NodeImpl> next = child->_nextSibling;
    if (previous)
        previous->_nextSibling = next;
    else
        _firstChild = next;
    if (next)
        next->_previousSibling = previous;
    else
        _lastChild = previous;
    child->_nextSibling = nullptr;
    child->_previousSibling = nullptr;
    child->_parent = nullptr;
    OnChildRemoved(child);
}

ElementNode* NodeImpl::FindChildElement(const std::string& localName) const {
    return FindByName(FirstChildImpl(), localName);
}

ElementNode* NodeImpl::FindNextSiblingElement(const std::string& localName) const {
    return FindByName(NextSiblingImpl(), localName);
}

ElementNode* NodeImpl::FindChildElementNS(const QName& name) const {
    return FindByQName(FirstChildImpl(), name);
}

ElementNode* NodeImpl::FindNextSiblingElementNS(const QName& name) const {
    return FindByQName(NextSiblingImpl(), name);
}

// ---- document ----------------------------------------------------------

ElementNode* DocumentImpl::GetRootElement() const { return _rootElement.GetPtr(); }

void DocumentImpl::SetRootElement(ElementNode* element) {
    // Keeps the element alive if it is the current root: RemoveChild drops the document's
    // references to it before it is linked again.
    Ref<ElementNode> hold(element);
    NodeImpl* next = nullptr;
    if (_rootElement) {
        next = _rootElement->NextSiblingImpl();
        // Must come before the insertion, since AddChild refuses an element while a root is set;
        // OnChildRemoved clears _rootElement.
        RemoveChild(_rootElement.GetPtr());
    }
    if (!element) return;
    // With the children comment, root, PI, next is the PI and the new root goes before it. A null
    // next means that the old root was last or that there was none.
    if (next)
        InsertBefore(element, next);
    else
        AppendChild(element);
}

void DocumentImpl::AddChild(Node* child) {
    switch (child->GetType()) {
        case DOCUMENT_NODE:
            throw InvalidArgumentException("DocumentNode cannot have document node as child");
        case TEXT_NODE: throw InvalidArgumentException("DocumentNode cannot have text node children");
        case CDATA_NODE:
            throw InvalidArgumentException("DocumentNode cannot have CData node children");
        case ELEMENT_NODE:
            if (_rootElement) throw InvalidArgumentException("Document's Root Element Node already set");
            break;
        default: break;
    }
}

void DocumentImpl::OnChildAdded(NodeImpl* child) {
    if (ElementNodeImpl* e = AsElement(child)) _rootElement = e;
}

void DocumentImpl::OnChildRemoved(NodeImpl* child) {
    if (AsElement(child)) _rootElement = nullptr;
}

void DocumentImpl::WriteIndented(Writer* writer, int32_t level) const {
    // Tested before the first Emit, so a missing root leaves no partial output.
    if (!_rootElement) throw InvalidStateException("No root - no doc.");
    if (!_version.empty()) {
        EmitLiteral(writer, "<?xml version=\"");
        Emit(writer, _version);
        EmitLiteral(writer, "\"");
        if (!_encoding.empty()) {
            EmitLiteral(writer, " encoding=\"");
            Emit(writer, _encoding);
            EmitLiteral(writer, "\"");
        }
        EmitLiteral(writer, "?>\n");
    }
    for (NodeImpl* child = FirstChildImpl(); child; child = child->NextSiblingImpl()) {
        child->WriteIndented(writer, level);
        // Written for a negative level too, so the compact form also ends each top-level node with
        // a line feed.
        EmitLiteral(writer, "\n");
    }
}

// ---- element -----------------------------------------------------------

void ElementNodeImpl::AppendElementChild(ElementNode* child) { AppendChild(child); }

void ElementNodeImpl::AppendTextChild(TextNode* child) { AppendChild(child); }

std::string ElementNodeImpl::GetQualifiedName() const {
    return _prefix.empty() ? _name : _prefix + ":" + _name;
}

void ElementNodeImpl::GetQName(QName& out) const {
    // A fresh string, because LookupNamespace leaves its argument alone for an undeclared prefix;
    // out then gets an empty URI, not the one it held before.
    std::string uri;
    LookupNamespace(_prefix, uri);
    out.first = std::move(uri);
    out.second = _name;
}

bool ElementNodeImpl::GetAttribute(const std::string& name, std::string& value) const {
    if (!_attributes) return false;
    auto it = _attributes->find(name);
    if (it == _attributes->end()) return false;
    value = it->second;
    return true;
}

// Resolves the prefixes one by one and returns the first match in name order: with xmlns:a="u" and
// a:x="1", the pair ("u", "x") gives "1".
bool ElementNodeImpl::GetAttributeNS(const QName& qname, std::string& value) const {
    if (!_attributes) return false;
    for (const auto& [name, v] : *_attributes) {
        std::string uri;
        std::string local;
        size_t colon = name.find(':');
        // A name without a prefix keeps an empty URI, because a default xmlns does not apply to
        // attributes.
        if (colon == std::string::npos) {
            local = name;
        } else {
            LookupNamespace(name.substr(0, colon), uri);
            local = name.substr(colon + 1);
        }
        if (uri == qname.first && local == qname.second) {
            value = v;
            return true;
        }
    }
    return false;
}

void ElementNodeImpl::GetAttributes(AttributeMap& out) const {
    if (_attributes)
        out = *_attributes;
    else
        out.clear();
}

void ElementNodeImpl::SetAttribute(const std::string& name, const std::string& value) {
    if (!_attributes) _attributes = std::make_unique<AttributeMap>();
    (*_attributes)[name] = value;
}

// The map stays allocated when its last entry goes, so Attributes() can then return an empty map
// instead of null.
bool ElementNodeImpl::RemoveAttribute(const std::string& name) {
    return _attributes && _attributes->erase(name) > 0;
}

bool ElementNodeImpl::LookupNamespace(const std::string& prefix, std::string& uri) const {
    std::string decl = DeclarationName(prefix);
    // The nearest declaration wins, and an empty one counts: under xmlns="" the result is true
    // with an empty uri.
    for (const ElementNodeImpl* e = this; e; e = AsElement(e->ParentImpl())) {
        if (e->GetAttribute(decl, uri)) return true;
    }
    return false;
}

void ElementNodeImpl::AddChild(Node* child) {
    int32_t type = child->GetType();
    if (type == DOCUMENT_NODE || type == PROCESSING_INSTRUCTION_NODE)
        throw InvalidArgumentException("Elements cannot have document or PI children.");
}

namespace {

// An element whose start tag is written and whose end tag is still due.
struct OpenElement {
    const ElementNodeImpl* element;
    NodeImpl* next;  // the next child to write
    int32_t level;
    int32_t childLevel;
    bool lineMode;
};

// Writes the start tag; returns the frame for the children, or false when the
// element was written as an empty-element tag.
bool StartTag(Writer* writer, const ElementNodeImpl* e, int32_t level, OpenElement& frame) {
    // Compact form passes -1 down unchanged; adding 1 to it would turn indentation on for the
    // children.
    int32_t childLevel = -1;
    if (level >= 0) {
        Indent(writer, level);
        childLevel = level + 1;
    }
    EmitLiteral(writer, "<");
    Emit(writer, e->GetQualifiedName());
    if (const AttributeMap* attributes = e->Attributes()) {
        for (const auto& [name, value] : *attributes) {
            EmitLiteral(writer, " ");
            Emit(writer, name);
            EmitLiteral(writer, "=\"");
            WriteEscaped(writer, value);
            EmitLiteral(writer, "\"");
        }
    }
    NodeImpl* first = e->FirstChildImpl();
    if (!first) {
        EmitLiteral(writer, "/>");
        return false;
    }
    EmitLiteral(writer, ">");
    int32_t firstType = first->GetType();
    // The first child alone decides about line feeds: an element or comment turns them on,
    // anything else leaves them off for the whole element.
    frame = {e, first, level, childLevel,
             level >= 0 && (firstType == Node::COMMENT_NODE || firstType == Node::ELEMENT_NODE)};
    return true;
}

}  // namespace

// Iterative, so that the depth of a tree never becomes the depth of the stack.
void ElementNodeImpl::WriteIndented(Writer* writer, int32_t level) const {
    // Starting at level 0, an element a with the single child b comes out as "<a>", a line feed,
    // two spaces, "<b/>", a line feed and "</a>".
    std::vector<OpenElement> open;
    OpenElement frame{};
    if (!StartTag(writer, this, level, frame)) return;
    open.push_back(frame);
    while (!open.empty()) {
        OpenElement& top = open.back();
        if (!top.next) {
            if (top.lineMode) {
                EmitLiteral(writer, "\n");
                Indent(writer, top.level);
            }
            EmitLiteral(writer, "</");
            Emit(writer, top.element->GetQualifiedName());
            EmitLiteral(writer, ">");
            open.pop_back();
            continue;
        }
        NodeImpl* child = top.next;
        // Advance before a push_back below can move the vector's contents; the frame must already
        // name the following child when it is on top again.
        top.next = child->NextSiblingImpl();
        if (top.lineMode) EmitLiteral(writer, "\n");
        int32_t childLevel = top.childLevel;
        if (ElementNodeImpl* e = AsElement(child)) {
            if (StartTag(writer, e, childLevel, frame)) open.push_back(frame);  // top is stale now
        } else {
            // These nodes hold no elements, so the call does not lead back into this method.
            child->WriteIndented(writer, childLevel);
        }
    }
}

// ---- leaves ------------------------------------------------------------

void TextNodeImpl::AppendText(const char* characters, int32_t length) {
    // Zero and negative lengths append nothing; the cast would turn a negative one into a huge
    // size.
    if (length > 0) _text.append(characters, static_cast<size_t>(length));
}

void TextNodeImpl::WriteIndented(Writer* writer, int32_t) const { WriteEscaped(writer, _text); }

void TextNodeImpl::AddChild(Node*) { throw InvalidArgumentException("Cannot add child to text node."); }

void CDataNodeImpl::WriteIndented(Writer* writer, int32_t) const {
    EmitLiteral(writer, "<![CDATA[");
    // The cast relies on AddChild below, which admits only text nodes.
    for (NodeImpl* child = FirstChildImpl(); child; child = child->NextSiblingImpl())
        Emit(writer, static_cast<TextNodeImpl*>(child)->GetText());
    EmitLiteral(writer, "]]>");
}

void CDataNodeImpl::AddChild(Node* child) {
    if (child->GetType() != TEXT_NODE)
        throw InvalidArgumentException("Cannot add non-text child to CData node.");
}

void CommentNodeImpl::WriteIndented(Writer* writer, int32_t level) const {
    if (level >= 0) Indent(writer, level);
    EmitLiteral(writer, "<!--");
    Emit(writer, _text);
    EmitLiteral(writer, "-->");
}

void CommentNodeImpl::AddChild(Node*) {
    throw InvalidArgumentException("Cannot add child to Comment node.");
}

void ProcessingInstructionNodeImpl::WriteIndented(Writer* writer, int32_t) const {
    EmitLiteral(writer, "<?");
    Emit(writer, _target);
    EmitLiteral(writer, " ");
    Emit(writer, _data);
    EmitLiteral(writer, "?>");
}

void ProcessingInstructionNodeImpl::AddChild(Node*) {
    throw InvalidArgumentException("Cannot add child to PI node.");
}

// ---- free functions ----------------------------------------------------

void CreateDocument(Ref<Document>& out) { out = new DocumentImpl(); }

void CreateElement(const std::string& prefix, const std::string& name, Ref<ElementNode>& out) {
    out = new ElementNodeImpl(prefix, name);
}

void CreateTextNode(Ref<TextNode>& out) { out = new TextNodeImpl(); }

void WriteEscaped(Writer* writer, const std::string& text) {
    WriteEscaped(writer, text.data(), text.size());
}

// Copies unchanged stretches in one piece and breaks them at bytes that need replacing: "a<b" is
// emitted as "a", "&lt;" and "b".
void WriteEscaped(Writer* writer, const char* text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    size_t runStart = 0;
    for (size_t i = 0; i < length; ++i) {
        // Where char is signed, bytes from 0x80 up, as in UTF-8 text, would be negative without
        // this cast and be taken for control bytes.
        unsigned char c = static_cast<unsigned char>(text[i]);
        const char* entity = nullptr;
        switch (c) {
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '&': entity = "&amp;"; break;
            case '\'': entity = "&apos;"; break;
            case '"': entity = "&quot;"; break;
            case '\t':
            case '\n':
            // This continues the for loop, so the byte stays in the current run and is written
            // with it.
            case '\r': continue;
            default:
                if (c >= 0x20) continue;
        }
        if (i > runStart) Emit(writer, text + runStart, i - runStart);
        runStart = i + 1;
        if (entity) {
            EmitLiteral(writer, entity);
        } else {
            // Has no terminating NUL, hence the explicit length. Byte 0x1f splits into 1 and 15
            // and gives "%1f".
            char escaped[3] = {'%', hex[c >> 4], hex[c & 0xF]};
            Emit(writer, escaped, 3);
        }
    }
    if (length > runStart) Emit(writer, text + runStart, length - runStart);
}

bool IsNil(const ElementNode* element) {
    std::string value;
    if (element->GetAttribute("xsi:nil", value) && (value == "true" || value == "1")) return true;
    value.clear();
    return element->GetAttribute("xsi:null", value) && (value == "true" || value == "1");
}

namespace {
// Node is a virtual base of ElementNode, so the way down needs dynamic_cast; static_cast cannot do
// it.
ElementNode* FirstNonNilElement(Node* start) {
    for (Node* n = start; n; n = n->GetNextSibling()) {
        if (n->GetType() != Node::ELEMENT_NODE) continue;
        ElementNode* e = dynamic_cast<ElementNode*>(n);
        if (e && !IsNil(e)) return e;
    }
    return nullptr;
}
}  // namespace

ElementNode* GetFirstChildElement(const Node* node) {
    return node ? FirstNonNilElement(node->GetFirstChild()) : nullptr;
}

ElementNode* GetNextSiblingElement(const Node* node) {
    return node ? FirstNonNilElement(node->GetNextSibling()) : nullptr;
}

void StringNoOpHook(const std::string&) {}

}  // namespace Quillet::Xml
