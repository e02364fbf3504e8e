#include "ostik/propertyCollector/UpdateChecker.h"

#include <cstdlib>

#include "quillet/system/Exception.h"
#include "ostik/propertyCollector/Internal.h"
#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"

namespace Ostik::PropertyProviderGraph {

using Core::PropertyCollector_::Change;
using Core::PropertyCollector_::MissingProperty;

UpdateChecker::NodeHelper::NodeHelper(MoRef* reference, NodeType* nodeType, UpdateChecker* checker, bool root)
    : _ref(reference), _nodeType(nodeType), _checker(checker), _root(root), _history(checker->_historySize) {}

UpdateChecker::NodeHelper::~NodeHelper() {
    if (_missing) return;
    try {
        Quillet::Ref<PropertyProvider> provider = _checker->_source->LookupObject(_ref.GetPtr());
        if (provider) provider->RemoveListener(_checker->_listener.GetPtr());
    } catch (const Quillet::Exception&) {
        // The object is gone already; so is its listener table.
    }
}

int64_t UpdateChecker::NodeHelper::LastVersion() const {
    return _historyCount == 0 ? 0 : _history[(_historyCount - 1) % _history.size()].version;
}

const UpdateChecker::HistoryEntry* UpdateChecker::NodeHelper::EntryAtOrBefore() const {
    const uint64_t available = std::min<uint64_t>(_historyCount, _history.size());
    for (uint64_t i = 0; i < available; ++i) {
        const HistoryEntry& e = _history[(_historyCount - 1 - i) % _history.size()];
        if (e.version <= _checker->_fromVersion) return &e;
    }
    return nullptr;
}

void UpdateChecker::NodeHelper::Append(int64_t value) {
    HistoryEntry* last = _historyCount ? &_history[(_historyCount - 1) % _history.size()] : nullptr;
    if (last && last->version == _checker->_toVersion) {
        last->value = value;
    } else {
        _history[_historyCount % _history.size()] = {_checker->_toVersion, value};
        ++_historyCount;
    }
    _checker->MoveToFront(this);
}

void UpdateChecker::NodeHelper::Record(int64_t version) {
    const int64_t value = _included ? version : -version;
    if (_historyCount && _history[(_historyCount - 1) % _history.size()].value == value) return;
    Append(value);
}

void UpdateChecker::NodeHelper::FlipSign() {
    if (_historyCount == 0) return;
    const int64_t last = _history[(_historyCount - 1) % _history.size()].value;
    if (_included ? last >= 0 : last <= 0) return;
    Append(-last);
}

void UpdateChecker::NodeHelper::Update(bool included, Graph::UpdateReceiver* receiver) {
    const HistoryEntry* e = EntryAtOrBefore();
    int64_t base = e ? std::llabs(e->value) : 0;
    if (base >= 1 && _resetMark != 0) {
        if (_historyCount - _resetMark < _history.size()) {
            const HistoryEntry& beforeReset = _history[(_resetMark - 1) % _history.size()];
            if (e->version <= beforeReset.version) {
                Record(0);
                base = 0;
            }
        } else {
            _resetMark = 0;
        }
    }
    bool inclusionChanged = false;
    if (included != _included) {
        inclusionChanged = true;
        _included = included;
        if (included && base != 0) {
            _changes = nullptr;
            _missingProps = nullptr;
            base = 0;
        }
        if (_changes) FlipSign();
    }
    if (!_changes) {
        ReadChanges(receiver, base);
        if (!_changes && inclusionChanged) FlipSign();
    }
}

void UpdateChecker::NodeHelper::ReadChanges(Graph::UpdateReceiver* receiver, int64_t base) {
    const bool includeSubPaths = _checker->_partialUpdates || !_nodeType->_flags.hasReportedPaths;
    const bool wasMissing = _missing;
    int64_t version = base;
    try {
        Quillet::Ref<PropertyProvider> provider = _checker->_source->LookupObject(_ref.GetPtr());
        _missing = !provider;
        if (provider) {
            if (wasMissing || _relisten) {
                provider->AddListener(_checker->_listener.GetPtr(), _nodeType->_fetchPaths);
                _relisten = false;
            }
            if (!_nodeType->_fetchPaths.empty()) {
                version = provider->GetChanges(base, _nodeType->_fetchPaths, _nodeType->_flags.hasNestedPaths,
                                               includeSubPaths, _changes, _missingProps);
            }
        }
    } catch (const Quillet::Exception&) {
        _missing = true;
        version = base;
    }
    if (_missing) {
        Record(0);
        receiver->Gone();
        return;
    }
    if (version == base) return;
    Record(version);
    if (!_nodeType->_flags.hasTraversalPaths) return;
    if (_changes) {
        Quillet::Ref<DataArray<Change>> changes = _changes;
        for (size_t i = changes->elements.size(); i-- > 0;) {
            auto* change = static_cast<Change*>(changes->elements[i].GetPtr());
            if (_nodeType->IsTraversalPath(change->name, includeSubPaths)) {
                receiver->OnChange(change->name, change->val.GetPtr());
            }
        }
    }
    if (_missingProps) {
        Quillet::Ref<DataArray<MissingProperty>> missing = _missingProps;
        for (size_t i = missing->elements.size(); i-- > 0;) {
            auto* property = static_cast<MissingProperty*>(missing->elements[i].GetPtr());
            if (_nodeType->IsTraversalPath(property->path, includeSubPaths)) {
                receiver->OnChange(property->path, nullptr);
            }
        }
    }
}

template <class T, class PathOf>
void UpdateChecker::NodeHelper::FilterByFetchPaths(Quillet::Ref<DataArray<T>>& array, PathOf pathOf) {
    const bool partial = _checker->_partialUpdates;
    std::vector<Quillet::Ref<Any>> kept;
    if (!partial || !_nodeType->_flags.hasNestedPaths) {
        for (const Quillet::Ref<Any>& element : array->elements) {
            if (!_nodeType->IsTraversalOnlyPath(pathOf(element.GetPtr()), partial)) kept.push_back(element);
        }
    } else {
        struct Entry {
            const std::string* fetchPath;
            std::string last;
        };
        std::vector<Entry> stack;
        const PropertyPathSet& fetchPaths = _nodeType->_fetchPaths;
        auto position = fetchPaths.begin();
        for (const Quillet::Ref<Any>& element : array->elements) {
            const std::string& c = pathOf(element.GetPtr());
            while (!stack.empty() && !IsSameOrSubPath(c, *stack.back().fetchPath)) stack.pop_back();
            bool keep = false;
            for (; position != fetchPaths.end(); ++position) {
                if (IsSameOrSubPath(c, *position)) {
                    if (!_nodeType->IsTraversalOnlyPath(*position, false)) {
                        stack.push_back({&*position, c});
                        keep = true;
                    }
                } else if (ComparePropertyPaths(*position, c) >= 0) {
                    break;
                }
            }
            if (!keep && !stack.empty() && !IsSameOrSubPath(c, stack.back().last)) {
                stack.back().last = c;
                keep = true;
            }
            if (keep) kept.push_back(element);
        }
    }
    if (kept.size() == array->elements.size()) return;
    Quillet::Ref<DataArray<T>> filtered(DataArray<T>::CreateEmpty());
    filtered->elements = std::move(kept);
    array = filtered;
}

void UpdateChecker::NodeHelper::FilterChanges(Quillet::Ref<DataArray<Change>>& changes) {
    FilterByFetchPaths(changes, [](Any* c) -> const std::string& { return static_cast<Change*>(c)->name; });
}

void UpdateChecker::NodeHelper::FilterMissing(Quillet::Ref<DataArray<MissingProperty>>& missing) {
    FilterByFetchPaths(missing, [](Any* m) -> const std::string& { return static_cast<MissingProperty*>(m)->path; });
}

void UpdateChecker::NodeHelper::Emit() {
    _reportDue = false;
    if (LastVersion() <= _checker->_fromVersion) return;
    Quillet::Ref<DataArray<Change>> changes = std::move(_changes);
    Quillet::Ref<DataArray<MissingProperty>> missing = std::move(_missingProps);
    _changes = nullptr;
    _missingProps = nullptr;
    if (_checker->_discarding) return;
    const HistoryEntry* e = EntryAtOrBefore();
    const bool knownIncluded = e && e->value > 0;
    const bool knownAbsent = e && e->value == 0;
    ObjectUpdate::Kind kind;
    if (_included && !_missing) {
        if (!changes) changes = DataArray<Change>::CreateEmpty();
        if (!missing) missing = DataArray<MissingProperty>::CreateEmpty();
        if (!_nodeType->_flags.hasReportedPaths) {
            changes = DataArray<Change>::CreateEmpty();
            missing = DataArray<MissingProperty>::CreateEmpty();
        } else if (_nodeType->_flags.hasTraversalOnlyPaths) {
            FilterChanges(changes);
            FilterMissing(missing);
        }
        if (knownIncluded) {
            if (changes->elements.empty() && missing->elements.empty()) return;
            kind = ObjectUpdate::Kind::modify;
        } else {
            kind = ObjectUpdate::Kind::enter;
        }
    } else {
        if (_root && _missing && !knownAbsent) {
            Quillet::Ref<Fault::ManagedObjectNotFound> fault(new Fault::ManagedObjectNotFound());
            fault->obj = _ref;
            Quillet::Ref<MissingObject> entry(new MissingObject());
            entry->obj = _ref;
            entry->fault = fault.GetPtr();
            _checker->_missingSet->Append(entry.GetPtr());
            return;
        }
        if (!knownIncluded) return;
        kind = ObjectUpdate::Kind::leave;
        changes = nullptr;
        missing = nullptr;
    }
    Quillet::Ref<ObjectUpdate> update(new ObjectUpdate());
    update->kind = kind;
    update->obj = _ref;
    update->changeSet = changes;
    update->missingSet = missing;
    _checker->AddUpdate(update.GetPtr());
}

void UpdateChecker::NodeHelper::Removed() {
    _removed = true;
    if (_checker->_toVersion - LastVersion() >= static_cast<int64_t>(_history.size())) {
        _checker->Erase(this);
    } else {
        Record(0);
    }
}

UpdateChecker::UpdateChecker(ObjectSource* source, ChangeListener* listener, Rules* rules, bool partialUpdates,
                             uint64_t historySize, int64_t version)
    : _source(source),
      _listener(listener),
      _partialUpdates(partialUpdates),
      _historySize(historySize < 2 ? 2 : historySize),
      _toVersion(version) {
    _graph = std::make_unique<Graph>(rules, this);
}

UpdateChecker::~UpdateChecker() {
    for (auto& [id, helper] : _helpers) {
        helper->_next = helper->_prev = nullptr;
        helper->_linked = false;
    }
    _newest = _oldest = _cursor = nullptr;
    _graph.reset();
    _pending.clear();
    _helpers.clear();
}

Graph::NodeHelper* UpdateChecker::CreateNodeHelper(MoRef* object, NodeType* type, bool root) {
    auto it = _helpers.find(object->GetId());
    if (it != _helpers.end()) {
        it->second->_removed = false;
        it->second->_nodeType = type;
        return it->second.GetPtr();
    }
    Quillet::Ref<NodeHelper> helper(new NodeHelper(object, type, this, root));
    _helpers.emplace(object->GetId(), helper);
    try {
        Quillet::Ref<PropertyProvider> provider = _source->LookupObject(object);
        helper->_missing = !provider;
        if (provider) provider->AddListener(_listener.GetPtr(), type->_fetchPaths);
    } catch (const Quillet::Exception&) {
        helper->_missing = true;
    }
    if (helper->_missing) {
        helper->Record(0);
    } else if (type->_fetchPaths.empty()) {
        helper->Record(1);
    }
    return helper.GetPtr();
}

void UpdateChecker::Unlink(NodeHelper* helper) {
    if (!helper->_linked) return;
    if (_oldest == helper) _oldest = helper->_prev;
    if (_cursor == helper) _cursor = helper->_prev;
    if (_newest == helper) _newest = helper->_next;
    if (helper->_prev) helper->_prev->_next = helper->_next;
    if (helper->_next) helper->_next->_prev = helper->_prev;
    helper->_prev = helper->_next = nullptr;
    helper->_linked = false;
}

void UpdateChecker::MoveToFront(NodeHelper* helper) {
    Unlink(helper);
    helper->_next = _newest;
    helper->_prev = nullptr;
    if (_newest) _newest->_prev = helper;
    _newest = helper;
    if (!_oldest) _oldest = helper;
    helper->_linked = true;
}

void UpdateChecker::Erase(NodeHelper* helper) {
    Unlink(helper);
    Quillet::Ref<NodeHelper> hold(helper);
    _helpers.erase(helper->_ref->GetId());
}

void UpdateChecker::ObjectChanged(MoRef* reference, bool destroyed) {
    _graph->Touch(reference);
    if (!destroyed) return;
    auto it = _helpers.find(reference->GetId());
    if (it == _helpers.end()) return;
    it->second->_resetMark = it->second->_historyCount;
    it->second->_relisten = true;
}

bool UpdateChecker::GetUpdates(int64_t from, int64_t to, int32_t maxUpdates, FilterUpdate* update) {
    _fromVersion = from;
    _toVersion = to;
    _maxUpdates = maxUpdates;
    _objectSet = update->GetObjectSet();
    _missingSet = update->GetMissingSet();
    if (_pending.empty()) {
        SelectChanged();
    } else {
        PropertyCollectorInt::MoveHeld(_pending, *_objectSet, _maxUpdates);
    }
    while (_pending.empty() && _graph->Step()) {}
    const bool changed = _newest && _newest->LastVersion() == to;
    if (_pending.empty()) {
        EmitDue();
        Purge();
    }
    return changed;
}

void UpdateChecker::SelectChanged() {
    _cursor = nullptr;
    for (NodeHelper* h = _newest; h && h->LastVersion() > _fromVersion; h = h->_next) _cursor = h;
    for (NodeHelper* h = _cursor; h; h = h->_prev) {
        if (!h->_included || h->_missing) {
            h->_reportDue = true;
        } else {
            _graph->Touch(h->_ref.GetPtr());
        }
    }
}

void UpdateChecker::EmitDue() {
    for (NodeHelper* h = _cursor; h && h->LastVersion() != _toVersion;) {
        NodeHelper* newer = h->_prev;
        if (h->_reportDue) h->Emit();
        h = newer;
    }
}

void UpdateChecker::Purge() {
    const int64_t threshold = _toVersion - static_cast<int64_t>(_historySize);
    while (_oldest && _oldest->LastVersion() <= threshold) {
        if (_oldest->_removed) {
            Erase(_oldest);
        } else {
            _oldest = _oldest->_prev;
        }
    }
}

void UpdateChecker::AddUpdate(ObjectUpdate* update) {
    if (_maxUpdates >= 0 && _objectSet->GetLength() >= static_cast<uint32_t>(_maxUpdates)) {
        _pending.emplace_back(update);
    } else {
        _objectSet->Append(update);
    }
}

void UpdateChecker::AbortPending() {
    _discarding = true;
    while (_graph->Step()) {}
    _pending.clear();
    _cursor = nullptr;
    _discarding = false;
}

}  // namespace Ostik::PropertyProviderGraph
