#include "ostik/propertyCollector/Rules.h"

#include <deque>
#include <unordered_map>

#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Ostik::PropertyProviderGraph {

using Core::PropertyCollector_::ObjectSpec;
using Core::PropertyCollector_::PropertySpec;
using Core::PropertyCollector_::SelectionSpec;
using Core::PropertyCollector_::TraversalSpec;

namespace {

[[noreturn]] void ThrowInvalidArgument(const char* what) {
    throw Fault::InvalidArgument::Exception(Quillet::Optional<std::string>(std::string(what)));
}

bool IsSet(signed char optionalBool) { return optionalBool == 1; }

size_t ArrayLength(const Quillet::Ref<DataArrayBase>& array) { return array ? array->elements.size() : 0; }

template <class T>
T* At(const Quillet::Ref<DataArray<T>>& array, size_t i) {
    return static_cast<T*>(array->elements[i].GetPtr());
}

bool IsReferenceKind(const Type* type) {
    if (type->GetKind() == TypeKind::Array) type = static_cast<const ArrayType*>(type)->GetElementType();
    return type->GetKind() == TypeKind::ManagedObject;
}

}  // namespace

const PathFlags* NodeType::FindFlags(std::string_view path, bool checkParent) const {
    auto it = _paths.find(path);
    if (it != _paths.end()) return &it->second;
    if (!checkParent) return nullptr;
    const size_t last = PathLastElement(path);
    if (last == 0 || !IsKeyElementStart(path, last)) return nullptr;
    it = _paths.find(PathParent(path));
    return it == _paths.end() ? nullptr : &it->second;
}

bool NodeType::IsTraversalPath(std::string_view path, bool checkParent) const {
    const PathFlags* flags = FindFlags(path, checkParent);
    return flags && flags->traversal;
}

bool NodeType::IsTraversalOnlyPath(std::string_view path, bool checkParent) const {
    const PathFlags* flags = FindFlags(path, checkParent);
    return flags && flags->traversal && !flags->reported;
}

bool NodeType::IsPathVisible(std::string_view path) const { return _rules->IsVisible(_type, path); }

void NodeType::ForEachEdgeType(const std::function<void(EdgeType*)>& callback) const {
    for (EdgeType* edgeType : _edgeTypes) callback(edgeType);
}

bool EdgeType::HasRoot(const MoRef* reference) const {
    return reference && _roots.count(reference->GetId()) != 0;
}

Rules::Rules(const Version* version, DataArray<FilterSpec>* specs, bool traversalSkipMode)
    : _version(version), _traversalSkipMode(traversalSkipMode) {
    Candidates candidates;
    for (size_t f = 0; specs && f < specs->elements.size(); ++f) {
        FilterSpec* spec = static_cast<FilterSpec*>(specs->elements[f].GetPtr());
        if (!spec) continue;
        for (size_t i = 0; i < ArrayLength(spec->propSet); ++i) {
            PropertySpec* propertySpec = At(spec->propSet, i);
            NodeType* nodeType = GetNodeTypeByName(propertySpec->type);
            nodeType->_flags.reported = true;
            nodeType->_flags.ownPropertySpec = true;
            if (IsSet(propertySpec->all)) {
                AddAllProperties(nodeType);
            } else if (propertySpec->pathSet) {
                const auto& paths = propertySpec->pathSet->elements;
                for (size_t p = paths.size(); p-- > 0;) AddPathChecked(nodeType, paths[p], false);
            }
        }
        for (size_t i = 0; i < ArrayLength(spec->objectSet); ++i) {
            ObjectSpec* objectSpec = At(spec->objectSet, i);
            if (!objectSpec->obj) continue;
            const std::string& id = objectSpec->obj->GetId();
            if (!IsSet(objectSpec->skip) || _traversalSkipMode) {
                _roots[id] = {objectSpec->obj, true};
            } else {
                _roots.emplace(id, std::make_pair(objectSpec->obj, false));
            }
            AddObjectSpec(objectSpec, candidates);
        }
    }
    MergeEquivalentEdgeTypes(candidates);
    for (const Quillet::Ref<EdgeType>& edgeType : _edgeTypes) {
        edgeType->_nodeType->_edgeTypes.push_back(edgeType.GetPtr());
    }
    for (auto& [type, nodeType] : _nodeTypes) {
        if (!nodeType->_flags.finalized) FinalizeNodeType(nodeType.GetPtr());
    }
    _finalized = true;
    if (_crossReferences) {
        MarkCycles(candidates);
        _crossReferences = false;
    }
}

