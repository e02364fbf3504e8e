#pragma once
// Exclusive XML canonicalization (without comments) of an element subtree, and
// the node filters that choose which children the walk visits.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillet/main/xml/Node.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}

namespace Quillet::Xml::Security {

class NodeFilter {
  public:
    virtual ~NodeFilter() = default;
    virtual bool Accept(const Node* node) const = 0;
};

class AcceptAllNodesFilter : public NodeFilter {
  public:
    bool Accept(const Node* node) const override;
};

// Leaves one node, and with it its subtree, out of the walk.
class ExcludeNodeFilter : public NodeFilter {
  public:
    explicit ExcludeNodeFilter(Node* excluded);
    bool Accept(const Node* node) const override;

  private:
    Ref<Node> _excluded;
};

// Passes over comments and text made only of tab, line feed, carriage return
// and space (empty text included).
class SkipWsAndCommentsFilter : public NodeFilter {
  public:
    bool Accept(const Node* node) const override;
};

// A node and the filter that steps through its children and siblings. The
// node a position starts on is not tested against the filter.
class FilteredNodeIterator {
  public:
    FilteredNodeIterator() = default;
    FilteredNodeIterator(Node* node, std::shared_ptr<NodeFilter> filter);

    Node* GetNode() const { return _node; }
    const std::shared_ptr<NodeFilter>& GetFilter() const { return _filter; }
    bool IsEmpty() const { return _node == nullptr; }

    // The first accepted child, or an empty position.
    FilteredNodeIterator Enter() const;
    // On to the next accepted sibling; empty past the last.
    void Advance();

  private:
    void SkipRejected();

    Node* _node = nullptr;
    std::shared_ptr<NodeFilter> _filter;
};

// Prefix to namespace URI; the default namespace has the empty prefix.
using NamespaceMap = std::map<std::string, std::string>;

// An attribute as written: a regular attribute's own prefix (empty without
// one), local name and value; a namespace declaration as prefix "xmlns", the
// declared prefix and the URI, or for the default namespace as empty prefix,
// local name "xmlns" and the URI.
struct AttributeRecord {
    std::string prefix;
    std::string localName;
    std::string value;
};
using AttributeList = std::vector<AttributeRecord>;

class CanonicalizerInt {
  public:
    virtual ~CanonicalizerInt() = default;
    // start.GetNode() must be an element (std::bad_cast otherwise). Writer
    // exceptions pass; what was written before them stays written.
    virtual void Canonicalize(const FilteredNodeIterator& start,
                              Writer* writer) const = 0;
};

class C14NCanonicalizer : public CanonicalizerInt {};

// Stateless apart from its prefix list: one object may serve any number of
// canonicalizations at once.
class C14NCanonicalizerExclusive : public C14NCanonicalizer {
  public:
    C14NCanonicalizerExclusive() = default;
    // InclusiveNamespaces prefixes; "#default" names the default namespace.
    explicit C14NCanonicalizerExclusive(std::vector<std::string> inclusivePrefixes);

    void Canonicalize(const FilteredNodeIterator& start, Writer* writer) const override;

    // Declarations for the prefix of the element and of its prefixed regular
    // attributes that the output does not carry yet.
    virtual void RenderVisiblyUsedNamespaces(const ElementNode* element,
                                             const NamespaceMap& inScope,
                                             NamespaceMap& rendered,
                                             const AttributeList& regular,
                                             AttributeList& out) const;
    // Declarations for the inclusive prefixes whose URI differs from what the
    // output carries: all of them in scope at the start element, and again
    // below it wherever one is redeclared with another URI.
    virtual void RenderInclusiveNamespaces(const NamespaceMap& inScope,
                                           NamespaceMap& rendered,
                                           AttributeList& out) const;

    const std::vector<std::string>& GetInclusivePrefixes() const {
        return _inclusivePrefixes;
    }

  private:
    std::vector<std::string> _inclusivePrefixes;
};

}  // namespace Quillet::Xml::Security
