// The serializer driver: what the visitor is told, in which order, and what
// the version leaves out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostik/soap/Serializer.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/DateTime.h"

namespace {

using namespace Ostik;
using namespace SoapTest;

// Records each call as "<operation> <where>[ <value>]"; where is "root",
// the field's name, and "[i]" for an element.
class Recorder : public SerializationVisitor {
  public:
    explicit Recorder(const Version* filter = nullptr) : _filter(filter) {}

    std::vector<std::string> calls;

    const Version* Begin(const FieldRef* f, const Any*) override {
        Add("Begin", f);
        return _filter;
    }
    void End(const FieldRef* f) override { Add("End", f); }
    void BeginDataObject(const FieldRef* f, const DataObject* o) override {
        Add("BeginObject", f, o->GetType()->GetName());
    }
    void EndDataObject(const FieldRef* f) override { Add("EndObject", f); }
    void BeginArray(const FieldRef* f, const Any* a) override {
        Add("BeginArray", f, a ? a->GetType()->GetName() : "null");
    }
    void EndArray(const FieldRef* f) override { Add("EndArray", f); }
    void BeginFault(const FieldRef* f, const MethodFault* o) override {
        Add("BeginFault", f, o->GetType()->GetName());
    }
    void EndFault(const FieldRef* f) override { Add("EndFault", f); }
    void VisitBool(const FieldRef* f, bool v) override {
        Add("Bool", f, v ? "true" : "false");
    }
    void VisitByte(const FieldRef* f, int8_t v) override {
        Add("Byte", f, std::to_string(v));
    }
    void VisitShort(const FieldRef* f, int16_t v) override {
        Add("Short", f, std::to_string(v));
    }
    void VisitInt(const FieldRef* f, int32_t v) override {
        Add("Int", f, std::to_string(v));
    }
    void VisitLong(const FieldRef* f, int64_t v) override {
        Add("Long", f, std::to_string(v));
    }
    void VisitFloat(const FieldRef* f, float v) override {
        Add("Float", f, std::to_string(v));
    }
    void VisitDouble(const FieldRef* f, double v) override {
        Add("Double", f, std::to_string(v));
    }
    void VisitString(const FieldRef* f, const std::string& v) override {
        Add("String", f, v);
    }
    void VisitDateTime(const FieldRef* f, const Quillet::System::DateTime& v) override {
        Add("DateTime", f, v.ToString());
    }
    void VisitUri(const FieldRef* f, const Uri& v) override { Add("Uri", f, v); }
    void VisitBinary(const FieldRef* f, const std::vector<unsigned char>& v) override {
        Add("Binary", f, std::to_string(v.size()));
    }
    void VisitMoRef(const FieldRef* f, const MoRef* v) override {
        Add("MoRef", f, v->GetId());
    }
    void VisitLink(const FieldRef* f, const std::string& v) override {
        Add("Link", f, v);
    }
    void VisitEnum(const FieldRef* f, const EnumType*, const std::string& v) override {
        Add("Enum", f, v);
    }
    void VisitPropertyPath(const FieldRef* f, const PropertyPath& v) override {
        Add("Path", f, v);
    }
    void VisitTypeName(const FieldRef* f, const TypeName& v) override {
        Add("TypeName", f, v);
    }
    void VisitMethodName(const FieldRef* f, const MethodName& v) override {
        Add("MethodName", f, v);
    }
    void VisitUnset(const FieldRef* f) override { Add("Unset", f); }

    // Counts only, for deep values.
    size_t objects = 0;

  private:
    void Add(const char* operation, const FieldRef* f, const std::string& value = "") {
        if (std::string(operation) == "BeginObject") ++objects;
        if (recordNothing) return;
        std::string where = !f ? "root" : (f->field ? f->field->GetName() : "-");
        if (f && f->index >= 0) where += "[" + std::to_string(f->index) + "]";
        calls.push_back(std::string(operation) + " " + where +
                        (value.empty() ? "" : " " + value));
    }

    const Version* _filter;

