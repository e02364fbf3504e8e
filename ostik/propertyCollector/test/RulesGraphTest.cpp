#include <gtest/gtest.h>

#include "ostik/propertyCollector/Graph.h"
#include "ostik/propertyCollector/Rules.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"

namespace {

using namespace Ostik;
using namespace Ostik::PropertyProviderGraph;
using namespace PcTest;

// What a compilation raised: the fault's type and its argument.
std::string CompileFault(const Quillet::Ref<DataArray<Q::FilterSpec>>& specs) {
    try {
        Quillet::Ref<Rules> rules(new Rules(nullptr, specs.GetPtr(), false));
    } catch (const Core::InvalidProperty::Exception& e) {
        return "InvalidProperty:" + static_cast<Core::InvalidProperty*>(e.fault.GetPtr())->name;
    } catch (const Fault::InvalidType::Exception& e) {
        return "InvalidType:" + static_cast<Fault::InvalidType*>(e.fault.GetPtr())->argument.GetValue();
    } catch (const Fault::InvalidArgument::Exception& e) {
        return "InvalidArgument:" + static_cast<Fault::InvalidArgument*>(e.fault.GetPtr())->invalidProperty.GetValue();
    }
    return "ok";
}

class RulesGraphTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterPcTestModule(); }
};

TEST_F(RulesGraphTest, CompilationFaults) {
    auto root = NodeRef("r");
    const std::string node = "pctest.Node";
    struct Case {
        Quillet::Ref<DataArray<Q::FilterSpec>> specs;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Filter({Props("pctest.Missing", {})}, {}), "InvalidType:pctest.Missing"},
        {Filter({Props("pctest.Item", {})}, {}), "InvalidType:pctest.Item"},
        {Filter({Props(node, {"config.nothing"})}, {}), "InvalidProperty:config.nothing"},
        {Filter({Props(node, {""})}, {}), "InvalidProperty:"},
        {Filter({Props(node, {"items[\"k\"]"})}, {}), "InvalidProperty:items[\"k\"]"},
        {Filter({}, {Object(root.GetPtr(), {Traverse("", node, "name")})}), "InvalidProperty:name"},
        {Filter({}, {Object(root.GetPtr(), {Traverse("", node, "children")})}), "ok"},
        {Filter({}, {Object(root.GetPtr(), {Traverse("", node, "peer", {Select("")})})}),
         "InvalidArgument:unlabelled SelectionSpec"},
        {Filter({}, {Object(root.GetPtr(), {Traverse("t", node, "peer"), Traverse("t", node, "children")})}),
         "InvalidArgument:duplicate TraversalSpec name"},
        {Filter({}, {Object(root.GetPtr(), {Traverse("t", node, "peer", {Select("u")})})}),
         "InvalidArgument:undefined TraversalSpec name"},
        // Names are scoped to their ObjectSpec.
        {Filter({}, {Object(root.GetPtr(), {Traverse("t", node, "peer")}),
                     Object(NodeRef("s").GetPtr(), {Select("t")})}),
         "InvalidArgument:undefined TraversalSpec name"},
        {Filter({}, {Object(root.GetPtr(), {Traverse("t", node, "peer", {Select("t")})}),
                     Object(NodeRef("s").GetPtr(), {Traverse("t", node, "children", {Select("t")})})}),
         "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(CompileFault(c.specs), c.expected);
}

TEST_F(RulesGraphTest, MergingSelfFollowAndInheritance) {
    const std::string node = "pctest.Node";
    auto a = NodeRef("a");
    auto b = NodeRef("b");
    auto tree = [&](MoRef* obj) {
        return Object(obj, {Traverse("kids", node, "children", {Select("kids"), Traverse("", node, "peer")})});
    };
    Quillet::Ref<Rules> rules(new Rules(nullptr, Filter({Props(node, {"name"})}, {tree(a.GetPtr()), tree(b.GetPtr())}).GetPtr(),
                                        false));
    ASSERT_EQ(rules->GetEdgeTypes().size(), 2u);
    EdgeType* kids = rules->GetEdgeTypes()[0]->_path == "children" ? rules->GetEdgeTypes()[0].GetPtr()
                                                                   : rules->GetEdgeTypes()[1].GetPtr();
    EXPECT_TRUE(kids->_selfFollow);
    EXPECT_FALSE(kids->_anchored);
    EXPECT_TRUE(kids->HasRoot(a.GetPtr()));
    EXPECT_TRUE(kids->HasRoot(b.GetPtr()));

    // A subtype met later inherits the paths, the report flag and the edge types.
    PropertyProviderGraph::NodeType* sub = rules->GetNodeType(SubNodeType());
    EXPECT_TRUE(sub->_flags.reported);
    EXPECT_TRUE(sub->_flags.relevant);
    EXPECT_EQ(sub->_edgeTypes.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sub->_fetchPaths.begin(), sub->_fetchPaths.end()),
              (std::vector<std::string>{"children", "name", "peer"}));
    EXPECT_FALSE(rules->GetNodeType(OtherType())->_flags.relevant);

    // Skip keeps a root out of the results unless another ObjectSpec names it.
    Quillet::Ref<Rules> skipping(new Rules(
        nullptr, Filter({}, {Object(a.GetPtr(), {}, true), Object(a.GetPtr()), Object(b.GetPtr(), {}, true)}).GetPtr(),
        false));
    std::map<std::string, bool> roots;
    skipping->ForEachRoot([&](MoRef* r, bool report) { roots[r->GetId()] = report; });
    EXPECT_EQ(roots, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
}

// Reads traversal values straight from the served objects.
class RecordingHelper : public Graph::NodeHelper, public Quillet::ObjectImpl {
public:
    RecordingHelper(TestSource* source, MoRef* ref) : _source(source), _ref(ref) {}
    void Update(bool included, Graph::UpdateReceiver* receiver) override {
        updates.push_back(included);
        auto it = _source->objects.find(_ref->GetId());
        if (it == _source->objects.end()) {
            receiver->Gone();
            return;
        }
        receiver->OnChange("children", it->second->state.children.GetPtr());
        receiver->OnChange("peer", it->second->state.peer.GetPtr());
    }
    void Emit() override { ++emits; }
    void Removed() override { removed = true; }

    std::vector<bool> updates;
    int emits = 0;
    bool removed = false;

private:
    TestSource* _source;
    Quillet::Ref<MoRef> _ref;
};

class RecordingFactory : public Graph::NodeHelperFactory, public Quillet::ObjectImpl {
public:
    explicit RecordingFactory(TestSource* source) : _source(source) {}
    Graph::NodeHelper* CreateNodeHelper(MoRef* object, PropertyProviderGraph::NodeType*, bool) override {
        Quillet::Ref<RecordingHelper>& helper = helpers[object->GetId()];
        helper = new RecordingHelper(_source, object);
        return helper.GetPtr();
    }
    std::map<std::string, Quillet::Ref<RecordingHelper>> helpers;

private:
    TestSource* _source;
};

void RunPass(Graph& graph) {
    for (int i = 0; i < 1000 && graph.Step(); ++i) {}
}

TEST_F(RulesGraphTest, ReachCountsOverTwoEdges) {
    Quillet::Ref<TestSource> source(new TestSource());
    for (const char* id : {"r", "p1", "p2", "c"}) source->Add(id);
    SetChildren(source->Get("r"), {"p1", "p2"});
    SetChildren(source->Get("p1"), {"c"});
    SetChildren(source->Get("p2"), {"c"});
    const std::string node = "pctest.Node";
    auto specs = Filter({Props(node, {"name"})},
                        {Object(NodeRef("r").GetPtr(), {Traverse("t", node, "children", {Select("t")})}, true)});
    Quillet::Ref<Rules> rules(new Rules(nullptr, specs.GetPtr(), false));
    Quillet::Ref<RecordingFactory> factory(new RecordingFactory(source.GetPtr()));
    Graph graph(rules.GetPtr(), factory.GetPtr());
    RunPass(graph);
    Graph::Node* c = graph.FindNode(NodeRef("c").GetPtr());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->_includeCount, 2u);
    EXPECT_EQ(factory->helpers["c"]->emits, 1);
    // The skipped root is told it is not included.
    EXPECT_EQ(factory->helpers["r"]->updates.front(), false);

    // One edge goes: still reported, nothing emitted for it.
    SetChildren(source->Get("p1"), {});
    graph.Touch(NodeRef("p1").GetPtr());
    RunPass(graph);
    EXPECT_EQ(c->_includeCount, 1u);
    EXPECT_EQ(factory->helpers["c"]->emits, 1);

    // Both gone: excluded, emitted once more, and removed at the pass end.
    SetChildren(source->Get("p2"), {});
    graph.Touch(NodeRef("p2").GetPtr());
    RunPass(graph);
    EXPECT_EQ(factory->helpers["c"]->updates.back(), false);
    EXPECT_EQ(factory->helpers["c"]->emits, 2);
    EXPECT_TRUE(factory->helpers["c"]->removed);
    EXPECT_FALSE(graph.FindNode(NodeRef("c").GetPtr()));
    EXPECT_FALSE(graph.Step());
}

