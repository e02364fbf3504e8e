/*
 * Declares the concrete node classes behind the XML interfaces. NodeImpl holds the links and the
 * shared algorithms, and each subclass supplies its type, its rule for accepting children in
 * AddChild and its output in WriteIndented. A public linking call runs in NodeImpl, consults the
 * subclass's AddChild, changes the links and reports back through a hook. Ownership runs forwards,
 * from parent to first child and from sibling to sibling, while the backward pointers are plain.
 */
#pragma once
// Implementation classes of the XML tree, for the document builder and for
// code that walks or builds trees below the interfaces.

#include <memory>

#include "quillet/main/xml/Node.h"

namespace Quillet::Xml {

// Carries the linking, searching and destruction that the concrete classes share. Node is a
// virtual base here and in the interfaces, so a concrete class has a single Node, and the
// overrides below also serve Document, ElementNode and the others.
class NodeImpl : public virtual Node, public ObjectImpl {
public:
    NodeImpl() = default;
    NodeImpl(const NodeImpl&) = delete;
    NodeImpl& operator=(const NodeImpl&) = delete;
    ~NodeImpl() override;

    Node* GetParent() const override { return _parent; }
    Node* GetFirstChild() const override { return _firstChild.GetPtr(); }
    Node* GetLastChild() const override { return _lastChild; }
    Node* GetNextSibling() const override { return _nextSibling.GetPtr(); }
    Node* GetPreviousSibling() const override { return _previousSibling; }

    void AppendChild(Node* child) override;
    void InsertAfter(Node* newChild, Node* refChild) override;
    void InsertBefore(Node* newChild, Node* refChild) override;
    void RemoveChild(Node* child) override;

    // The level -1 selects compact output and stays -1 all the way down, while WritePretty starts
    // at 0 and counts up.
    void Write(Writer* writer) const override { WriteIndented(writer, -1); }
    void WritePretty(Writer* writer) const override { WriteIndented(writer, 0); }

    ElementNode* FindChildElement(const std::string& localName) const override;
    ElementNode* FindNextSiblingElement(const std::string& localName) const override;
    ElementNode* FindChildElementNS(const QName& name) const override;
    ElementNode* FindNextSiblingElementNS(const QName& name) const override;

    // A negative level writes no indentation and no added line breaks.
    virtual void WriteIndented(Writer* writer, int32_t level) const = 0;
    // Throws to refuse a child.
    virtual void AddChild(Node* child) = 0;
    // Both hooks run after the links have changed: here the child is already in its final place,
    // and in OnChildRemoved its parent and siblings are already null.
    virtual void OnChildAdded(NodeImpl* child) {}
    virtual void OnChildRemoved(NodeImpl* child) {}

    NodeImpl* FirstChildImpl() const { return _firstChild.GetPtr(); }
    NodeImpl* LastChildImpl() const { return _lastChild; }
    NodeImpl* NextSiblingImpl() const { return _nextSibling.GetPtr(); }
    NodeImpl* ParentImpl() const { return _parent; }

private:
    enum class Where { Append, Before, After };
    void Link(Node* newChild, NodeImpl* ref, Where where);
    // Takes over a reference that a link has given up; DrainReleases drops it later.
    static void Defer(NodeImpl* node);
    static void DrainReleases();

    // This and _nextSibling are the owning links: a parent owns its first child, and each child
    // owns the one after it. _lastChild, _previousSibling and _parent own nothing and must be
    // cleared or redirected whenever a node leaves.
    Ref<NodeImpl> _firstChild;
    NodeImpl* _lastChild = nullptr;
    Ref<NodeImpl> _nextSibling;
    // Also serves as the link of the release queue once a node is detached.
    NodeImpl* _previousSibling = nullptr;
    NodeImpl* _parent = nullptr;
};

class ElementNodeImpl;

// Accepts at most one element child, plus comments and processing instructions.
class DocumentImpl : public virtual Document, public NodeImpl {
public:
    int32_t GetType() const override { return DOCUMENT_NODE; }
    ElementNode* GetRootElement() const override;
    void SetRootElement(ElementNode* element) override;
    const std::string& GetVersion() const override { return _version; }
    void SetVersion(const std::string& version) override { _version = version; }
    const std::string& GetEncoding() const override { return _encoding; }
    void SetEncoding(const std::string& encoding) override { _encoding = encoding; }

