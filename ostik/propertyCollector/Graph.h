#pragma once
// The objects that compiled rules reach from their starting objects: one node
// per object and, per edge type that applies to it, an edge set whose edges
// point at the objects its traversal property names. Reach and report
// reasons are counted, so a change touches only the part it affects; work
// is done in passes of small steps that a client drives and may pause.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/propertyCollector/Rules.h"

namespace Ostik {
class Any;
class MoRef;
}  // namespace Ostik

namespace Ostik::PropertyProviderGraph {

class Graph {
public:
    class UpdateReceiver : public virtual Quillet::Object {
    public:
        // A traversal path of the object has this value (null: removed or unset).
        virtual void OnChange(const std::string& path, Any* value) = 0;
        // The object does not exist.
        virtual void Gone() = 0;

    protected:
        ~UpdateReceiver() = default;
    };

    class NodeHelper : public virtual Quillet::Object {
    public:
        // Read or refresh the object now; included: it is to be reported.
        virtual void Update(bool included, UpdateReceiver* receiver) = 0;
        // The node's result for this pass is due.
        virtual void Emit() = 0;
        // The node leaves the graph.
        virtual void Removed() = 0;

    protected:
        ~NodeHelper() = default;
    };

    class NodeHelperFactory : public virtual Quillet::Object {
    public:
        virtual NodeHelper* CreateNodeHelper(MoRef* object, NodeType* type, bool root) = 0;

    protected:
        ~NodeHelperFactory() = default;
    };

    class EdgeSet;
    class Node;

    struct Edge {
        EdgeSet* set;
        Node* target;
        Edge* next = nullptr;  // in the edge set's list
        Edge* prev = nullptr;
        Edge* nextIncoming = nullptr;  // in the target's incoming list
        Edge* prevIncoming = nullptr;
        bool mark = false;
    };

    class EdgeSet : public Quillet::ObjectImpl {
    public:
        EdgeSet(Node* node, EdgeType* edgeType, bool anchored)
            : _node(node), _edgeType(edgeType), _anchored(anchored) {}

        Node* _node;
        EdgeType* _edgeType;
        int32_t _activeCount = 0;
        bool _anchored;
        bool _dead = false;
        bool _fresh = false;
        Edge* _edges = nullptr;
    };

    struct NodeFlags {
        bool root = false;
        bool reportedRoot = false;
        bool emitOnProcess = false;
        bool gone = false;
        bool inEdgeDropQueue = false;
        bool inProcessQueue = false;
        bool inCollectQueue = false;
        bool inFinishQueue = false;
        bool processed = false;
        bool inclusionChanged = false;
        bool emitted = false;
        bool removed = false;  // left _nodes; queue entries that still hold it are skipped
    };

    class Node : public Quillet::ObjectImpl, public virtual UpdateReceiver {
    public:
        Node(Graph* graph, MoRef* reference, NodeType* nodeType, NodeHelper* helper, bool root, bool report);
        ~Node() override;

        void OnChange(const std::string& path, Any* value) override;
        void Gone() override;

        Graph* _graph;
        Quillet::Ref<MoRef> _ref;
        NodeType* _nodeType;
        NodeFlags _flags;
        uint64_t _includeCount = 0;
        uint64_t _reachCount = 0;
        std::vector<Quillet::Ref<EdgeSet>> _edgeSets;
        NodeHelper* _helper;
        Edge* _incoming = nullptr;
    };

    Graph(Rules* rules, NodeHelperFactory* factory);
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    ~Graph();

    // One step of the current pass; false when the pass is complete.
    bool Step();
    Node* FindNode(const MoRef* reference) const;
    // Queues the object's node for processing when it is in the graph.
    void Touch(const MoRef* reference);
    size_t GetNodeCount() const { return _nodes.size(); }
    Rules* GetRules() const { return _rules.GetPtr(); }

private:
    struct ReachItem {
        Quillet::Ref<Node> node;
        EdgeType* edgeType;
        bool fresh;
    };
    struct UnreachItem {
        Quillet::Ref<Node> node;
        EdgeType* edgeType;
    };

    Node* AddNode(MoRef* reference, bool root, bool report);
    void QueueProcess(Node* node);
    void QueueEdgeDrop(Node* node);
    void QueueCollect(Node* node);
    void QueueFinish(Node* node);
    void QueueReach(Node* node, EdgeType* edgeType, bool fresh);
    void QueueUnreach(Node* node, EdgeType* edgeType);

    void ProcessNode(Node* node);
    void EmitNode(Node* node);
    void NodeReached(Node* node, EdgeType* edgeType, bool fresh);
    void NodeUnreached(Node* node, EdgeType* edgeType);
    void MarkInclusionChanged(Node* node);
    void Activate(EdgeSet* set, bool fresh);
    void Deactivate(EdgeSet* set);
    Edge* AddEdge(EdgeSet* set, Node* target);
    void RemoveEdge(EdgeSet* set, Edge* edge);
    void RemoveAllEdges(EdgeSet* set);
    Edge* AddTarget(EdgeSet* set, MoRef* reference);
    void SetTargets(EdgeSet* set, Any* value);
    void OnChange(Node* node, const std::string& path, Any* value);
    void Gone(Node* node);
    void Finish(Node* node);
    void Collect(Node* node);

    Quillet::Ref<Rules> _rules;
    NodeHelperFactory* _factory;
    std::unordered_map<std::string, Quillet::Ref<Node>> _nodes;
    std::deque<ReachItem> _reachQueue;
    std::deque<UnreachItem> _unreachQueue;
    std::deque<Quillet::Ref<Node>> _processQueue;
    std::deque<Quillet::Ref<Node>> _edgeDropQueue;
    std::deque<Quillet::Ref<Node>> _finishQueue;
    std::deque<Quillet::Ref<Node>> _collectQueue;
    bool _closing = false;

    friend class Node;
};

}  // namespace Ostik::PropertyProviderGraph
