#include <gtest/gtest.h>

#include "quillet/system/RWLock.h"
#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"

namespace {

using namespace Ostik;
using J = PropertyJournal;
using PcTest::Failure;

class CountingListener : public ChangeListener, public Quillet::ObjectImpl {
public:
    void NotifyChange(MoRef*, bool) override { ++calls; }
    void NotifyMultiChange(const std::vector<Quillet::Ref<MoRef>>&) override {}
    int calls = 0;
};

// Refuses the getter of one property with a fault of its own.
class RefusingPolicy : public PropertyAccessPolicy, public Quillet::ObjectImpl {
public:
    explicit RefusingPolicy(std::string property) : _property(std::move(property)) {}
    Quillet::Ref<MethodFault> CheckAccess(const PropertyAccessRequest& request) override {
        lastAccessMode = request.accessMode;
        if (request.method->GetProperty()->GetName() != _property) return nullptr;
        return Quillet::Ref<MethodFault>(new Fault::SecurityError());
    }
    void FilterResult(const PropertyAccessRequest&, Quillet::Ref<Any>&) override {}
    const Version* GetCallerVersion() override { return nullptr; }
    int32_t lastAccessMode = -1;

private:
    std::string _property;
};

class PropertyProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PcTest::RegisterPcTestModule(); }
    void TearDown() override { SetPropertyAccessPolicy(nullptr); }

    static Quillet::Ref<PcTest::TestNode> MakeNode(const std::string& id) {
        Quillet::Ref<PcTest::TestNode> node(new PcTest::TestNode("pctest.Node", id));
        node->state.name = "n-" + id;
        node->state.config = PcTest::MakeConfig("cfg", "primary", {"/a", "/b"});
        return node;
    }

    static std::map<std::string, std::string> Props(ObjectContent* content) {
        std::map<std::string, std::string> out;
        for (auto& p : content->GetPropSet()->elements) {
            auto* dp = static_cast<DynamicProperty*>(p.GetPtr());
            out[dp->name] = dp->val ? dp->val->GetType()->GetName() : "null";
        }
        return out;
    }

    static std::map<std::string, std::string> Missing(ObjectContent* content) {
        std::map<std::string, std::string> out;
        for (auto& p : content->GetMissingSet()->elements) {
            auto* mp = static_cast<MissingProperty*>(p.GetPtr());
            std::string text = mp->fault->GetType()->GetName();
            if (auto* system = dynamic_cast<Fault::SystemError*>(mp->fault.GetPtr())) text += ":" + system->reason;
            out[mp->path] = text;
        }
        return out;
    }
};

TEST_F(PropertyProviderTest, ContentsShareOneGetterCallPerProperty) {
    auto node = MakeNode("c1");
    Quillet::Ref<ObjectContent> content;
    node->RetrieveContents({"config.ftInfo.role", "config.ftInfo.configPaths", "name", "nothing.here"}, nullptr,
                           false, nullptr, false, content);
    EXPECT_EQ(node->state.calls["config"], 1);
    EXPECT_EQ(Props(content.GetPtr()),
              (std::map<std::string, std::string>{{"config.ftInfo.role", "string"},
                                                  {"config.ftInfo.configPaths", "string[]"},
                                                  {"name", "string"}}));
    EXPECT_EQ(Missing(content.GetPtr()),
              (std::map<std::string, std::string>{{"nothing.here", "pravl.query.InvalidProperty"}}));
    EXPECT_EQ(content->obj.GetPtr(), node->GetMoRef());
}

