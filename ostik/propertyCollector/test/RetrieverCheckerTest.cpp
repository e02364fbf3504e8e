#include <gtest/gtest.h>

#include "ostik/propertyCollector/ContentsRetriever.h"
#include "ostik/propertyCollector/UpdateChecker.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"

namespace {

using namespace Ostik;
using namespace Ostik::PropertyProviderGraph;
using namespace PcTest;
using J = PropertyJournal;

const std::string kNode = "pctest.Node";

class RetrieverCheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterPcTestModule(); }

    void SetUp() override {
        source = new TestSource();
        source->Add("r");
    }

    // The root r with children c0..c(n-1), all reported except r.
    void Children(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back("c" + std::to_string(i));
            source->Add(ids.back());
        }
        SetChildren(source->Get("r"), ids);
    }

    Quillet::Ref<Rules> ChildRules(std::vector<std::string> paths = {"name"}) {
        auto specs = Filter({Props(kNode, std::move(paths))},
                            {Object(NodeRef("r").GetPtr(), {Traverse("", kNode, "children")}, true)});
        return Quillet::Ref<Rules>(new Rules(nullptr, specs.GetPtr(), false));
    }

    Quillet::Ref<TestSource> source;
};

TEST_F(RetrieverCheckerTest, PagesOfTwoTwoAndOne) {
    Children(5);
    struct Case {
        int32_t pageSize;
        std::vector<std::pair<size_t, bool>> pages;
    };
    const std::vector<Case> cases = {{2, {{2, false}, {2, false}, {1, true}}}, {-1, {{5, true}}}, {5, {{5, true}}}};
    for (const Case& c : cases) {
        Quillet::Ref<ContentsRetriever> retriever(new ContentsRetriever(source.GetPtr(), ChildRules().GetPtr(), c.pageSize));
        std::set<std::string> seen;
        for (const auto& [size, complete] : c.pages) {
            Quillet::Ref<DataArray<ObjectContent>> page;
            EXPECT_EQ(retriever->FillPage(page), complete);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->GetLength(), size) << c.pageSize;
            for (size_t i = 0; i < page->GetLength(); ++i) seen.insert(page->Get(i)->obj->GetId());
        }
        EXPECT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen.count("r"), 0u);
    }
}