TEST_F(RulesGraphTest, ACyclicPairIsUnreachedTogether) {
    Quillet::Ref<TestSource> source(new TestSource());
    for (const char* id : {"r", "a", "b"}) source->Add(id);
    SetChildren(source->Get("r"), {"a"});
    source->Get("a")->state.peer = NodeRef("b");
    source->Get("b")->state.peer = NodeRef("a");
    const std::string node = "pctest.Node";
    auto specs = Filter({Props(node, {"name"})},
                        {Object(NodeRef("r").GetPtr(),
                                {Traverse("", node, "children", {Traverse("p", node, "peer", {Select("p")})})})});
    Quillet::Ref<Rules> rules(new Rules(nullptr, specs.GetPtr(), false));
    Quillet::Ref<RecordingFactory> factory(new RecordingFactory(source.GetPtr()));
    Graph graph(rules.GetPtr(), factory.GetPtr());
    RunPass(graph);
    ASSERT_EQ(graph.GetNodeCount(), 3u);
    EXPECT_EQ(graph.FindNode(NodeRef("a").GetPtr())->_reachCount, 2u);

    SetChildren(source->Get("r"), {});
    graph.Touch(NodeRef("r").GetPtr());
    RunPass(graph);
    EXPECT_EQ(graph.GetNodeCount(), 1u);
    EXPECT_TRUE(factory->helpers["a"]->removed);
    EXPECT_TRUE(factory->helpers["b"]->removed);
    EXPECT_EQ(factory->helpers["a"]->updates.back(), false);
    EXPECT_EQ(factory->helpers["b"]->updates.back(), false);

    // Reached again, the pair comes back whole.
    SetChildren(source->Get("r"), {"a"});
    graph.Touch(NodeRef("r").GetPtr());
    RunPass(graph);
    EXPECT_EQ(graph.GetNodeCount(), 3u);
}

