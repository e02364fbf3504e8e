#pragma once
// The update computation of one filter: walks the part of the graph that
// changed and produces enter, modify and leave updates and missing objects
// between the version a client holds and the new one, keeping a short
// per-object history so that a client a few versions behind is answered
// correctly.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "bindings/pravl/pravl.query.h"
#include "ostik/propertyCollector/Graph.h"
#include "ostik/propertyCollector/ObjectSource.h"

namespace Ostik {
class ChangeListener;
}

namespace Ostik::PropertyProviderGraph {

using FilterUpdate = Core::PropertyCollector_::FilterUpdate;
using ObjectUpdate = Core::PropertyCollector_::ObjectUpdate;
using MissingObject = Core::PropertyCollector_::MissingObject;

class UpdateChecker : public Quillet::ObjectImpl, public virtual Graph::NodeHelperFactory {
public:
    struct HistoryEntry {
        int64_t version = 0;  // the checker's version
        int64_t value = 0;    // + provider version included, - excluded, 0 not present
    };

    class NodeHelper : public Quillet::ObjectImpl, public virtual Graph::NodeHelper {
    public:
        NodeHelper(MoRef* reference, NodeType* nodeType, UpdateChecker* checker, bool root);
        ~NodeHelper() override;

        void Update(bool included, Graph::UpdateReceiver* receiver) override;
        void Emit() override;
        void Removed() override;

        Quillet::Ref<MoRef> _ref;
        NodeType* _nodeType;
        UpdateChecker* _checker;
        bool _root;
        bool _included = false;
        bool _missing = false;
        bool _removed = false;
        bool _reportDue = false;
        bool _relisten = false;  // the object was destroyed: a new incarnation needs the listener again
        std::vector<HistoryEntry> _history;
        uint64_t _historyCount = 0;
        uint64_t _resetMark = 0;
        Quillet::Ref<DataArray<Core::PropertyCollector_::Change>> _changes;
        Quillet::Ref<DataArray<Core::PropertyCollector_::MissingProperty>> _missingProps;
        NodeHelper* _next = nullptr;  // towards older
        NodeHelper* _prev = nullptr;  // towards newer
        bool _linked = false;

    private:
        friend class UpdateChecker;
        void Record(int64_t version);
        void FlipSign();
        const HistoryEntry* EntryAtOrBefore() const;
        int64_t LastVersion() const;
        void Append(int64_t value);
        void ReadChanges(Graph::UpdateReceiver* receiver, int64_t base);
        void FilterChanges(Quillet::Ref<DataArray<Core::PropertyCollector_::Change>>& changes);
        void FilterMissing(Quillet::Ref<DataArray<Core::PropertyCollector_::MissingProperty>>& missing);
        template <class T, class PathOf>
        void FilterByFetchPaths(Quillet::Ref<DataArray<T>>& array, PathOf pathOf);
    };

    UpdateChecker(ObjectSource* source, ChangeListener* listener, Rules* rules, bool partialUpdates,
                  uint64_t historySize, int64_t version);
    ~UpdateChecker() override;

    // The journal told the filter that the object changed (or went away).
    void ObjectChanged(MoRef* reference, bool destroyed);
    // Fills the update's objectSet and missingSet; true when something changed at to.
    bool GetUpdates(int64_t from, int64_t to, int32_t maxUpdates, FilterUpdate* update);
    bool HasPendingUpdates() const { return !_pending.empty(); }
    // Finishes the current pass without output and drops what was pending.
    void AbortPending();
    size_t ObjectCount() const { return _helpers.size(); }
    Graph::NodeHelper* CreateNodeHelper(MoRef* object, NodeType* type, bool root) override;

private:
    void MoveToFront(NodeHelper* helper);
    void Unlink(NodeHelper* helper);
    void Erase(NodeHelper* helper);
    void SelectChanged();
    void EmitDue();
    void Purge();
    void AddUpdate(ObjectUpdate* update);

    Quillet::Ref<ObjectSource> _source;
    Quillet::Ref<ChangeListener> _listener;
    bool _partialUpdates;
    uint64_t _historySize;
    std::unordered_map<std::string, Quillet::Ref<NodeHelper>> _helpers;
    std::unique_ptr<Graph> _graph;
    int64_t _fromVersion = 0;
    int64_t _toVersion;
    NodeHelper* _newest = nullptr;
    NodeHelper* _oldest = nullptr;
    bool _discarding = false;
    Quillet::Ref<DataArray<ObjectUpdate>> _objectSet;
    Quillet::Ref<DataArray<MissingObject>> _missingSet;
    int32_t _maxUpdates = -1;
    std::vector<Quillet::Ref<ObjectUpdate>> _pending;
    NodeHelper* _cursor = nullptr;
};

}  // namespace Ostik::PropertyProviderGraph
