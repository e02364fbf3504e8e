#include <gtest/gtest.h>

#include "bindings/pravl/pravl.query.h"
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"

namespace {

using namespace Ostik;
using PcTest::MakeConfig;
using PcTest::MakeItem;

class PropertyPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PcTest::RegisterPcTestModule(); }
};

// The fault's name is the whole path, whatever element failed.
std::string InvalidName(const std::function<void()>& f) {
    try {
        f();
    } catch (const Core::InvalidProperty::Exception& e) {
        return static_cast<Core::InvalidProperty*>(e.fault.GetPtr())->name;
    }
    return "<no fault>";
}

TEST_F(PropertyPathTest, PathsSortBeforeTheirSubPathsAndLettersLast) {
    const std::vector<std::string> ordered = {"a", "a.b", "a1", "a[0]", "aA", "a_", "ab"};
    for (size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_EQ(ComparePropertyPaths(ordered[i], ordered[i]), 0) << ordered[i];
        for (size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_LT(ComparePropertyPaths(ordered[i], ordered[j]), 0) << ordered[i] << " < " << ordered[j];
            EXPECT_GT(ComparePropertyPaths(ordered[j], ordered[i]), 0);
        }
    }
    // The sub-paths of a path lie between it and its upper bound.
    PropertyPathSet set = {"config", "config.ftInfo", "config[\"k\"]", "configA", "config_x", "conf"};
    auto it = set.upper_bound("config");
    auto end = set.lower_bound(PathUpperBound("config"));
    std::vector<std::string> between(it, end);
    EXPECT_EQ(between, (std::vector<std::string>{"config.ftInfo", "config[\"k\"]"}));
}

TEST_F(PropertyPathTest, ElementsParentsKeysAndIndexes) {
    const std::string path = "config.ftInfo.configPaths";
    EXPECT_EQ(PathNextElement(path, 0), 7u);
    EXPECT_EQ(PathNextElement(path, 7), 14u);
    EXPECT_EQ(PathNextElement(path, 14), kPathEnd);
    EXPECT_EQ(PathThrough(path, 0), "config");
    EXPECT_EQ(PathThrough(path, 7), "config.ftInfo");
    EXPECT_EQ(PathParent(path), "config.ftInfo");
    EXPECT_EQ(PathLastElement(path), 14u);
    EXPECT_EQ(InvalidName([] { PathParent("config"); }), "config");

    const std::string keyed = R"(vm["a\"b"].name)";
    EXPECT_TRUE(IsKeyElementStart(keyed, 3));
    EXPECT_EQ(PathParseKey(keyed, 3), "a\"b");
    EXPECT_EQ(PathNextElement(keyed, 3), 11u);
    EXPECT_TRUE(IsNameElementStart(keyed, 11));

    const std::string indexed = "items[12]";
    EXPECT_TRUE(IsIndexElementStart(indexed, 6));
    EXPECT_EQ(PathElementText(indexed, 6), "12]");
    EXPECT_EQ(PathParseIndex(indexed, 6), 12);
    EXPECT_EQ(PathParent(indexed), "items");
    EXPECT_TRUE(IsSameOrSubPath("items[12]", "items"));
    EXPECT_TRUE(IsSameOrSubPath("items", "items"));
    EXPECT_FALSE(IsSameOrSubPath("itemsA", "items"));
}