// Cycles of one or two rules below an outer rule over "children". a and b
// point at each other through both properties, so every cycle shape holds
// them; the outer rule's edge sets on a and b are never active, yet they
// hold edges whenever the cycle follows the outer rule's property too.
TEST_F(RulesGraphTest, CyclesLeaveTheGraphWhenTheirRootEdgeGoes) {
    const std::string node = "pctest.Node";
    struct Case {
        const char* name;
        std::vector<std::string> cycle;  // the traversal paths of the rules on the cycle, in order
    };
    const std::vector<Case> cases = {
        {"one rule", {"peer"}},
        {"one rule, the outer property", {"children"}},
        {"closed over the outer property", {"peer", "children"}},
        {"opened over the outer property", {"children", "peer"}},
        {"both over the outer property", {"children", "children"}},
        {"neither over the outer property", {"peer", "peer"}},
    };
    for (const Case& c : cases) {
        Quillet::Ref<TestSource> source(new TestSource());
        for (const char* id : {"r", "a", "b"}) source->Add(id);
        SetChildren(source->Get("r"), {"a"});
        SetChildren(source->Get("a"), {"b"});
        SetChildren(source->Get("b"), {"a"});
        source->Get("a")->state.peer = NodeRef("b");
        source->Get("b")->state.peer = NodeRef("a");
        // The last rule selects the first by name.
        std::vector<Quillet::Ref<Q::SelectionSpec>> next = {Select("t0")};
        Quillet::Ref<Q::TraversalSpec> rule;
        for (size_t i = c.cycle.size(); i-- > 0;) {
            rule = Traverse("t" + std::to_string(i), node, c.cycle[i], next);
            next = {rule};
        }
        auto specs = Filter({Props(node, {"name"})},
                            {Object(NodeRef("r").GetPtr(), {Traverse("", node, "children", {rule})})});
        Quillet::Ref<Rules> rules(new Rules(nullptr, specs.GetPtr(), false));
        Quillet::Ref<RecordingFactory> factory(new RecordingFactory(source.GetPtr()));
        Graph graph(rules.GetPtr(), factory.GetPtr());
        RunPass(graph);
        ASSERT_EQ(graph.GetNodeCount(), 3u) << c.name;

        SetChildren(source->Get("r"), {});
        graph.Touch(NodeRef("r").GetPtr());
        RunPass(graph);
        EXPECT_EQ(graph.GetNodeCount(), 1u) << c.name;
        EXPECT_TRUE(factory->helpers["a"]->removed) << c.name;
        EXPECT_TRUE(factory->helpers["b"]->removed) << c.name;
        EXPECT_EQ(factory->helpers["a"]->updates.back(), false) << c.name;
        EXPECT_EQ(factory->helpers["b"]->updates.back(), false) << c.name;

        // Reached again, the pair comes back whole.
        SetChildren(source->Get("r"), {"a"});
        graph.Touch(NodeRef("r").GetPtr());
        RunPass(graph);
        EXPECT_EQ(graph.GetNodeCount(), 3u) << c.name;
    }
}

