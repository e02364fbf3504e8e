// The property cache: whole and partial changes, the rewriting of change
// lists in coarse-conversion mode, deferred partial changes and leaves.

#include <gtest/gtest.h>

#include "ostik/propertyCollector/propertyCache/PropertyCache.h"
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/MoRef.h"

namespace {

using namespace Ostik;
using namespace PcTest;
using Quillet::Ref;
using Op = Core::PropertyCollector_::Change_::Op;
using Kind = Core::PropertyCollector_::ObjectUpdate_::Kind;

Ref<CacheChange> MakeChange(const std::string& name, Op op, Any* value = nullptr) {
    Ref<CacheChange> change(new CacheChange());
    change->name = name;
    change->op = op;
    change->val = value;
    return change;
}

Ref<DataArray<Item>> Items(std::vector<std::pair<int32_t, std::string>> items) {
    Ref<DataArray<Item>> array(DataArray<Item>::CreateEmpty());
    for (auto& [key, label] : items) array->Append(MakeItem(key, label).GetPtr());
    return array;
}

Ref<Any> Text(const std::string& text) { return Ref<Any>(Primitive<std::string>::Create(text)); }

class PropertyCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterPcTestModule(); }

    void SetUp() override {
        cache = nullptr;
    }

    void Make(bool coarse) {
        CreatePropertyCache(coarse, cache);
        cache->AddCallback([this](Any* value) { seen.push_back(Ref<Any>(value)); });
    }

    // One batch of one update; answers its change list after the call.
    std::vector<std::string> Apply(Kind kind, const std::string& id, std::vector<Ref<CacheChange>> changes) {
        Ref<DataArray<CacheObjectUpdate>> batch(DataArray<CacheObjectUpdate>::CreateEmpty());
        Ref<CacheObjectUpdate> update(new CacheObjectUpdate());
        update->kind = kind;
        update->obj = NodeRef(id);
        for (auto& change : changes) update->GetChangeSet()->Append(change.GetPtr());
        batch->Append(update.GetPtr());
        cache->ApplyUpdates(batch);
        return Listed(update.GetPtr());
    }

    static std::vector<std::string> Listed(CacheObjectUpdate* update) {
        static const char* ops[] = {"add", "remove", "assign", "indirectRemove"};
        std::vector<std::string> out;
        for (size_t i = 0; i < update->GetChangeSet()->GetLength(); ++i) {
            CacheChange* change = update->GetChangeSet()->Get(i);
            out.push_back(std::string(ops[static_cast<int>(change->op)]) + " " + change->name +
                          (change->val ? " =" : ""));
        }
        return out;
    }

    Ref<Any> Cached(const std::string& id, const std::string& name) {
        Ref<Any> out;
        cache->Get(id, name, out);
        return out;
    }

    Ref<PropertyCache> cache;
    std::vector<Ref<Any>> seen;
};

using Listing = std::vector<std::string>;

TEST_F(PropertyCacheTest, CoarseConversionReplacesAWholeChangeInOrder) {
    Make(true);
    // Not cached yet: the whole change stays as it is.
    EXPECT_EQ(Apply(Kind::enter, "n1", {MakeChange("items", Op::assign, Items({{1, "a"}, {2, "b"}}).GetPtr())}),
              Listing{"assign items ="});
    Ref<DataArray<Item>> next = Items({{2, "b2"}, {3, "c"}});
    Ref<CacheChange> whole = MakeChange("items", Op::assign, next.GetPtr());
    Ref<CacheChange> after = MakeChange("name", Op::assign, Text("n").GetPtr());
    EXPECT_EQ(Apply(Kind::modify, "n1", {whole, after}),
              (Listing{"add items[3] =", "remove items[1]", "assign items[2].label =", "assign name ="}));
    // The whole new value is what is cached, and the callbacks saw it.
    Ref<Any> cached = Cached("n1", "items");
    EXPECT_TRUE(AreEqualStrict(cached.GetPtr(), next.GetPtr()));
    EXPECT_NE(cached.GetPtr(), next.GetPtr());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].GetPtr(), next.GetPtr());

    // The same value again: the change goes, the callbacks still see it.
    Ref<DataArray<Item>> same = Items({{2, "b2"}, {3, "c"}});
    EXPECT_EQ(Apply(Kind::modify, "n1", {MakeChange("items", Op::assign, same.GetPtr())}), Listing{});
    EXPECT_EQ(seen.back().GetPtr(), same.GetPtr());
    EXPECT_TRUE(AreEqualStrict(Cached("n1", "items").GetPtr(), next.GetPtr()));

    // A property set unset reads back as nothing.
    EXPECT_EQ(Apply(Kind::modify, "n1", {MakeChange("name", Op::assign)}), Listing{"assign name"});
    EXPECT_FALSE(Cached("n1", "name"));
}

