/*
 * Keeps a graph of objects reached from the rules' roots and decides by counting which are
 * reported. Step works through queues in a fixed order: reaches, processing, lost reaches, then
 * edge drops, finishing and collection. Processing asks a node's helper for values, which return
 * through OnChange and become edges; edges of active sets queue further reaches. Each edge sits in
 * two lists, its set's and its target's incoming one. Queue entries hold references, so a node
 * already removed is still valid there and is skipped by its flag.
 */
#include "ostik/propertyCollector/Graph.h"

#include "quillet/system/Logger.h"
#include "ostik/propertyCollector/Internal.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik::PropertyProviderGraph {

using Quillet::Service::Level::Warning;

namespace {

// The two member pointers choose which pair of links to use, so the same code serves both lists an
// edge belongs to.
void LinkFront(Graph::Edge*& head, Graph::Edge* edge, Graph::Edge* Graph::Edge::*next,
               Graph::Edge* Graph::Edge::*prev) {
    edge->*next = head;
    edge->*prev = nullptr;
    if (head) head->*prev = edge;
    head = edge;
}

// An edge without a predecessor is the head, so the head itself has to move. The edge keeps its
// stale links; callers delete it afterwards.
void Unlink(Graph::Edge*& head, Graph::Edge* edge, Graph::Edge* Graph::Edge::*next,
            Graph::Edge* Graph::Edge::*prev) {
    if (edge->*prev) {
        (edge->*prev)->*next = edge->*next;
    } else {
        head = edge->*next;
    }
    if (edge->*next) (edge->*next)->*prev = edge->*prev;
}

}  // namespace

Graph::Node::Node(Graph* graph, MoRef* reference, NodeType* nodeType, NodeHelper* helper, bool root, bool report)
    : _graph(graph), _ref(reference), _nodeType(nodeType), _helper(helper) {
    _flags.root = root;
    _flags.reportedRoot = root && report;
    // Reported roots, and nodes of a type that is not reported, have nothing to wait for and emit
    // as soon as they are processed.
    _flags.emitOnProcess = _flags.reportedRoot || !nodeType->_flags.reported;
    // Being a root counts as one reach that no edge gives, so losing all edges does not bring the
    // count to zero.
    _reachCount = root ? 1 : 0;
    _includeCount = _flags.reportedRoot && nodeType->_flags.reported ? 1 : 0;
    for (EdgeType* edgeType : nodeType->_edgeTypes) {
        const bool rooted = edgeType->HasRoot(reference);
        Quillet::Ref<EdgeSet> set(new EdgeSet(this, edgeType, edgeType->_anchored || rooted));
        _edgeSets.push_back(set);
        // There are no edges yet, so this only sets the count; edges added later find the set
        // active and pass on the reach.
        if (rooted) graph->Activate(set.GetPtr(), true);
    }
}

Graph::Node::~Node() {
    // Outgoing edges go through the graph so that targets get their lost reaches and collection
    // checks. Incoming ones below are just unlinked, since this node is the one going away.
    for (Quillet::Ref<EdgeSet>& set : _edgeSets) _graph->RemoveAllEdges(set.GetPtr());
    while (Edge* edge = _incoming) {
        Unlink(_incoming, edge, &Edge::nextIncoming, &Edge::prevIncoming);
        Unlink(edge->set->_edges, edge, &Edge::next, &Edge::prev);
        delete edge;
    }
}

void Graph::Node::OnChange(const std::string& path, Any* value) { _graph->OnChange(this, path, value); }

void Graph::Node::Gone() { _graph->Gone(this); }

Graph::Graph(Rules* rules, NodeHelperFactory* factory) : _rules(rules), _factory(factory) {
    // Nothing is fetched here; the roots only wait in the process queue for Step.
    rules->ForEachRoot([this](MoRef* reference, bool report) {
        Node* node = AddNode(reference, true, report);
        QueueProcess(node);
    });
}