TEST_F(RulesGraphTest, KeyedChangesAndGoneRoots) {
    Quillet::Ref<TestSource> source(new TestSource());
    for (const char* id : {"r", "x", "y"}) source->Add(id);
    SetChildren(source->Get("r"), {"x", "y"});
    const std::string node = "pctest.Node";
    auto specs = Filter({Props(node, {"name"})},
                        {Object(NodeRef("r").GetPtr(), {Traverse("", node, "children")})});
    Quillet::Ref<Rules> rules(new Rules(nullptr, specs.GetPtr(), false));
    Quillet::Ref<RecordingFactory> factory(new RecordingFactory(source.GetPtr()));
    Graph graph(rules.GetPtr(), factory.GetPtr());
    RunPass(graph);
    ASSERT_EQ(graph.GetNodeCount(), 3u);
    Graph::Node* r = graph.FindNode(NodeRef("r").GetPtr());
    // One element removed by key: only that edge goes.
    r->OnChange("children[\"x\"]", nullptr);
    RunPass(graph);
    EXPECT_FALSE(graph.FindNode(NodeRef("x").GetPtr()));
    EXPECT_TRUE(graph.FindNode(NodeRef("y").GetPtr()));
    r->OnChange("children[\"x\"]", NodeRef("x").GetPtr());
    RunPass(graph);
    EXPECT_TRUE(graph.FindNode(NodeRef("x").GetPtr()));

    // A root that is gone leaves at the end of the pass.
    source->objects.erase("r");
    graph.Touch(NodeRef("r").GetPtr());
    RunPass(graph);
    EXPECT_TRUE(factory->helpers["r"]->removed);
    EXPECT_EQ(graph.GetNodeCount(), 0u);
}

}  // namespace