TEST_F(PropertyCacheTest, TheFirstPartialChangeSwitchesCoarseConversionOn) {
    Make(false);
    Apply(Kind::enter, "n1", {MakeChange("items", Op::assign, Items({{1, "a"}}).GetPtr())});
    EXPECT_EQ(Apply(Kind::modify, "n1", {MakeChange("items", Op::assign, Items({{2, "b"}}).GetPtr())}),
              Listing{"assign items ="});
    EXPECT_EQ(Apply(Kind::modify, "n1", {MakeChange("items[2].label", Op::assign, Text("c").GetPtr())}),
              Listing{"assign items[2].label ="});
    EXPECT_EQ(Apply(Kind::modify, "n1", {MakeChange("items", Op::assign, Items({{2, "c"}, {4, "d"}}).GetPtr())}),
              Listing{"add items[4] ="});
}

TEST_F(PropertyCacheTest, PartialChanges) {
    Make(true);
    Ref<Array<std::string>> labels(new Array<std::string>({"x"}));
    Apply(Kind::enter, "n1",
          {MakeChange("items", Op::assign, Items({{1, "a"}}).GetPtr()), MakeChange("labels", Op::assign, labels.GetPtr())});
    // A member assigned before its element is added waits for the add.
    EXPECT_EQ(Apply(Kind::modify, "n1",
                    {MakeChange("items[5].label", Op::assign, Text("z").GetPtr()),
                     MakeChange("items[5]", Op::add, MakeItem(5, "y").GetPtr()),
                     MakeChange("items.length", Op::assign), MakeChange("items[1]", Op::indirectRemove),
                     MakeChange("labels[\"y\"]", Op::add, Text("y").GetPtr()),
                     MakeChange("labels[\"x\"]", Op::remove)}),
              (Listing{"assign items[5].label =", "add items[5] =", "add labels[\"y\"] =", "remove labels[\"x\"]"}));
    EXPECT_TRUE(AreEqualStrict(Cached("n1", "items").GetPtr(), Items({{1, "a"}, {5, "z"}}).GetPtr()));
    Ref<Array<std::string>> expected(new Array<std::string>({"y"}));
    EXPECT_TRUE(AreEqualStrict(Cached("n1", "labels").GetPtr(), expected.GetPtr()));
    // A path into an element the value does not have is refused.
    EXPECT_THROW(Apply(Kind::modify, "n1", {MakeChange("items[1].nothing", Op::assign, Text("q").GetPtr())}),
                 Core::InvalidProperty::Exception);
}

// Read hands the cached value itself to its reader, as later changes leave
// it; where Get would answer nothing it calls no reader and says so.
TEST_F(PropertyCacheTest, ReadSeesTheCachedValueInPlace) {
    Make(true);
    Apply(Kind::enter, "n1",
          {MakeChange("items", Op::assign, Items({{1, "a"}}).GetPtr()), MakeChange("name", Op::assign)});
    Apply(Kind::modify, "n1", {MakeChange("items[1].label", Op::assign, Text("b").GetPtr())});
    const Any* first = nullptr;
    int calls = 0;
    auto read = [&](const Any& value) {
        ++calls;
        if (!first) first = &value;
        EXPECT_EQ(&value, first);
        EXPECT_TRUE(AreEqualStrict(&value, Items({{1, "b"}}).GetPtr()));
    };
    EXPECT_TRUE(cache->Read("n1", "items", read));
    EXPECT_TRUE(cache->Read("n1", "items", read));
    EXPECT_EQ(calls, 2);
    Ref<Any> copy = Cached("n1", "items");
    EXPECT_NE(copy.GetPtr(), first);
    for (auto [id, name] : {std::pair{"n1", "name"}, {"n1", "labels"}, {"n2", "items"}}) {
        EXPECT_FALSE(cache->Read(id, name, read)) << id << " " << name;
        EXPECT_FALSE(Cached(id, name)) << id << " " << name;
    }
    EXPECT_EQ(calls, 2);
}