Graph::~Graph() {
    // Raised first, because destroying nodes removes edges, which would otherwise queue new
    // references to targets that are being torn down too.
    _closing = true;
    _reachQueue.clear();
    _unreachQueue.clear();
    _processQueue.clear();
    _edgeDropQueue.clear();
    _finishQueue.clear();
    _collectQueue.clear();
    std::unordered_map<std::string, Quillet::Ref<Node>> nodes;
    // Emptying the member first means node destructors do not run while _nodes itself is being
    // cleared.
    nodes.swap(_nodes);
    for (auto& [id, node] : nodes) node->_flags.removed = true;
    nodes.clear();
    _finishQueue.clear();
}

// The map's reference keeps the node alive, so the returned pointer is good only while the node
// stays in _nodes.
Graph::Node* Graph::AddNode(MoRef* reference, bool root, bool report) {
    NodeType* nodeType = _rules->GetNodeType(reference->GetManagedType());
    NodeHelper* helper = _factory->CreateNodeHelper(reference, nodeType, root);
    Quillet::Ref<Node> node(new Node(this, reference, nodeType, helper, root, report));
    _nodes[reference->GetId()] = node;
    return node.GetPtr();
}

Graph::Node* Graph::FindNode(const MoRef* reference) const {
    auto it = _nodes.find(reference->GetId());
    return it == _nodes.end() ? nullptr : it->second.GetPtr();
}

void Graph::Touch(const MoRef* reference) {
    if (Node* node = FindNode(reference)) QueueProcess(node);
}

void Graph::QueueProcess(Node* node) {
    // The flag keeps a node in the queue once, however many edges ask for it.
    if (_closing || node->_flags.inProcessQueue) return;
    node->_flags.inProcessQueue = true;
    _processQueue.emplace_back(node);
}

void Graph::QueueEdgeDrop(Node* node) {
    if (_closing || node->_flags.inEdgeDropQueue) return;
    node->_flags.inEdgeDropQueue = true;
    _edgeDropQueue.emplace_back(node);
}

void Graph::QueueCollect(Node* node) {
    if (_closing || node->_flags.inCollectQueue) return;
    node->_flags.inCollectQueue = true;
    _collectQueue.emplace_back(node);
}

void Graph::QueueFinish(Node* node) {
    if (node->_flags.inFinishQueue) return;
    node->_flags.inFinishQueue = true;
    _finishQueue.emplace_back(node);
}

// Unlike the node queues, this one and the unreach queue may hold a node several times: each entry
// stands for one step of its counts.
void Graph::QueueReach(Node* node, EdgeType* edgeType, bool fresh) {
    if (!_closing) _reachQueue.push_back({node, edgeType, fresh});
}

void Graph::QueueUnreach(Node* node, EdgeType* edgeType) {
    if (!_closing) _unreachQueue.push_back({node, edgeType});
}

// Returns true after processing one node, so that a caller can pause between nodes, and false once
// none is waiting and the closing passes have run.
bool Graph::Step() {
    for (;;) {
        // Reaches come first so that the include count is up to date when ProcessNode passes it to
        // the helper.
        while (!_reachQueue.empty()) {
            ReachItem item = std::move(_reachQueue.front());
            _reachQueue.pop_front();
            if (!item.node->_flags.removed) NodeReached(item.node.GetPtr(), item.edgeType, item.fresh);
        }
        if (!_processQueue.empty()) {
            Quillet::Ref<Node> node = std::move(_processQueue.front());
            _processQueue.pop_front();
            if (!node->_flags.removed) ProcessNode(node.GetPtr());
            // Cleared only after processing, so an edge from the node to itself found meanwhile
            // does not queue it again.
            node->_flags.inProcessQueue = false;
            return true;
        }
        // Losses wait until no reach or processing is pending. A node that swaps one edge for
        // another then counts 1, 2, 1 and not 1, 0, 1, which would wrongly drop its edges and
        // inclusion.
        if (_unreachQueue.empty()) break;
        UnreachItem item = std::move(_unreachQueue.front());
        _unreachQueue.pop_front();
        if (!item.node->_flags.removed) NodeUnreached(item.node.GetPtr(), item.edgeType);
    }
    while (!_edgeDropQueue.empty()) {
        Quillet::Ref<Node> node = std::move(_edgeDropQueue.front());
        _edgeDropQueue.pop_front();
        node->_flags.inEdgeDropQueue = false;
        // The node may have been reached again since it was queued, so the count is checked once
        // more.
        if (node->_flags.removed || node->_reachCount != 0) continue;
        for (Quillet::Ref<EdgeSet>& set : node->_edgeSets) RemoveAllEdges(set.GetPtr());
    }
    while (!_finishQueue.empty()) {
        Quillet::Ref<Node> node = std::move(_finishQueue.front());
        _finishQueue.pop_front();
        if (!node->_flags.removed) Finish(node.GetPtr());
        node->_flags.inFinishQueue = false;
    }
    // Destroying a collected node can take the last edge from its targets, which then join this
    // queue, so a whole chain can go in one pass.
    while (!_collectQueue.empty()) {
        Quillet::Ref<Node> node = std::move(_collectQueue.front());
        _collectQueue.pop_front();
        node->_flags.inCollectQueue = false;
        if (!node->_flags.removed) Collect(node.GetPtr());
    }
    return false;
}