    void WriteIndented(Writer* writer, int32_t level) const override;
    void AddChild(Node* child) override;
    void OnChildAdded(NodeImpl* child) override;
    void OnChildRemoved(NodeImpl* child) override;

private:
    // A second reference to the element among the children, not a separate child. The two hooks
    // set and clear it, so it follows the links whichever method changes them, and AddChild uses
    // it to refuse a second element.
    Ref<ElementNodeImpl> _rootElement;
    // While this is empty no XML declaration is written, and _encoding is then ignored as well.
    std::string _version;
    std::string _encoding;
};

// Stores its prefix but not its namespace URI, which is looked up through the ancestors on demand.
// Moving an element to another parent, or changing an xmlns attribute above it, can therefore
// change its qualified name pair.
class ElementNodeImpl : public virtual ElementNode, public NodeImpl {
public:
    static constexpr uint32_t NoPosition = 0xFFFFFFFFu;

    ElementNodeImpl(const std::string& prefix, const std::string& name,
                    uint32_t line = NoPosition, uint32_t column = NoPosition)
        : _prefix(prefix), _name(name), _line(line), _column(column) {}

    int32_t GetType() const override { return ELEMENT_NODE; }
    void AppendElementChild(ElementNode* child) override;
    void AppendTextChild(TextNode* child) override;
    const std::string& GetPrefix() const override { return _prefix; }
    void SetPrefix(const std::string& prefix) override { _prefix = prefix; }
    const std::string& GetName() const override { return _name; }
    void SetName(const std::string& name) override { _name = name; }
    std::string GetQualifiedName() const override;
    void GetQName(QName& out) const override;
    uint32_t GetLine() const override { return _line; }
    uint32_t GetColumn() const override { return _column; }
    bool GetAttribute(const std::string& name, std::string& value) const override;
    bool GetAttributeNS(const QName& name, std::string& value) const override;
    void GetAttributes(AttributeMap& out) const override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    bool RemoveAttribute(const std::string& name) override;
    bool LookupNamespace(const std::string& prefix, std::string& uri) const override;

    void WriteIndented(Writer* writer, int32_t level) const override;
    void AddChild(Node* child) override;

    // Null when the element has no attributes.
    const AttributeMap* Attributes() const { return _attributes.get(); }

private:
    // Created by the first SetAttribute, so elements without attributes cost one pointer.
    std::unique_ptr<AttributeMap> _attributes;
    std::string _prefix;
    std::string _name;
    uint32_t _line;
    uint32_t _column;
};

class TextNodeImpl : public virtual TextNode, public NodeImpl {
public:
    TextNodeImpl() = default;
    explicit TextNodeImpl(std::string text) : _text(std::move(text)) {}

    int32_t GetType() const override { return TEXT_NODE; }
    const std::string& GetText() const override { return _text; }
    void SetText(const std::string& text) override { _text = text; }
    void AppendText(const char* characters, int32_t length) override;

    void WriteIndented(Writer* writer, int32_t level) const override;
    void AddChild(Node* child) override;

private:
    std::string _text;
};

// Has no text of its own: its content is the text of its children joined in order, and AddChild
// refuses other node types so that WriteIndented can cast them.
class CDataNodeImpl : public virtual CDataNode, public NodeImpl {
public:
    int32_t GetType() const override { return CDATA_NODE; }
    void WriteIndented(Writer* writer, int32_t level) const override;
    void AddChild(Node* child) override;
};

class CommentNodeImpl : public virtual CommentNode, public NodeImpl {
public:
    CommentNodeImpl() = default;
    explicit CommentNodeImpl(std::string text) : _text(std::move(text)) {}

    int32_t GetType() const override { return COMMENT_NODE; }
    const std::string& GetText() const override { return _text; }
    void SetText(const std::string& text) override { _text = text; }

    void WriteIndented(Writer* writer, int32_t level) const override;
    void AddChild(Node* child) override;

private:
    std::string _text;
};

// Found directly under a document, since the other node classes refuse it as a child; its output
// ignores the level.
class ProcessingInstructionNodeImpl : public virtual ProcessingInstructionNode,
                                      public NodeImpl {
public:
    ProcessingInstructionNodeImpl() = default;
    ProcessingInstructionNodeImpl(std::string target, std::string data)
        : _target(std::move(target)), _data(std::move(data)) {}

    int32_t GetType() const override { return PROCESSING_INSTRUCTION_NODE; }
    const std::string& GetTarget() const override { return _target; }
    void SetTarget(const std::string& target) override { _target = target; }
    const std::string& GetData() const override { return _data; }
    void SetData(const std::string& data) override { _data = data; }

    void WriteIndented(Writer* writer, int32_t level) const override;
    void AddChild(Node* child) override;

private:
    std::string _target;
    std::string _data;
};

}  // namespace Quillet::Xml