TEST_F(PropertyProviderTest, GetterFailuresAndRefusalsBecomeMissingProperties) {
    struct Case {
        Failure failure;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Failure::Security, "pravl.fault.SecurityError"},
        {Failure::OtherFault, "pravl.fault.SystemError:unexpected error reading property"},
        {Failure::Exception, "pravl.fault.SystemError:unexpected error reading property"},
    };
    for (const Case& c : cases) {
        auto node = MakeNode("f1");
        node->state.failures["config"] = c.failure;
        Quillet::Ref<ObjectContent> content;
        node->RetrieveContents({"config.name", "name"}, nullptr, false, nullptr, false, content);
        EXPECT_EQ(Missing(content.GetPtr()), (std::map<std::string, std::string>{{"config.name", c.expected}}));
        EXPECT_EQ(Props(content.GetPtr()).count("name"), 1u);
    }

    Quillet::Ref<RefusingPolicy> policy(new RefusingPolicy("name"));
    SetPropertyAccessPolicy(policy.GetPtr());
    auto node = MakeNode("f2");
    Quillet::Ref<ObjectContent> content;
    node->RetrieveContents({"config.name", "name"}, nullptr, false, nullptr, true, content);
    EXPECT_EQ(Missing(content.GetPtr()),
              (std::map<std::string, std::string>{{"name", "pravl.fault.SecurityError"}}));
    EXPECT_EQ(policy->lastAccessMode, 1);
    Quillet::Ref<Any> value;
    EXPECT_THROW(node->ReadProperty("name", false, nullptr, true, value), Fault::SecurityError::Exception);
    EXPECT_EQ(policy->lastAccessMode, 2);
    EXPECT_TRUE(node->ReadProperty("config.ftInfo.role", false, nullptr, false, value));
    EXPECT_EQ(static_cast<Primitive<std::string>*>(value.GetPtr())->value, "primary");
    EXPECT_THROW(node->ReadProperty("nothing", false, nullptr, false, value), Core::InvalidProperty::Exception);
}

TEST_F(PropertyProviderTest, ChangesUnderTheWriteLockMergeIntoOneBatch) {
    struct Case {
        std::vector<std::pair<J::Op, std::string>> ops;
        std::map<std::string, J::Op> pending;
    };
    const std::vector<Case> cases = {
        {{{J::ASSIGN, "config.ftInfo.role"}, {J::ASSIGN, "config"}}, {{"config", J::ASSIGN}}},
        {{{J::ASSIGN, "config"}, {J::ASSIGN, "config.ftInfo.role"}}, {{"config", J::ASSIGN}}},
        {{{J::ADD, "labels[\"a\"]"}, {J::REMOVE, "labels[\"a\"]"}}, {}},
        {{{J::REMOVE, "labels[\"a\"]"}, {J::ADD, "labels[\"a\"]"}}, {{"labels[\"a\"]", J::ASSIGN}}},
        {{{J::ADD, "labels[\"a\"]"}, {J::ASSIGN, "labels[\"a\"]"}, {J::ASSIGN, "name"}},
         {{"labels[\"a\"]", J::ADD}, {"name", J::ASSIGN}}},
    };
    for (const Case& c : cases) {
        auto node = MakeNode("b1");
        Quillet::Ref<CountingListener> listener(new CountingListener());
        node->AddListener(listener.GetPtr(), {"config", "labels", "name"});
        node->LockExclusive();
        for (const auto& [op, path] : c.ops) node->RecordOp(op, path);
        const std::map<std::string, J::Op> pending(node->GetPendingChanges().begin(),
                                                   node->GetPendingChanges().end());
        EXPECT_EQ(pending, c.pending);
        EXPECT_EQ(listener->calls, 0);
        node->Unlock();
        EXPECT_TRUE(node->GetPendingChanges().empty());
        EXPECT_EQ(listener->calls, c.pending.empty() ? 0 : 1);

        // Without the write lock each change is recorded and notified at once.
        for (const auto& [op, path] : c.ops) node->RecordOp(op, path);
        EXPECT_EQ(listener->calls, static_cast<int>(c.ops.size()) + (c.pending.empty() ? 0 : 1));
    }
}