TEST_F(PropertyPathTest, MalformedPathsNameTheWholePath) {
    struct Case {
        std::string path;
        std::function<void(const std::string&)> walk;
    };
    auto tokenize = [](const std::string& p) {
        for (size_t s = 0; s != kPathEnd; s = PathNextElement(p, s)) {}
    };
    const std::vector<Case> cases = {
        {"config.", tokenize},
        {"items[", tokenize},
        {"items[1]x", tokenize},
        {"vm[\"abc]", tokenize},
        {"vm[\"abc\"x]", tokenize},
        {"items[]", [](const std::string& p) { PathParseIndex(p, 6); }},
        {"items[x1]", [](const std::string& p) { PathParseIndex(p, 6); }},
        {"vm[\"ab\\", [](const std::string& p) { PathParseKey(p, 3); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InvalidName([&] { c.walk(c.path); }), c.path);
    }
    // Two dots in a row are only an empty name; an empty index tokenizes.
    EXPECT_NO_THROW(tokenize("a..b"));
    EXPECT_NO_THROW(tokenize("items[]"));
}

TEST_F(PropertyPathTest, BuilderFillsPlaceholdersInOrder) {
    PropertyPathBuilder task("recentTask[]");
    EXPECT_EQ(task.Text(), "recentTask[]");
    task.AppendKey("task-\"1\"\\");
    EXPECT_EQ(task.Text(), R"(recentTask["task-\"1\"\\"])");
    EXPECT_THROW(task.AppendKey("again"), Quillet::InvalidArgumentException);

    PropertyPathBuilder two("vm[].disk[].size");
    two.AppendKey("a");
    EXPECT_EQ(two.Text(), "vm[\"a\"].disk");
    two.AppendIndex(3);
    EXPECT_EQ(two.Text(), "vm[\"a\"].disk[3].size");

    PropertyPathBuilder plain("name");
    EXPECT_EQ(plain.Text(), "name");
    EXPECT_THROW(plain.AppendIndex(1), Quillet::InvalidArgumentException);
    EXPECT_EQ(PathParseKey(task.Text(), 11), "task-\"1\"\\");
}

TEST_F(PropertyPathTest, ResolvingValuesByKeyLengthAndUnsetMembers) {
    const ManagedObjectType* node = PcTest::NodeType();
    ManagedProperty* items = node->FindProperty("items");
    ManagedProperty* config = node->FindProperty("config");
    ManagedProperty* name = node->FindProperty("name");

    Quillet::Ref<DataArray<PcTest::Item>> list(new DataArray<PcTest::Item>(GetType<PcTest::Item>()));
    list->Append(MakeItem(7, "seven").GetPtr());
    list->Append(MakeItem(3, "three").GetPtr());
    Quillet::Ref<Any> out;
    ASSERT_TRUE(ResolvePathValue(list.GetPtr(), items, "items[3].label", nullptr, out));
    EXPECT_EQ(static_cast<Primitive<std::string>*>(out.GetPtr())->value, "three");
    ASSERT_TRUE(ResolvePathValue(list.GetPtr(), items, "items.length", nullptr, out));
    EXPECT_EQ(static_cast<Primitive<int32_t>*>(out.GetPtr())->value, 2);
    EXPECT_FALSE(ResolvePathValue(list.GetPtr(), items, "items[5]", nullptr, out));
    // removed: the element is not searched.
    EXPECT_FALSE(ResolvePathValue(list.GetPtr(), items, "items[7]", nullptr, out, true));
    EXPECT_EQ(InvalidName([&] { ResolvePathValue(list.GetPtr(), items, "items[\"7\"]", nullptr, out); }),
              "items[\"7\"]");
    Quillet::Ref<Any> text(Box(std::string("x")));
    EXPECT_EQ(InvalidName([&] { ResolvePathValue(text.GetPtr(), name, "name.length", nullptr, out); }),
              "name.length");

    Quillet::Ref<PcTest::Config> cfg(new PcTest::Config());
    EXPECT_FALSE(ResolvePathValue(cfg.GetPtr(), config, "config.ftInfo.role", nullptr, out));
    cfg = MakeConfig("c", "primary", {});
    cfg->ftInfo->configPaths = nullptr;
    ASSERT_TRUE(ResolvePathValue(cfg.GetPtr(), config, "config.ftInfo.configPaths", nullptr, out));
    ASSERT_TRUE(out);
    EXPECT_EQ(dynamic_cast<Collection*>(out.GetPtr())->GetLength(), 0u);
    EXPECT_EQ(InvalidName([&] { ResolvePathValue(cfg.GetPtr(), config, "config.nothing", nullptr, out); }),
              "config.nothing");

    EXPECT_EQ(ResolvePathType(config, "config.ftInfo.configPaths", nullptr)->GetKind(), TypeKind::Array);
    EXPECT_EQ(ResolvePathType(items, "items[4].key", nullptr)->GetKind(), TypeKind::Int);
    EXPECT_EQ(InvalidName([&] { ResolvePathType(items, "items[\"4\"]", nullptr); }), "items[\"4\"]");
}

}  // namespace
