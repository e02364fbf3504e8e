#pragma once
// The in-memory XML tree: counted nodes linked to their parent and siblings,
// attribute maps on elements, prefix-based namespace lookup and a serializer.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}

namespace Quillet::Xml {

class ElementNode;

// Namespace URI first, local name second.
using QName = std::pair<std::string, std::string>;

// Attribute name (as written, prefix included) to value, in byte-wise order of
// the names; that order is the order of output.
using AttributeMap = std::map<std::string, std::string>;

class Node : public virtual Object {
public:
    enum Type : int32_t {
        DOCUMENT_NODE = 0,
        TEXT_NODE = 1,
        CDATA_NODE = 2,
        COMMENT_NODE = 3,
        ELEMENT_NODE = 4,
        PROCESSING_INSTRUCTION_NODE = 5,
    };

    virtual Node* GetParent() const = 0;
    virtual Node* GetFirstChild() const = 0;
    virtual Node* GetLastChild() const = 0;
    virtual Node* GetNextSibling() const = 0;
    virtual Node* GetPreviousSibling() const = 0;

    // Linking refuses unsuitable children with InvalidArgumentException before
    // anything changes; a child that has a parent moves. refChild must be a
    // child of this node.
    virtual void AppendChild(Node* child) = 0;
    virtual void InsertAfter(Node* newChild, Node* refChild) = 0;
    virtual void InsertBefore(Node* newChild, Node* refChild) = 0;
    // child must be a child of this node; the caller keeps it alive.
    virtual void RemoveChild(Node* child) = 0;

    virtual int32_t GetType() const = 0;

    virtual void Write(Writer* writer) const = 0;
    virtual void WritePretty(Writer* writer) const = 0;

    // By local name, prefix ignored.
    virtual ElementNode* FindChildElement(const std::string& localName) const = 0;
    virtual ElementNode* FindNextSiblingElement(const std::string& localName) const = 0;
    // By namespace URI and local name.
    virtual ElementNode* FindChildElementNS(const QName& name) const = 0;
    virtual ElementNode* FindNextSiblingElementNS(const QName& name) const = 0;

protected:
    ~Node() = default;
};

class Document : public virtual Node {
public:
    virtual ElementNode* GetRootElement() const = 0;
    // The new root takes the old one's place among the document's children.
    virtual void SetRootElement(ElementNode* element) = 0;
    virtual const std::string& GetVersion() const = 0;
    virtual void SetVersion(const std::string& version) = 0;
    virtual const std::string& GetEncoding() const = 0;
    virtual void SetEncoding(const std::string& encoding) = 0;

protected:
    ~Document() = default;
};

class TextNode;

class ElementNode : public virtual Node {
public:
    virtual void AppendElementChild(ElementNode* child) = 0;
    virtual void AppendTextChild(TextNode* child) = 0;
    virtual const std::string& GetPrefix() const = 0;
    virtual void SetPrefix(const std::string& prefix) = 0;
    virtual const std::string& GetName() const = 0;
    virtual void SetName(const std::string& name) = 0;
    // "prefix:name", or the name alone without a prefix.
    virtual std::string GetQualifiedName() const = 0;
    // The URI of the element's prefix (empty when undeclared) and its local name.
    virtual void GetQName(QName& out) const = 0;
    // Source position; all ones for elements made by code.
    virtual uint32_t GetLine() const = 0;
    virtual uint32_t GetColumn() const = 0;
    virtual bool GetAttribute(const std::string& name, std::string& value) const = 0;
    virtual bool GetAttributeNS(const QName& name, std::string& value) const = 0;
    virtual void GetAttributes(AttributeMap& out) const = 0;
    virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
    virtual bool RemoveAttribute(const std::string& name) = 0;
    // The value of the nearest "xmlns:prefix" (or "xmlns") declaration on this
    // element or its element ancestors; uri is unchanged when there is none.
    virtual bool LookupNamespace(const std::string& prefix, std::string& uri) const = 0;

protected:
    ~ElementNode() = default;
};

class TextNode : public virtual Node {
public:
    virtual const std::string& GetText() const = 0;
    virtual void SetText(const std::string& text) = 0;
    virtual void AppendText(const char* characters, int32_t length) = 0;

protected:
    ~TextNode() = default;
};

// The characters of a CDATA section are its text children.
class CDataNode : public virtual Node {
protected:
    ~CDataNode() = default;
};

class CommentNode : public virtual Node {
public:
    virtual const std::string& GetText() const = 0;
    virtual void SetText(const std::string& text) = 0;

protected:
    ~CommentNode() = default;
};

class ProcessingInstructionNode : public virtual Node {
public:
    virtual const std::string& GetTarget() const = 0;
    virtual void SetTarget(const std::string& target) = 0;
    virtual const std::string& GetData() const = 0;
    virtual void SetData(const std::string& data) = 0;

protected:
    ~ProcessingInstructionNode() = default;
};

void CreateDocument(Ref<Document>& out);
void CreateElement(const std::string& prefix, const std::string& name, Ref<ElementNode>& out);
void CreateTextNode(Ref<TextNode>& out);

// The escaper of every text and attribute value the system writes: the five
// markup characters as entities, control bytes other than tab, line feed and
// carriage return as '%' and two lower-case hex digits (NUL included, which
// XML cannot carry).
void WriteEscaped(Writer* writer, const std::string& text);
void WriteEscaped(Writer* writer, const char* text, size_t length);

// xsi:nil or xsi:null set to "true" or "1" (names compared as written).
bool IsNil(const ElementNode* element);
// The first element child (or next element sibling) that is not nil.
ElementNode* GetFirstChildElement(const Node* node);
ElementNode* GetNextSiblingElement(const Node* node);

void StringNoOpHook(const std::string& text);

}  // namespace Quillet::Xml