TEST_F(PropertyProviderTest, ChangesReportRemovalsAndIndirectRemovals) {
    auto node = MakeNode("g1");
    node->state.labels = new Array<std::string>(std::vector<std::string>{"x", "y"});
    Quillet::Ref<CountingListener> listener(new CountingListener());
    const PropertyPathSet watched = {"config.ftInfo", "labels", "name"};
    node->AddListener(listener.GetPtr(), watched);

    Quillet::Ref<DataArray<PropertyChange>> changes;
    Quillet::Ref<DataArray<MissingProperty>> missing;
    const int64_t v1 = node->GetChanges(0, watched, false, false, changes, missing);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->GetLength(), 3u);  // everything, as the first read
    node->state.config->ftInfo = nullptr;
    node->state.labels->elements = {"x"};
    node->RecordOp(J::REMOVE, "labels[\"y\"]");
    node->RecordOp(J::ASSIGN, "config.ftInfo");
    changes = nullptr;
    const int64_t v2 = node->GetChanges(v1, watched, false, true, changes, missing);
    ASSERT_TRUE(changes);
    std::map<std::string, std::pair<PropertyChange::Op, bool>> got;
    for (auto& c : changes->elements) {
        auto* change = static_cast<PropertyChange*>(c.GetPtr());
        got[change->name] = {change->op, static_cast<bool>(change->val)};
    }
    EXPECT_EQ(got, (std::map<std::string, std::pair<PropertyChange::Op, bool>>{
                       {"config.ftInfo", {PropertyChange::Op::assign, false}},
                       {"labels[\"y\"]", {PropertyChange::Op::remove, false}}}));

    // No change since: the same version, the out arrays untouched.
    Quillet::Ref<DataArray<PropertyChange>> untouched;
    EXPECT_EQ(node->GetChanges(v2, watched, false, false, untouched, missing), v2);
    EXPECT_FALSE(untouched);

    // A reader from before the journal's history: what no longer resolves is
    // an indirect removal.
    auto fresh = MakeNode("g2");
    fresh->state.config->ftInfo = nullptr;
    fresh->AddListener(listener.GetPtr(), watched);
    Quillet::Ref<DataArray<PropertyChange>> all;
    fresh->GetChanges(0, {"config.ftInfo.role"}, false, false, all, missing);
    ASSERT_TRUE(all);
    EXPECT_EQ(static_cast<PropertyChange*>(all->GetAt(0))->op, PropertyChange::Op::indirectRemove);
}

// "name2" sorts between "name" and its upper bound: its change is still its own.
TEST_F(PropertyProviderTest, ChangesGroupByTheirOwnProperty) {
    auto node = MakeNode("p1");
    node->state.name2 = "second";
    Quillet::Ref<CountingListener> listener(new CountingListener());
    const PropertyPathSet watched = {"name", "name2"};
    node->AddListener(listener.GetPtr(), watched);
    Quillet::Ref<DataArray<PropertyChange>> changes;
    Quillet::Ref<DataArray<MissingProperty>> missing;
    const int64_t v1 = node->GetChanges(0, watched, false, false, changes, missing);
    node->RecordOp(J::ASSIGN, "name");
    node->RecordOp(J::ASSIGN, "name2");
    changes = nullptr;
    node->GetChanges(v1, watched, false, false, changes, missing);
    ASSERT_TRUE(changes);
    std::map<std::string, std::string> values;
    for (auto& c : changes->elements) {
        auto* change = static_cast<PropertyChange*>(c.GetPtr());
        values[change->name] = static_cast<Primitive<std::string>*>(change->val.GetPtr())->value;
    }
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"name", "n-p1"}, {"name2", "second"}}));
    EXPECT_EQ(node->state.calls["name"], 2);
    EXPECT_EQ(node->state.calls["name2"], 2);
}

TEST_F(PropertyProviderTest, CachedValuesAreServedWithoutGetters) {
    Quillet::Ref<PcTest::CachedNode> node(new PcTest::CachedNode("k1"));
    node->state.name = "cached";
    Quillet::Ref<ObjectContent> content;
    node->RetrieveContents({"name"}, nullptr, false, nullptr, false, content);
    node->RetrieveContents({"name"}, nullptr, false, nullptr, false, content);
    EXPECT_EQ(node->state.calls["name"], 1);
    // A change nobody listens to is not journalled, but the stale value goes.
    node->state.name = "changed";
    PropertyProviderMixin::RecordAssign(*node, PropertyPathBuilder("name"));
    node->RetrieveContents({"name"}, nullptr, false, nullptr, false, content);
    EXPECT_EQ(node->state.calls["name"], 2);

    // A batch end prefetches what changed; readers then need no getter.
    Quillet::Ref<CountingListener> listener(new CountingListener());
    node->AddListener(listener.GetPtr(), {"name"});
    node->LockExclusive();
    node->state.name = "renamed";
    PropertyProviderMixin::RecordAssign(*node, PropertyPathBuilder("name"));
    node->Unlock();
    EXPECT_EQ(node->state.calls["name"], 3);
    node->RetrieveContents({"name"}, nullptr, false, nullptr, false, content);
    EXPECT_EQ(node->state.calls["name"], 3);
    auto* value = static_cast<DynamicProperty*>(content->GetPropSet()->GetAt(0))->val.GetPtr();
    EXPECT_EQ(static_cast<Primitive<std::string>*>(value)->value, "renamed");
}

}  // namespace
