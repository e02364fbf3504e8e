#pragma once
// Traversal rules compiled once from a set of filter specifications: one
// node type per managed type that matters (the paths to read and the edge
// types that start there), one edge type per TraversalSpec occurrence, and
// the starting objects. The object graph walks them.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "bindings/pravl/pravl.query.h"
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"

namespace Ostik {
class ManagedObjectType;
class MoRef;
class Version;
}  // namespace Ostik

namespace Ostik::PropertyProviderGraph {

using FilterSpec = Core::PropertyCollector_::FilterSpec;

class EdgeType;
class NodeType;
class Rules;

struct PathFlags {
    bool reported = false;
    bool traversal = false;
};

struct NodeTypeFlags {
    bool reported = false;
    bool ownPropertySpec = false;
    bool allProperties = false;
    bool hasReportedPaths = false;
    bool hasTraversalPaths = false;
    bool hasTraversalOnlyPaths = false;
    bool hasNestedPaths = false;
    bool finalized = false;
    bool relevant = false;
};

class NodeType : public Quillet::ObjectImpl {
public:
    NodeType(Rules* rules, const ManagedObjectType* type) : _rules(rules), _type(type) {}

    // path is held with the traversal flag; with checkParent also a key
    // element of such a path.
    bool IsTraversalPath(std::string_view path, bool checkParent) const;
    // The same, for traversal paths that are not reported.
    bool IsTraversalOnlyPath(std::string_view path, bool checkParent) const;
    // The path's first element names a visible property of the type.
    bool IsPathVisible(std::string_view path) const;
    void ForEachEdgeType(const std::function<void(EdgeType*)>& callback) const;

    Rules* _rules;
    const ManagedObjectType* _type;
    std::vector<EdgeType*> _edgeTypes;
    NodeTypeFlags _flags;
    std::map<std::string, PathFlags, PropertyPathLess> _paths;
    PropertyPathSet _fetchPaths;

private:
    const PathFlags* FindFlags(std::string_view path, bool checkParent) const;
};

class EdgeType : public Quillet::ObjectImpl {
public:
    EdgeType(NodeType* nodeType, std::string path, bool skip)
        : _nodeType(nodeType), _path(std::move(path)), _skip(skip) {}

    // Edge sets of this type are activated on an object reached over an
    // edge of type other.
    bool Follows(const EdgeType* other) const {
        return other == this ? _selfFollow : _predecessors.count(const_cast<EdgeType*>(other)) != 0;
    }
    bool HasRoot(const MoRef* reference) const;

    NodeType* _nodeType;
    std::string _path;
    std::map<std::string, Quillet::Ref<MoRef>> _roots;  // by identifier
    std::set<EdgeType*> _predecessors;
    std::set<EdgeType*> _successors;
    EdgeType* _representative = nullptr;
    uint64_t _pendingSuccessors = 0;
    bool _skip;
    bool _forwardMark = false;
    bool _backwardMark = false;
    bool _anchored = true;
    bool _selfFollow = false;
    bool _cyclic = false;
};

class Rules : public Quillet::ObjectImpl {
public:
    // Compiles specs; faults are thrown through their exception classes.
    Rules(const Version* version, DataArray<FilterSpec>* specs, bool traversalSkipMode);
    ~Rules() override;

    // Made (and, after compilation, finalized with its base chain) on first use.
    NodeType* GetNodeType(const ManagedObjectType* type);
    // An unknown or non-managed type name raises InvalidType.
    NodeType* GetNodeTypeByName(const std::string& name);
    void ForEachRoot(const std::function<void(MoRef*, bool)>& callback) const;
    const std::vector<Quillet::Ref<EdgeType>>& GetEdgeTypes() const { return _edgeTypes; }
    // The path's first element names a property of type visible in the rules' version.
    bool IsVisible(const ManagedObjectType* type, std::string_view path) const;

    const Version* _version;
    std::map<const ManagedObjectType*, Quillet::Ref<NodeType>> _nodeTypes;
    std::vector<Quillet::Ref<EdgeType>> _edgeTypes;
    std::map<std::string, std::pair<Quillet::Ref<MoRef>, bool>> _roots;  // by identifier
    bool _finalized = false;
    bool _traversalSkipMode;
    bool _crossReferences = false;

private:
    using Candidates = std::set<EdgeType*>;

    void AddObjectSpec(Core::PropertyCollector_::ObjectSpec* spec, Candidates& candidates);
    void AddPathChecked(NodeType* nodeType, const std::string& path, bool traversal);
    void AddAllProperties(NodeType* nodeType);
    void AddRoot(EdgeType* edgeType, MoRef* reference);
    void FinalizeNodeType(NodeType* nodeType);
    void FinalizeWithBase(NodeType* nodeType, NodeType* base);
    void MergeEquivalentEdgeTypes(Candidates& candidates);
    void MarkCycles(Candidates& candidates);
};

}  // namespace Ostik::PropertyProviderGraph