void Graph::ProcessNode(Node* node) {
    // Queued before the update so that the round's flags are reset even if the node emits early.
    QueueFinish(node);
    node->_helper->Update(node->_includeCount > 0, node);
    node->_flags.processed = true;
    // Other nodes wait, because their inclusion may still change; Finish emits them at the end of
    // the round.
    if (node->_flags.emitOnProcess || node->_flags.inclusionChanged) EmitNode(node);
}

// The emitted flag limits a node to one Emit per round, whichever path gets here first.
void Graph::EmitNode(Node* node) {
    if (node->_flags.emitted) return;
    node->_flags.emitted = true;
    node->_helper->Emit();
}

void Graph::NodeReached(Node* node, EdgeType* edgeType, bool fresh) {
    ++node->_reachCount;
    // A skipping edge type makes a node reachable, and so lets traversal go on, without having it
    // reported.
    if (node->_nodeType->_flags.reported && !edgeType->_skip) {
        // Only the step from 0 to 1 informs the helper; a second including edge just makes the
        // count 2.
        if (++node->_includeCount == 1) node->_helper->Update(true, node);
        if (fresh) MarkInclusionChanged(node);
    }
    for (Quillet::Ref<EdgeSet>& set : node->_edgeSets) {
        if (set->_edgeType->Follows(edgeType)) Activate(set.GetPtr(), fresh);
    }
}

void Graph::NodeUnreached(Node* node, EdgeType* edgeType) {
    // Edges are not removed at once, since a later entry may reach the node again.
    if (--node->_reachCount == 0) QueueEdgeDrop(node);
    if (node->_nodeType->_flags.reported && !edgeType->_skip) {
        if (--node->_includeCount == 0) {
            node->_helper->Update(false, node);
            MarkInclusionChanged(node);
        }
    }
    for (Quillet::Ref<EdgeSet>& set : node->_edgeSets) {
        if (set->_edgeType->Follows(edgeType)) Deactivate(set.GetPtr());
    }
}

void Graph::MarkInclusionChanged(Node* node) {
    if (!node->_flags.emitOnProcess && !node->_flags.inclusionChanged) {
        node->_flags.inclusionChanged = true;
        QueueFinish(node);
    }
    // A node that left, or was already processed this round, can emit now. One newly included but
    // not yet processed has to wait for ProcessNode to fetch its contents.
    if (node->_includeCount == 0 || node->_flags.processed) EmitNode(node);
}

void Graph::Activate(EdgeSet* set, bool fresh) {
    if (fresh) set->_fresh = true;
    // Only the first activation passes reach on to the targets; later ones just raise the count.
    if (++set->_activeCount != 1) return;
    for (Edge* edge = set->_edges; edge; edge = edge->next) {
        QueueReach(edge->target, set->_edgeType, set->_fresh);
        // Queued along with the reach, which Step handles first.
        QueueProcess(edge->target);
    }
}