// A path through a link goes on in the linked object, which sits in a
// linkable property elsewhere in the same top-level value.
TEST_F(PropertyCacheTest, PartialChangesFollowLinks) {
    Make(true);
    Ref<Config> config = MakeConfig("c", "primary", {});
    config->nics = DataArray<Nic>::CreateEmpty();
    config->nics->Append(MakeNic("nic-a", "A").GetPtr());
    config->nics->Append(MakeNic("nic-b", "B").GetPtr());
    config->primary = "nic-a";
    config->backups = new Array<std::string>({"nic-b"});
    Apply(Kind::enter, "n1", {MakeChange("config", Op::assign, config.GetPtr())});
    auto label = [&](size_t nic) {
        Ref<Any> cached = Cached("n1", "config");
        return static_cast<Config*>(cached.GetPtr())->nics->Get(nic)->label;
    };
    EXPECT_EQ(Apply(Kind::modify, "n1", {MakeChange("config.primary.label", Op::assign, Text("A2").GetPtr())}),
              Listing{"assign config.primary.label ="});
    EXPECT_EQ(label(0), "A2");
    EXPECT_EQ(Apply(Kind::modify, "n1",
                    {MakeChange("config.backups[\"nic-b\"].label", Op::assign, Text("B2").GetPtr())}),
              Listing{"assign config.backups[\"nic-b\"].label ="});
    EXPECT_EQ(label(1), "B2");
    // The same value through the link changes nothing.
    EXPECT_EQ(Apply(Kind::modify, "n1", {MakeChange("config.primary.label", Op::assign, Text("A2").GetPtr())}),
              Listing{});
    // A link to no object leads nowhere.
    Apply(Kind::modify, "n1", {MakeChange("config.primary", Op::assign, Text("nic-x").GetPtr())});
    EXPECT_THROW(Apply(Kind::modify, "n1", {MakeChange("config.primary.label", Op::assign, Text("X").GetPtr())}),
                 Core::InvalidProperty::Exception);
    EXPECT_EQ(label(0), "A2");
}

// An element given no value is refused: the array never holds an empty
// element, whatever the change. The refused change leaves the cached value
// behind the remote one, so that property is forgotten; the other stays.
TEST_F(PropertyCacheTest, AnElementIsNeverSetEmpty) {
    struct Case {
        const char* name;
        Op op;
    };
    const std::vector<Case> cases = {
        {"items[1]", Op::assign},
        {"items[2]", Op::add},
        {"children[\"c1\"]", Op::assign},
        {"children[\"c2\"]", Op::add},
    };
    for (const Case& c : cases) {
        Make(true);
        Ref<DataArray<MoRef>> children(DataArray<MoRef>::CreateEmpty());
        children->Append(NodeRef("c1").GetPtr());
        Apply(Kind::enter, "n1",
              {MakeChange("items", Op::assign, Items({{1, "a"}}).GetPtr()),
               MakeChange("children", Op::assign, children.GetPtr())});
        Apply(Kind::modify, "n1", {MakeChange(c.name, c.op)});
        const std::string top = PathThrough(c.name, 0);
        EXPECT_FALSE(Cached("n1", top)) << c.name;
        const std::string other = top == "items" ? "children" : "items";
        Ref<Any> kept = Cached("n1", other);
        ASSERT_TRUE(kept) << c.name;
        EXPECT_EQ(static_cast<DataArrayBase*>(kept.GetPtr())->elements.size(), 1u) << c.name;
    }
}

TEST_F(PropertyCacheTest, LeavesWaitForTheSecondPass) {
    Make(true);
    Ref<DataArray<CacheObjectUpdate>> batch(DataArray<CacheObjectUpdate>::CreateEmpty());
    auto add = [&](Kind kind, const std::string& id, Ref<CacheChange> change) {
        Ref<CacheObjectUpdate> update(new CacheObjectUpdate());
        update->kind = kind;
        update->obj = NodeRef(id);
        if (change) update->GetChangeSet()->Append(change.GetPtr());
        batch->Append(update.GetPtr());
        return update;
    };
    // The leave comes first in the batch, yet the object is gone after it.
    Ref<CacheObjectUpdate> leave = add(Kind::leave, "n1", MakeChange("name", Op::assign, Text("kept").GetPtr()));
    add(Kind::enter, "n1", MakeChange("name", Op::assign, Text("a").GetPtr()));
    add(Kind::enter, "n2", MakeChange("name", Op::assign, Text("b").GetPtr()));
    add(Kind::leave, "ghost", nullptr);
    cache->ApplyUpdates(batch);
    EXPECT_FALSE(Cached("n1", "name"));
    EXPECT_EQ(Listed(leave.GetPtr()), Listing{"assign name ="});
    Ref<Any> kept = Cached("n2", "name");
    ASSERT_TRUE(kept);
    EXPECT_EQ(static_cast<Primitive<std::string>*>(kept.GetPtr())->GetValue(), "b");
}

}  // namespace