Rules::~Rules() = default;

bool Rules::IsVisible(const ManagedObjectType* type, std::string_view path) const {
    if (!type) return false;
    ManagedProperty* property = type->FindProperty(PathElementText(path, 0));
    return property && (!_version || property->IsVisibleIn(_version));
}

NodeType* Rules::GetNodeType(const ManagedObjectType* type) {
    auto it = _nodeTypes.find(type);
    if (it != _nodeTypes.end()) return it->second.GetPtr();
    Quillet::Ref<NodeType> made(new NodeType(this, type));
    _nodeTypes.emplace(type, made);
    if (_finalized) FinalizeNodeType(made.GetPtr());
    return made.GetPtr();
}

NodeType* Rules::GetNodeTypeByName(const std::string& name) {
    TypeRegistry* registry = TypeRegistry::Get();
    const Type* type = registry ? registry->FindType(name) : nullptr;
    const auto* managed = dynamic_cast<const ManagedObjectType*>(type);
    if (!managed) {
        Quillet::Ref<Fault::InvalidType> fault(new Fault::InvalidType());
        fault->argument = Quillet::Optional<PropertyPath>(PropertyPath(name));
        fault->Throw();
    }
    return GetNodeType(managed);
}

void Rules::ForEachRoot(const std::function<void(MoRef*, bool)>& callback) const {
    for (const auto& [id, root] : _roots) callback(root.first.GetPtr(), root.second);
}

void Rules::AddPathChecked(NodeType* nodeType, const std::string& path, bool traversal) {
    if (path.empty()) RaiseInvalidProperty(path);
    ManagedProperty* property = nodeType->_type->FindProperty(PathElementText(path, 0));
    if (!property) RaiseInvalidProperty(path);
    if (_version && !property->IsVisibleIn(_version)) RaiseInvalidProperty(path);
    const Type* type = ResolvePathType(property, path, _version);
    if (!type) RaiseInvalidProperty(path);
    if (traversal && !IsReferenceKind(type)) RaiseInvalidProperty(path);
    PathFlags& flags = nodeType->_paths[path];
    (traversal ? flags.traversal : flags.reported) = true;
}

void Rules::AddAllProperties(NodeType* nodeType) {
    if (nodeType->_flags.allProperties) return;
    nodeType->_flags.allProperties = true;
    std::vector<ManagedProperty*> properties;
    nodeType->_type->GetProperties(properties);
    for (ManagedProperty* property : properties) {
        if (_version && !property->IsVisibleIn(_version)) continue;
        nodeType->_paths[property->GetName()].reported = true;
    }
}

void Rules::AddRoot(EdgeType* edgeType, MoRef* reference) {
    const ManagedObjectType* type = reference->GetManagedType();
    if (type && type->IsSubtypeOf(edgeType->_nodeType->_type)) edgeType->_roots[reference->GetId()] = reference;
}

namespace {

void AddPredecessor(EdgeType* follower, EdgeType* predecessor) {
    if (follower == predecessor) {
        follower->_selfFollow = true;
        return;
    }
    follower->_predecessors.insert(predecessor);
    predecessor->_successors.insert(follower);
}

}  // namespace