void Graph::Deactivate(EdgeSet* set) {
    --set->_activeCount;
    // A dead set has already told its targets of the loss. Its count only runs down here, and at
    // zero the set becomes usable again.
    if (set->_dead) {
        set->_dead = set->_activeCount > 0;
        return;
    }
    // A positive count may come only from a cycle. With root to A, A to B and B to A, A's set has
    // count 2; cutting the root's edge leaves 1, fed by B, which A itself feeds. The walk goes
    // backwards over incoming edges looking for an active anchored set, and finding none declares
    // the set dead.
    if (set->_activeCount > 0) {
        bool supported = false;
        std::vector<Edge*> marked;
        std::vector<EdgeSet*> stack = {set};
        while (!stack.empty()) {
            EdgeSet* q = stack.back();
            stack.pop_back();
            // An anchored set that is not active holds edges only because
            // another rule follows the same property; it gives no reach.
            if (q->_anchored && q->_activeCount > 0) {
                supported = true;
                break;
            }
            for (Edge* edge = q->_node->_incoming; edge; edge = edge->nextIncoming) {
                // The mark stops the walk from circling, and Follows keeps it to edges that can
                // feed this set.
                if (edge->mark || !q->_edgeType->Follows(edge->set->_edgeType)) continue;
                edge->mark = true;
                marked.push_back(edge);
                stack.push_back(edge->set);
            }
        }
        // Cleared on both outcomes, because SetTargets uses the same mark to tell which edges to
        // keep.
        for (Edge* edge : marked) edge->mark = false;
        if (supported) return;
        set->_dead = true;
    }
    for (Edge* edge = set->_edges; edge; edge = edge->next) QueueUnreach(edge->target, set->_edgeType);
}

Graph::Edge* Graph::AddEdge(EdgeSet* set, Node* target) {
    Edge* edge = new Edge{set, target};
    LinkFront(set->_edges, edge, &Edge::next, &Edge::prev);
    LinkFront(target->_incoming, edge, &Edge::nextIncoming, &Edge::prevIncoming);
    // In an inactive set the edge stays silent until Activate walks the list.
    if (set->_activeCount > 0) {
        QueueReach(target, set->_edgeType, set->_fresh);
        QueueProcess(target);
    }
    return edge;
}

void Graph::RemoveEdge(EdgeSet* set, Edge* edge) {
    Node* target = edge->target;
    if (set->_activeCount >= 1) QueueUnreach(target, set->_edgeType);
    Unlink(set->_edges, edge, &Edge::next, &Edge::prev);
    Unlink(target->_incoming, edge, &Edge::nextIncoming, &Edge::prevIncoming);
    // Tested after unlinking, so losing the last incoming edge queues the target; Collect makes
    // the final decision.
    if (!target->_incoming) QueueCollect(target);
    delete edge;
}

void Graph::RemoveAllEdges(EdgeSet* set) {
    while (set->_edges) RemoveEdge(set, set->_edges);
}

// Returns null when the reference has no managed type or the rules have no interest in it, and the
// existing edge when the set already leads there, so a set has at most one edge per target.
Graph::Edge* Graph::AddTarget(EdgeSet* set, MoRef* reference) {
    const ManagedObjectType* type = reference->GetManagedType();
    if (!type) return nullptr;
    NodeType* nodeType = _rules->GetNodeType(type);
    if (!nodeType->_flags.relevant) return nullptr;
    Node* node = FindNode(reference);
    if (node) {
        for (Edge* edge = node->_incoming; edge; edge = edge->nextIncoming) {
            if (edge->set == set) return edge;
        }
        return AddEdge(set, node);
    }
    return AddEdge(set, AddNode(reference, false, false));
}