TEST_F(RetrieverCheckerTest, TraversalOnlyPathsAndMissingStartingObjects) {
    Children(1);
    auto specs = Filter({Props(kNode, {"name"})},
                        {Object(NodeRef("r").GetPtr(), {Traverse("", kNode, "children")})});
    Quillet::Ref<ContentsRetriever> retriever(
        new ContentsRetriever(source.GetPtr(), Quillet::Ref<Rules>(new Rules(nullptr, specs.GetPtr(), false)).GetPtr(), 0));
    Quillet::Ref<DataArray<ObjectContent>> page;
    EXPECT_TRUE(retriever->FillPage(page));
    ASSERT_EQ(page->GetLength(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // "children" serves the traversal only and is not reported.
        ObjectContent* content = page->Get(i);
        ASSERT_EQ(content->GetPropSet()->GetLength(), 1u);
        EXPECT_EQ(static_cast<DynamicProperty*>(content->GetPropSet()->GetAt(0))->name, "name");
    }

    auto missing = Filter({Props(kNode, {"name"})}, {Object(NodeRef("nobody").GetPtr())});
    Quillet::Ref<ContentsRetriever> none(
        new ContentsRetriever(source.GetPtr(), Quillet::Ref<Rules>(new Rules(nullptr, missing.GetPtr(), false)).GetPtr(), 0));
    EXPECT_TRUE(none->FillPage(page));
    EXPECT_EQ(page->GetLength(), 0u);
}

// Notes what the journals tell the filter; the test feeds it to the checker.
class NotedListener : public ChangeListener, public Quillet::ObjectImpl {
public:
    void NotifyChange(MoRef* object, bool destroyed) override { noted.emplace_back(object, destroyed); }
    void NotifyMultiChange(const std::vector<Quillet::Ref<MoRef>>&) override {}
    std::vector<std::pair<Quillet::Ref<MoRef>, bool>> noted;
};

class CheckerClient {
public:
    CheckerClient(TestSource* source, Rules* rules, uint64_t historySize)
        : listener(new NotedListener()),
          checker(new UpdateChecker(source, listener.GetPtr(), rules, false, historySize, 1)) {}

    // One computation from the client's version to the next collector version.
    std::map<std::string, std::string> Updates(int64_t from, int32_t maxUpdates = -1) {
        for (auto& [object, destroyed] : listener->noted) checker->ObjectChanged(object.GetPtr(), destroyed);
        listener->noted.clear();
        Quillet::Ref<FilterUpdate> update(new FilterUpdate());
        changed = checker->GetUpdates(from, ++version, maxUpdates, update.GetPtr());
        std::map<std::string, std::string> out;
        for (size_t i = 0; i < update->GetObjectSet()->GetLength(); ++i) {
            ObjectUpdate* u = update->GetObjectSet()->Get(i);
            static const char* kinds[] = {"modify", "enter", "leave"};
            std::string text = kinds[static_cast<int>(u->kind)];
            if (u->changeSet) {
                for (auto& c : u->changeSet->elements) text += " " + static_cast<Q::Change*>(c.GetPtr())->name;
            }
            out[u->obj->GetId()] = text;
        }
        for (size_t i = 0; i < update->GetMissingSet()->GetLength(); ++i) {
            out[update->GetMissingSet()->Get(i)->obj->GetId()] = "missing";
        }
        return out;
    }

    Quillet::Ref<NotedListener> listener;
    Quillet::Ref<UpdateChecker> checker;
    int64_t version = 1;
    bool changed = false;
};

using Updates = std::map<std::string, std::string>;

TEST_F(RetrieverCheckerTest, EnterModifyLeaveAcrossComputations) {
    Children(2);
    CheckerClient client(source.GetPtr(), ChildRules({"name", "count"}).GetPtr(), 10);
    EXPECT_EQ(client.Updates(0), (Updates{{"c0", "enter count name"}, {"c1", "enter count name"}}));
    const int64_t v2 = client.version;
    EXPECT_EQ(client.Updates(v2), Updates{});
    EXPECT_FALSE(client.changed);

    source->Get("c0")->state.name = "renamed";
    source->Get("c0")->RecordOp(J::ASSIGN, "name");
    EXPECT_EQ(client.Updates(client.version), (Updates{{"c0", "modify name"}}));
    EXPECT_TRUE(client.changed);

    // A traversal change: one child leaves, a new one enters.
    source->Add("c2");
    SetChildren(source->Get("r"), {"c0", "c2"});
    EXPECT_EQ(client.Updates(client.version), (Updates{{"c1", "leave"}, {"c2", "enter count name"}}));
}

TEST_F(RetrieverCheckerTest, ClientsBehindWithinAndBeyondTheHistory) {
    Children(1);
    CheckerClient client(source.GetPtr(), ChildRules().GetPtr(), 3);
    client.Updates(0);
    const int64_t first = client.version;
    std::vector<int64_t> seen;
    for (int i = 0; i < 4; ++i) {
        source->Get("c0")->state.name = "n" + std::to_string(i);
        source->Get("c0")->RecordOp(J::ASSIGN, "name");
        client.Updates(client.version);
        seen.push_back(client.version);
    }
    // Behind by up to the history size: the changes since, as a modify.
    EXPECT_EQ(client.Updates(seen[1]), (Updates{{"c0", "modify name"}}));
    // Older than every entry of the object's history: the object whole.
    EXPECT_EQ(client.Updates(first), (Updates{{"c0", "enter name"}}));
}

TEST_F(RetrieverCheckerTest, ARecreatedObjectArrivesAsOneModifyWithEverything) {
    Children(1);
    source->Get("c0")->state.count = 4;
    CheckerClient client(source.GetPtr(), ChildRules({"name", "count"}).GetPtr(), 10);
    client.Updates(0);
    const int64_t known = client.version;

    source->Destroy("c0");
    TestNode* again = source->Add("c0");
    again->state.count = 5;
    EXPECT_EQ(client.Updates(known), (Updates{{"c0", "modify count name"}}));

    // The new incarnation is watched: its next change is seen.
    again->state.count = 6;
    again->RecordOp(J::ASSIGN, "count");
    EXPECT_EQ(client.Updates(client.version), (Updates{{"c0", "modify count"}}));
}

TEST_F(RetrieverCheckerTest, MissingRootsAndTruncatedComputations) {
    // A starting object that is not there: one missing object per client version.
    auto specs = Filter({Props(kNode, {"name"})}, {Object(NodeRef("nobody").GetPtr())});
    CheckerClient missing(source.GetPtr(), Quillet::Ref<Rules>(new Rules(nullptr, specs.GetPtr(), false)).GetPtr(), 10);
    EXPECT_EQ(missing.Updates(0), (Updates{{"nobody", "missing"}}));
    EXPECT_EQ(missing.Updates(missing.version), Updates{});

    Children(25);
    CheckerClient client(source.GetPtr(), ChildRules().GetPtr(), 10);
    std::vector<size_t> sizes;
    std::set<std::string> entered;
    for (int i = 0; i < 3; ++i) {
        Updates got = client.Updates(0, 10);
        sizes.push_back(got.size());
        for (auto& [id, kind] : got) entered.insert(id);
        EXPECT_EQ(client.checker->HasPendingUpdates(), i < 2);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
    EXPECT_EQ(entered.size(), 25u);

    // Aborted in the middle: the rest is dropped, and a client still at its
    // old version reads everything again.
    CheckerClient aborted(source.GetPtr(), ChildRules().GetPtr(), 10);
    EXPECT_EQ(aborted.Updates(0, 10).size(), 10u);
    aborted.checker->AbortPending();
    EXPECT_FALSE(aborted.checker->HasPendingUpdates());
    EXPECT_EQ(aborted.Updates(0).size(), 25u);
}

}  // namespace