  public:
    bool recordNothing = false;
};

const DataProperty* Property(const Type* type, const char* name) {
    return AsDataObjectType(type)->FindProperty(name);
}

Quillet::Ref<Item> MakeItem(const std::string& key, int value) {
    Quillet::Ref<Item> item(new Item());
    item->key = key;
    item->value = value;
    item->newer = "n";
    return item;
}

using Calls = std::vector<std::string>;

TEST(SerializerTest, NullRootWritesNothing) {
    Recorder recorder;
    Serialize(nullptr, recorder, 0);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(SerializerTest, NullFieldValueIsUnsetOrAnEmptyRequiredArray) {
    struct Case {
        const char* field;
        Calls calls;
    } cases[] = {
        {"item", {"Begin item", "Unset item", "End item"}},
        {"names", {"Begin names", "Unset names", "End names"}},
        {"items",
         {"Begin items", "BeginArray items null", "EndArray items", "End items"}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        SerializeField(Property(HolderType(), c.field), nullptr, recorder, 0);
        EXPECT_EQ(recorder.calls, c.calls) << c.field;
    }
}

TEST(SerializerTest, PropertiesInSchemaOrderAndElementsInIndexOrder) {
    Quillet::Ref<Holder> holder(new Holder());
    holder->anything = Box(7);
    holder->items = new DataArray<Item>(ItemType());
    holder->items->Append(MakeItem("a", 1).GetPtr());
    holder->items->Append(nullptr);
    holder->names = new Array<std::string>({"x", "y"});
    holder->folder = MoRef::Create(FolderType(), "folder-1").GetPtr();

    Recorder recorder(Version1());
    Serialize(holder.GetPtr(), recorder, 0);
    const Calls expected = {
        "Begin root",
        "BeginObject root soaptest.Holder",
        "Int anything 7",
        "Unset item",
        "BeginArray items soaptest.Item[]",
        "BeginObject items[0] soaptest.Item",
        "String key a",
        "Int value 1",
        "EndObject items[0]",
        "Unset items[1]",
        "EndArray items",
        "BeginArray names string[]",
        "String names[0] x",
        "String names[1] y",
        "EndArray names",
        "Unset colors",
        "Unset ints",
        "Unset doubles",
        "Unset refs",
        "MoRef folder folder-1",
        "Unset anyRef",
        "Unset anys",
        "Unset fault",
        "Unset faults",
        "Unset child",
        "Unset leafs",
        "Unset remote",
        "Unset uris",
        "Unset itemLinks",
        "Unset credentials",
        "Unset entries",
        "EndObject root",
        "End root",
    };
    EXPECT_EQ(recorder.calls, expected);
}

TEST(SerializerTest, VersionLeavesOutWhatItDoesNotKnow) {
    Quillet::Ref<Item> item = MakeItem("k", 3);
    item->note = std::string("noted");
    struct Case {
        const Version* version;
        Calls calls;
    } cases[] = {
        {Version1(),
         {"Begin root", "BeginObject root soaptest.Item", "String key k", "Int value 3",
          "EndObject root", "End root"}},
        {Version2(),
         {"Begin root", "BeginObject root soaptest.Item", "String key k", "Int value 3",
          "String newer n", "String note noted", "EndObject root", "End root"}},
    };
    for (const Case& c : cases) {
        Recorder recorder(c.version);
        Serialize(item.GetPtr(), recorder, 0);
        EXPECT_EQ(recorder.calls, c.calls) << c.version->GetName();
    }
}

TEST(SerializerTest, ObjectOfANewerTypeIsWalkedForItsKnownBase) {
    Quillet::Ref<NewItem> item(new NewItem());
    item->key = "k";
    item->fresh = "f";
    Recorder recorder(Version1());
    Serialize(item.GetPtr(), recorder, 0);
    const Calls expected = {"Begin root",     "BeginObject root soaptest.NewItem",
                            "String key k",   "Int value 0",
                            "EndObject root", "End root"};
    EXPECT_EQ(recorder.calls, expected);
}

TEST(SerializerTest, ValuesOfTheSecondFrameworkVersionNeedAVersionThatKnowsThem) {
    const Version* first = VersionMap::Get()->FindVersion("pravl.version.version1");
    const Version* second = VersionMap::Get()->FindVersion("pravl.version.version2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Quillet::Ref<Any> uri(Box(Uri("urn:x")));
    Quillet::Ref<Any> bytes(Box(std::vector<unsigned char>{1, 2}));
    for (Any* value : {uri.GetPtr(), bytes.GetPtr()}) {
        Recorder old(first);
        Serialize(value, old, 0);
        EXPECT_EQ(old.calls, (Calls{"Begin root", "End root"}));
        Recorder current(second);
        Serialize(value, current, 0);
        EXPECT_EQ(current.calls.size(), 3u);
    }
}

TEST(SerializerTest, FieldUnknownToTheVersionGivesBeginAndEndOnly) {
    Quillet::Ref<Any> text(Box(std::string("x")));
    Recorder recorder(Version1());
    SerializeField(Property(ItemType(), "newer"), text.GetPtr(), recorder, 0);
    EXPECT_EQ(recorder.calls, (Calls{"Begin newer", "End newer"}));
}

TEST(SerializerTest, FaultMessageFollowsTheFieldsOnlyWithTheOption) {
    Quillet::Ref<Broken> fault(new Broken());
    fault->detailText = "d";
    fault->msg = "went wrong";
    Recorder with;
    Serialize(fault.GetPtr(), with, kSerializeFaultMessage);
    ASSERT_GE(with.calls.size(), 3u);
    EXPECT_EQ(with.calls[with.calls.size() - 3], "String msg went wrong");
    EXPECT_EQ(with.calls[with.calls.size() - 2], "EndFault root");
    Recorder without;
    Serialize(fault.GetPtr(), without, 0);
    EXPECT_EQ(without.calls.size() + 1, with.calls.size());
    EXPECT_EQ(without.calls[1], "BeginFault root soaptest.Broken");
}

TEST(SerializerTest, UnnamedEnumElementStopsTheWalkWithSystemError) {
    Quillet::Ref<Holder> holder(new Holder());
    holder->colors = new EnumArray(*AsEnumType(ColorType()));
    holder->colors->elements = {0, 99};
    Recorder recorder;
    try {
        Serialize(holder.GetPtr(), recorder, 0);
        FAIL() << "no fault";
    } catch (const Fault::SystemError::Exception& e) {
        EXPECT_EQ(e.GetFault()->reason, "soaptest.Color");
    }
}

TEST(SerializerTest, DeepValueIsWalkedWithoutRecursion) {
    constexpr int kDepth = 10000;
    Quillet::Ref<Holder> root(new Holder());
    Holder* last = root.GetPtr();
    for (int i = 1; i < kDepth; ++i) {
        last->child = new Holder();
        last = last->child.GetPtr();
    }
    Recorder recorder;
    recorder.recordNothing = true;
    OnSmallStack([&] { Serialize(root.GetPtr(), recorder, 0); });
    EXPECT_EQ(recorder.objects, static_cast<size_t>(kDepth));
    // Unlinked from the bottom up, so that releasing it does not recurse either.
    std::vector<Quillet::Ref<Holder>> chain;
    for (Holder* h = root.GetPtr(); h; h = h->child.GetPtr()) chain.emplace_back(h);
    for (auto& h : chain) h->child = nullptr;
}

}  // namespace