void Graph::SetTargets(EdgeSet* set, Any* value) {
    if (auto* reference = dynamic_cast<MoRef*>(value)) {
        if (!set->_edges) {
            // A repeated value for the same object falls through both branches and keeps its edge,
            // so no reach is lost and regained.
            AddTarget(set, reference);
        } else if (set->_edges->target->_ref->GetId() != reference->GetId()) {
            RemoveAllEdges(set);
            AddTarget(set, reference);
        }
        return;
    }
    auto* array = dynamic_cast<DataArrayBase*>(value);
    // Null, a value of another kind and an empty array all mean that the property leads nowhere.
    if (!array || array->elements.empty()) {
        RemoveAllEdges(set);
        return;
    }
    // Old edges are kept by marking. With edges to A and B and the value [B, C], B is found and
    // marked, C is added and marked, and the unmarked A is removed below. Without old edges there
    // is nothing to sweep.
    const bool hadEdges = set->_edges != nullptr;
    for (const Quillet::Ref<Any>& element : array->elements) {
        auto* target = dynamic_cast<MoRef*>(element.GetPtr());
        if (!target) continue;
        Edge* edge = AddTarget(set, target);
        if (edge && hadEdges) edge->mark = true;
    }
    if (!hadEdges) return;
    for (Edge* edge = set->_edges; edge;) {
        // Read first, because RemoveEdge deletes the edge.
        Edge* next = edge->next;
        if (edge->mark) {
            edge->mark = false;
        } else {
            RemoveEdge(set, edge);
        }
        edge = next;
    }
}

// Matches a changed path against each rule leaving the node. The property's own path replaces all
// targets; a keyed element below it adds one target, or removes one when the value is null.
void Graph::OnChange(Node* node, const std::string& path, Any* value) {
    for (size_t i = 0; i < node->_edgeSets.size(); ++i) {
        EdgeSet* set = node->_edgeSets[i].GetPtr();
        const std::string& traversal = set->_edgeType->_path;
        if (ComparePropertyPaths(path, traversal) == 0) {
            SetTargets(set, value);
            continue;
        }
        const size_t last = PathLastElement(path);
        if (last == 0 || !IsKeyElementStart(path, last) || PathParent(path) != traversal) continue;
        if (value) {
            if (auto* reference = dynamic_cast<MoRef*>(value)) {
                AddTarget(set, reference);
            } else {
                QUILLET_LOG(PropertyCollectorInt::RootLogger(), Warning,
                            "Unexpected non-MoRef value on add for path %1", path);
            }
            continue;
        }
        // For a removal only the key is left to go by; it is looked up as an object id.
        auto it = _nodes.find(PathParseKey(path, last));
        if (it == _nodes.end()) continue;
        for (Edge* edge = it->second->_incoming; edge; edge = edge->nextIncoming) {
            if (edge->set == set) {
                RemoveEdge(set, edge);
                // Needed because the edge is deleted, and sufficient because a set has one edge
                // per target.
                break;
            }
        }
    }
}

// Outgoing edges go now, but the node stays in the map until its incoming edges are gone too. The
// flag also lets a root be collected.
void Graph::Gone(Node* node) {
    if (node->_flags.gone) return;
    node->_flags.gone = true;
    for (Quillet::Ref<EdgeSet>& set : node->_edgeSets) RemoveAllEdges(set.GetPtr());
    QueueCollect(node);
}

void Graph::Finish(Node* node) {
    if (!node->_flags.emitted) node->_helper->Emit();
    node->_flags.processed = false;
    node->_flags.inclusionChanged = false;
    node->_flags.emitted = false;
    for (Quillet::Ref<EdgeSet>& set : node->_edgeSets) {
        // Between rounds only sets started by a root remain fresh; others must be activated as
        // fresh again.
        set->_fresh = node->_flags.root && set->_edgeType->HasRoot(node->_ref.GetPtr());
    }
}

void Graph::Collect(Node* node) {
    // An edge may have been added since the node was queued.
    if (node->_incoming) return;
    if (node->_flags.root && !node->_flags.gone) return;
    node->_helper->Removed();
    node->_flags.removed = true;
    // Keeps the node, and the id taken from it, alive while erase drops the map's reference.
    Quillet::Ref<Node> hold(node);
    _nodes.erase(node->_ref->GetId());
}

}  // namespace Ostik::PropertyProviderGraph