void Rules::AddObjectSpec(ObjectSpec* spec, Candidates& candidates) {
    std::map<std::string, EdgeType*> names;
    std::vector<std::pair<EdgeType*, std::string>> pending;
    std::vector<std::pair<DataArray<SelectionSpec>*, EdgeType*>> stack;
    stack.emplace_back(spec->selectSet.GetPtr(), nullptr);
    while (!stack.empty()) {
        auto [array, parent] = stack.back();
        stack.pop_back();
        if (!array) continue;
        for (size_t i = array->elements.size(); i-- > 0;) {
            auto* selection = static_cast<SelectionSpec*>(array->elements[i].GetPtr());
            if (!selection) continue;
            if (auto* traversal = dynamic_cast<TraversalSpec*>(selection)) {
                NodeType* nodeType = GetNodeTypeByName(traversal->type);
                AddPathChecked(nodeType, traversal->path, true);
                const bool skip = IsSet(traversal->skip) && _traversalSkipMode;
                Quillet::Ref<EdgeType> edgeType(new EdgeType(nodeType, traversal->path, skip));
                if (parent) AddPredecessor(edgeType.GetPtr(), parent);
                _edgeTypes.push_back(edgeType);
                if (!parent) AddRoot(edgeType.GetPtr(), spec->obj.GetPtr());
                if (traversal->name.IsSet() &&
                    !names.emplace(traversal->name.GetValue(), edgeType.GetPtr()).second) {
                    ThrowInvalidArgument("duplicate TraversalSpec name");
                }
                stack.emplace_back(traversal->selectSet.GetPtr(), edgeType.GetPtr());
            } else {
                if (!selection->name.IsSet()) ThrowInvalidArgument("unlabelled SelectionSpec");
                pending.emplace_back(parent, selection->name.GetValue());
            }
        }
    }
    for (const auto& [parent, name] : pending) {
        auto it = names.find(name);
        if (it == names.end()) ThrowInvalidArgument("undefined TraversalSpec name");
        EdgeType* target = it->second;
        if (!parent) {
            AddRoot(target, spec->obj.GetPtr());
            continue;
        }
        AddPredecessor(target, parent);
        if (target == parent) {
            target->_anchored = false;
        } else {
            _crossReferences = true;
            candidates.insert(target);
        }
    }
}

void Rules::FinalizeNodeType(NodeType* nodeType) {
    std::vector<NodeType*> chain = {nodeType};
    NodeType* base = nullptr;
    for (const Type* t = nodeType->_type ? nodeType->_type->GetBaseType() : nullptr; t; t = t->GetBaseType()) {
        const auto* managed = dynamic_cast<const ManagedObjectType*>(t);
        if (!managed) break;
        NodeType* next = GetNodeType(managed);
        if (next->_flags.finalized) {
            base = next;
            break;
        }
        chain.push_back(next);
    }
    for (size_t i = chain.size(); i-- > 0;) {
        FinalizeWithBase(chain[i], base);
        base = chain[i];
    }
}

void Rules::FinalizeWithBase(NodeType* n, NodeType* base) {
    if (base && base->_flags.relevant) {
        if (!n->_flags.ownPropertySpec && base->_flags.allProperties) AddAllProperties(n);
        if (base->_flags.reported) n->_flags.reported = true;
        bool invisibleTraversal = false;
        for (const auto& [path, flags] : base->_paths) {
            if (_version && !IsVisible(n->_type, path)) {
                if (flags.traversal) invisibleTraversal = true;
                continue;
            }
            PathFlags& own = n->_paths[path];
            own.reported |= flags.reported;
            own.traversal |= flags.traversal;
        }
        n->_edgeTypes.insert(n->_edgeTypes.end(), base->_edgeTypes.begin(), base->_edgeTypes.end());
        if (invisibleTraversal) {
            std::erase_if(n->_edgeTypes, [&](EdgeType* e) { return !IsVisible(n->_type, e->_path); });
        }
    }
    std::vector<const std::string*> stack;
    for (const auto& [path, flags] : n->_paths) {
        while (!stack.empty() && !IsSameOrSubPath(path, *stack.back())) stack.pop_back();
        if (!stack.empty()) n->_flags.hasNestedPaths = true;
        stack.push_back(&path);
        n->_fetchPaths.insert(path);
        if (flags.traversal) {
            n->_flags.hasTraversalPaths = true;
            (flags.reported ? n->_flags.hasReportedPaths : n->_flags.hasTraversalOnlyPaths) = true;
        } else if (flags.reported) {
            n->_flags.hasReportedPaths = true;
        }
    }
    n->_flags.relevant = n->_flags.hasTraversalPaths || n->_flags.reported;
    n->_flags.finalized = true;
}

namespace {

bool Equivalent(const EdgeType* a, const EdgeType* b) {
    return a->_nodeType == b->_nodeType && a->_skip == b->_skip && a->_selfFollow == b->_selfFollow &&
           ComparePropertyPaths(a->_path, b->_path) == 0 && a->_successors == b->_successors;
}

size_t EquivalenceHash(const EdgeType* e) {
    size_t h = std::hash<const void*>()(e->_nodeType);
    h = h * 31 + std::hash<std::string>()(e->_path);
    h = h * 31 + (e->_skip ? 1 : 0) + (e->_selfFollow ? 2 : 0);
    for (const EdgeType* s : e->_successors) h = h * 31 + std::hash<const void*>()(s);
    return h;
}

void ReplaceSuccessors(EdgeType* e) {
    std::set<EdgeType*> replaced;
    for (EdgeType* s : e->_successors) replaced.insert(s->_representative ? s->_representative : s);
    e->_successors.swap(replaced);
}

}  // namespace

void Rules::MergeEquivalentEdgeTypes(Candidates& candidates) {
    std::deque<EdgeType*> queue;
    for (const Quillet::Ref<EdgeType>& e : _edgeTypes) {
        e->_pendingSuccessors = e->_successors.size();
        if (e->_successors.empty()) queue.push_back(e.GetPtr());
    }
    std::unordered_multimap<size_t, EdgeType*> representatives;
    representatives.reserve(2 * _edgeTypes.size());
    bool changed = false;
    while (!queue.empty()) {
        EdgeType* e = queue.front();
        queue.pop_front();
        if (changed && !e->_successors.empty()) ReplaceSuccessors(e);
        const size_t hash = EquivalenceHash(e);
        EdgeType* found = nullptr;
        for (auto [it, end] = representatives.equal_range(hash); it != end; ++it) {
            if (Equivalent(it->second, e)) {
                found = it->second;
                break;
            }
        }
        if (found) {
            e->_representative = found;
            candidates.erase(e);
            changed = true;
        } else {
            representatives.emplace(hash, e);
            e->_representative = e;
        }
        for (EdgeType* p : e->_predecessors) {
            if (--p->_pendingSuccessors == 0) queue.push_back(p);
        }
    }
    if (!changed) {
        for (const Quillet::Ref<EdgeType>& e : _edgeTypes) e->_representative = nullptr;
        return;
    }
    for (const Quillet::Ref<EdgeType>& e : _edgeTypes) {
        if (e->_representative) continue;
        e->_representative = e.GetPtr();
        ReplaceSuccessors(e.GetPtr());
    }
    for (const Quillet::Ref<EdgeType>& e : _edgeTypes) e->_predecessors.clear();
    std::vector<Quillet::Ref<EdgeType>> kept;
    for (const Quillet::Ref<EdgeType>& e : _edgeTypes) {
        EdgeType* r = e->_representative;
        for (EdgeType* s : e->_successors) s->_representative->_predecessors.insert(r);
        if (r == e.GetPtr()) {
            kept.push_back(e);
        } else {
            for (const auto& root : e->_roots) r->_roots.insert(root);
        }
    }
    _edgeTypes.swap(kept);
}

void Rules::MarkCycles(Candidates& candidates) {
    for (EdgeType* x : candidates) {
        if (x->_cyclic) continue;
        std::vector<EdgeType*> remembered;
        std::vector<EdgeType*> stack = {x};
        while (!stack.empty()) {
            EdgeType* y = stack.back();
            stack.pop_back();
            if (y->_cyclic || y->_forwardMark) continue;
            y->_forwardMark = true;
            remembered.push_back(y);
            stack.insert(stack.end(), y->_predecessors.begin(), y->_predecessors.end());
        }
        stack = {x};
        while (!stack.empty()) {
            EdgeType* y = stack.back();
            stack.pop_back();
            if (y->_cyclic || y->_backwardMark) continue;
            y->_backwardMark = true;
            remembered.push_back(y);
            if (y->_forwardMark) {
                y->_cyclic = true;
                y->_anchored = false;
            }
            stack.insert(stack.end(), y->_successors.begin(), y->_successors.end());
        }
        for (EdgeType* y : remembered) y->_forwardMark = y->_backwardMark = false;
    }
}

}  // namespace Ostik::PropertyProviderGraph
