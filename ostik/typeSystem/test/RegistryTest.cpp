// Registration, type objects, members and versions over the hand-written
// modules of TestModules.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/test/TestModules.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "ostik/typeSystem/versions/VersionSetCodec.h"

using namespace Ostik;
using OstikTest::Sample;

namespace {

// Tests the type system as it stands once the test modules are registered: order of registration,
// type lookup, inherited members, property access on a sample object, and version rules.
// Registration happens once for the suite, and the tests then query the shared registry, namespace
// table and version map through the short helpers below. Property tests build a fresh Sample and
// reach its fields through property objects, comparing with the plain members to see what was
// really stored. Version tests use the public versions and their internal twins, which are found
// under the same name.
class TypeSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OstikTest::RegisterTestModules(); }

    // An unknown name throws with that name as its message, so a misspelt name in a test shows up
    // at the lookup.
    static const Type* T(const char* name) { return TypeRegistry::Get()->GetType(name); }
    static const DataObjectType* D(const char* name) { return AsDataObjectType(T(name)); }
    static const ManagedObjectType* M(const char* name) { return AsManagedObjectType(T(name)); }
    static Version* V(const char* name) { return VersionMap::Get()->FindVersion(name); }
    static Version* Twin(const char* name) { return VersionMap::Get()->FindInternalVersion(name); }
    static DataProperty* P(const char* property) {
        return D("ostiktest.Sample")->FindProperty(property);
    }
    static std::vector<std::string> Names(const std::vector<DataProperty*>& list) {
        std::vector<std::string> out;
        for (auto* p : list) out.push_back(p->GetName());
        return out;
    }
};

// A new boxed value held for the expression that uses it.
template <class T>
Quillet::Ref<Any> Boxed(T v) {
    // The temporary reference keeps the box alive to the end of the full expression.
    // Boxed(41).GetPtr() may thus be passed as an argument, but the pointer must not be stored for
    // later.
    return Quillet::Ref<Any>(Box(std::move(v)));
}

template <class F>
std::string ThrownMessage(F&& f) {
    // Quillet exceptions are turned into their text, copied while the exception still exists.
    // Other exceptions pass through and fail the test, and a missing throw shows up as the marker
    // text below.
    try {
        f();
    } catch (const Quillet::Exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// --- Registration ---------------------------------------------------------

TEST_F(TypeSystemTest, ModulesRegisterDependenciesFirstWhateverTheUnitOrder) {
    // Units were registered ostiktest A, pravl, ostiktest B, ostikdep.
    EXPECT_EQ(OstikTest::g_pravlIndex, 0);
    // ostikdep gets 1 although its unit was registered last, because ostiktest depends on it and
    // must come after it.
    EXPECT_EQ(OstikTest::g_depIndex, 1);
    EXPECT_EQ(OstikTest::g_testIndex, 2);
    EXPECT_EQ(NamespaceTable::Get()->FindIndex("ostiktest"), 2);
    EXPECT_EQ(NamespaceTable::Get()->FindIndex("no.such.module"), -1);

    // Types: dependencies' first, then both units of ostiktest in unit order.
    const auto& order = TypeRegistry::Get()->GetTypes();
    // Gives a type's position in the registration order, so that two positions can be compared.
    auto at = [&](const char* name) {
        return std::find(order.begin(), order.end(), T(name)) - order.begin();
    };
    EXPECT_LT(at("pravl.DynamicData"), at("ostikdep.Base"));
    EXPECT_LT(at("ostikdep.Base"), at("ostiktest.Sample"));
    EXPECT_LT(at("ostiktest.SubFolder"), at("ostiktest.NewSample"));
    // The built-in types follow every module.
    EXPECT_LT(at("ostiktest.NewSample"), at("boolean"));
    // The second unit's descriptor (empty version table) was not used.
    EXPECT_EQ(NamespaceTable::Get()->GetRecord(2).featureEnd, 7);
}

TEST_F(TypeSystemTest, SecondInitAndLateHooks) {
    const size_t count = TypeRegistry::Get()->GetTypes().size();
    // A repeated call must change nothing: the number of types stays the same and the hook that
    // ran at the first call does not run again.
    InitTypeSystem();
    EXPECT_EQ(TypeRegistry::Get()->GetTypes().size(), count);
    EXPECT_EQ(OstikTest::g_hookRuns, 1);
    EXPECT_TRUE(OstikTest::g_hookSawFinalTypes);
    static int late = 0;
    // Initialisation is already over, so the hook runs at once instead of being queued; the
    // counter is therefore 1 on the next line.
    AddPostInitHook([] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(IsFeatureSwitchEnabled());
    EXPECT_TRUE(IsFeatureSwitchNotOverridden());
}

TEST_F(TypeSystemTest, LookupsByName) {
    EXPECT_EQ(T("pravl.DataObject")->GetKind(), TypeKind::DataObject);
    EXPECT_EQ(T("pravl.DynamicData")->GetBaseType(), T("pravl.DataObject"));
    const Type* strings = T("string[]");
    EXPECT_EQ(strings, GetType<std::string>()->GetArrayType());
    // The wire name is built from the element's wire name, not from its type name, which is why
    // pravl.Binary[] below becomes ArrayOfBase64Binary.
    EXPECT_EQ(strings->GetWireName(), "ArrayOfString");
    EXPECT_EQ(strings->GetKind(), TypeKind::Array);
    EXPECT_EQ(T("pravl.Binary[]")->GetWireName(), "ArrayOfBase64Binary");
    EXPECT_EQ(ThrownMessage([] { T("no.such.Type"); }), "no.such.Type");
    // Arrays of arrays are not found by name. The message is the text left after removing the last
    // pair of brackets, here "string[]".
    EXPECT_EQ(ThrownMessage([] { T("string[][]"); }), "string[]");
    // The root data type cannot be instantiated, and the message names the type that was asked
    // for.
    EXPECT_EQ(ThrownMessage([] { D("pravl.DataObject")->CreateInstance(); }), "pravl.DataObject");
    EXPECT_EQ(GetType<MethodFault>()->GetBaseType(), T("pravl.DynamicData"));
    EXPECT_EQ(GetType<RuntimeFault>()->GetBaseType(), GetType<MethodFault>());
    EXPECT_EQ(GetType<MoRef>()->GetName(), "ManagedObjectReference");
    EXPECT_EQ(GetType<Any>()->GetName(), "anyType");
    EXPECT_EQ(GetType<ManagedObject>()->GetName(), "pravl.ManagedObject");
}

TEST_F(TypeSystemTest, ConcurrentGetArrayTypeYieldsOneObject) {
    // A type made from a record outside the registered modules gives the threads an array type
    // that has not been asked for before, so they compete over its first creation.
    const Type* fresh = CreateDataObjectType(OstikTest::kUnregisteredRecord);
    ASSERT_TRUE(static_cast<const DataObjectType*>(fresh)->IsFinalized());
    std::atomic<bool> go{false};
    std::vector<const ArrayType*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            // The threads spin until released together, which brings their calls as close to each
            // other as possible.
            while (!go.load()) {
            }
            // Each thread writes its own element of a vector that is not resized, so no lock is
            // needed; the joins make the writes visible to the checks.
            seen[i] = fresh->GetArrayType();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const ArrayType* a : seen) EXPECT_EQ(a, seen[0]);
    EXPECT_EQ(seen[0]->GetName(), "ostiktest.Unregistered[]");
    EXPECT_EQ(seen[0]->GetElementType(), fresh);
}

// --- Finalisation ---------------------------------------------------------

TEST_F(TypeSystemTest, DataTypesListInheritedThenOwnProperties) {
    auto base = Names(D("ostikdep.Base")->GetPropertyList());
    EXPECT_EQ(base, std::vector<std::string>{"key"});

    auto sample = Names(D("ostiktest.Sample")->GetPropertyList());
    // 28 is the inherited "key" followed by the 27 properties that Sample declares, which is the
    // own count checked below.
    ASSERT_EQ(sample.size(), 28u);
    EXPECT_EQ(sample.front(), "key");
    EXPECT_EQ(sample[1], "flag");
    EXPECT_EQ(D("ostiktest.Sample")->GetOwnCount(), 27u);

    // An own property hides the inherited one of the same name.
    const DataObjectType* derived = D("ostiktest.Derived");
    EXPECT_EQ(derived->GetPropertyList().size(), 30u);
    auto* name = static_cast<DataPropertyImpl*>(derived->FindProperty("name"));
    // The address of the record tells which type declared the property: it is Derived's record, so
    // the lookup found the hiding property and not Sample's.
    EXPECT_EQ(&name->GetRecord(), &derived->GetRecord());
    EXPECT_FALSE(name->IsSecret());  // Sample's "name" is the secret one

    // The leading re-declared property stays first and is not counted.
    const DataObjectType* leading = D("ostiktest.Leading");
    auto list = Names(leading->GetPropertyList());
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list[0], "flag");
    EXPECT_EQ(list[1], "key");
    EXPECT_EQ(list.back(), "tail");
    // Just "tail" counts as own. The re-declared "flag" leads the list but is left out, so the own
    // count cannot be taken for the number of declared properties.
    EXPECT_EQ(leading->GetOwnCount(), 1u);
    EXPECT_TRUE(leading->IsSubtypeOf(T("pravl.DataObject")));
    EXPECT_FALSE(D("ostikdep.Base")->IsSubtypeOf(leading));

    // A fault without own properties inherits the root fault's two.
    EXPECT_EQ(Names(D("ostiktest.Oops")->GetPropertyList()),
              (std::vector<std::string>{"faultCause", "faultMessage"}));
    EXPECT_EQ(T("ostiktest.Oops")->GetKind(), TypeKind::Fault);
}

// Methods are numbered on from the inherited ones, and a re-declared property keeps the index of
// the one it replaces. An index taken from Folder therefore means the same member in SubFolder.
TEST_F(TypeSystemTest, ManagedTypesRenumberMethodsAndKeepPropertyIndexes) {
    const ManagedObjectType* folder = M("ostiktest.Folder");
    const ManagedObjectType* sub = M("ostiktest.SubFolder");

    // Getter names, and the member array: methods, then property getters.
    ASSERT_NE(folder->FindMember("GetName"), nullptr);
    ASSERT_NE(folder->FindMember("IsEnabled"), nullptr);
    // Folder has two methods, so its getters start at 2 and IsEnabled sits at 3. The invocation
    // test relies on that number.
    EXPECT_EQ(OstikTest::g_folderMembers[0], folder->FindMember("createItem"));
    EXPECT_EQ(OstikTest::g_folderMembers[1], folder->FindMember("listItems"));
    EXPECT_EQ(OstikTest::g_folderMembers[2], folder->FindMember("GetName"));
    EXPECT_EQ(OstikTest::g_folderMembers[3], folder->FindMember("IsEnabled"));
    EXPECT_EQ(folder->FindMember("GetName")->GetFullName(), "ostiktest.Folder.GetName");
    EXPECT_EQ(folder->FindMember("GetName")->GetPrivilegeId(nullptr), "System.View");

    // Inherited methods count first; the own method follows them.
    EXPECT_EQ(sub->GetInheritedMethodCount(), 2u);
    // Two inherited methods take 0 and 1, so SubFolder's first own method gets 2.
    EXPECT_EQ(sub->FindMember("purge")->GetIndex(), 2);
    std::vector<ManagedMethod*> all, own;
    // With true the inherited methods come first, and they are Folder's own method objects, not
    // copies.
    sub->ListMethods(all, true);
    sub->ListMethods(own, false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], folder->FindMember("createItem"));
    EXPECT_EQ(all[1], folder->FindMember("listItems"));
    EXPECT_EQ(all[2], sub->FindMember("purge"));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], all[2]);

    // A re-declared property takes the inherited index; a new one the next.
    const auto& props = sub->GetPropertyList();
    ASSERT_EQ(props.size(), 3u);
    // SubFolder declares this property again: the owner changes but the index stays 0. The next
    // entry is not declared again and is shared with Folder as the same object.
    EXPECT_EQ(props[0]->GetOwnerType(), sub);
    EXPECT_EQ(props[0]->GetIndex(), 0);
    EXPECT_EQ(props[1], folder->FindProperty("enabled"));
    EXPECT_EQ(props[2]->GetName(), "size");
    EXPECT_EQ(props[2]->GetIndex(), 2);
    // Getters follow their property: the re-declared one belongs to SubFolder, the inherited one
    // still to Folder.
    EXPECT_EQ(sub->FindMember("GetName")->GetOwnerType(), sub);
    EXPECT_EQ(sub->FindMember("IsEnabled")->GetOwnerType(), folder);

    // The index function answers by name; an unknown name finds nothing.
    EXPECT_EQ(folder->FindProperty("enabled")->GetIndex(), 1);
    EXPECT_EQ(folder->FindProperty("missing"), nullptr);
    EXPECT_EQ(sub->FindProperty("size"), props[2]);
    EXPECT_TRUE(sub->IsSubtypeOf(folder));
}

TEST_F(TypeSystemTest, MethodsCarryTheirRecord) {
    const ManagedObjectType* folder = M("ostiktest.Folder");
    ManagedMethod* create = folder->FindMember("createItem");
    EXPECT_TRUE(create->IsTask());
    EXPECT_FALSE(create->IsInternal());
    EXPECT_TRUE(folder->FindMember("listItems")->IsInternal());
    EXPECT_EQ(create->GetPrivilegeId(folder), "Folder.Create");
    // The privilege depends on the type the method is asked about. For a SubFolder the same method
    // needs a different one than for a Folder.
    EXPECT_EQ(create->GetPrivilegeId(T("ostiktest.SubFolder")), "Folder.CreateSub");
    ASSERT_EQ(create->GetParameters().size(), 2u);
    EXPECT_TRUE(create->GetParameters()[1]->IsOptional());
    EXPECT_EQ(create->GetResult()->GetType(), T("ostiktest.Sample"));
    // A method that returns nothing has a null result descriptor, so callers must check before
    // using it.
    EXPECT_EQ(M("ostiktest.SubFolder")->FindMember("purge")->GetResult(), nullptr);
    std::vector<const DataObjectType*> faults;
    create->GetFaults(faults);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], T("ostiktest.Oops"));

    // Invocation goes to the type's dispatcher with the member index, or to
    // an object that dispatches itself.
    struct Served : Quillet::ObjectImpl {};
    // Deriving from InvokeMixin makes an object handle its own calls. It answers with the method's
    // name, so the result shows which of the two routes was taken.
    struct Self : Quillet::ObjectImpl, InvokeMixin {
        void Invoke(const ManagedMethod& m, std::vector<Quillet::Ref<Any>>&,
                    Quillet::Ref<Any>& result) override {
            result = Box(std::string(m.GetName()));
        }
    };
    Quillet::Ref<Served> served(new Served());
    Quillet::Ref<Self> self(new Self());
    std::vector<Quillet::Ref<Any>> args;
    Quillet::Ref<Any> result;
    folder->FindMember("IsEnabled")->Invoke(served.GetPtr(), args, result);
    // The cast is unchecked and relies on the test dispatcher boxing an int. The value is the
    // member index it received, 3 for IsEnabled.
    EXPECT_EQ(static_cast<Primitive<int>*>(result.GetPtr())->GetValue(), 3);
    // The argument list is empty although createItem has two parameters; Self ignores its
    // arguments, so just the routing is tested.
    create->Invoke(self.GetPtr(), args, result);
    EXPECT_EQ(static_cast<Primitive<std::string>*>(result.GetPtr())->GetValue(), "createItem");
}

TEST_F(TypeSystemTest, EnumTypes) {
    const EnumType* color = AsEnumType(T("ostiktest.Color"));
    // The values are positions in the list of names: red is 0, green 1 and blue 2. That makes 3
    // the first number out of range, and it is refused below just like -1.
    EXPECT_EQ(color->GetValue("blue"), 2);
    EXPECT_EQ(color->GetValueName(1), "green");
    EXPECT_EQ(ThrownMessage([&] { color->GetValue("purple"); }), "purple");
    EXPECT_EQ(ThrownMessage([&] { color->GetValueName(3); }), "3");
    EXPECT_EQ(ThrownMessage([&] { color->GetValueName(-1); }), "-1");
    EXPECT_EQ(color->GetName(color->CreateValue("green").GetPtr()), "green");
    Quillet::Ref<Array<std::string>> names(new Array<std::string>({"blue", "red"}));
    Quillet::Ref<Any> values = color->ArrayFromNames(names.GetPtr());
    // The order of the names is kept, so blue and red become 2 and 0.
    EXPECT_EQ(static_cast<EnumArray*>(values.GetPtr())->elements, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(values->GetType(), color->GetArrayType());
    Quillet::Ref<Any> back = color->NamesFromArray(values.GetPtr());
    EXPECT_EQ(static_cast<Array<std::string>*>(back.GetPtr())->elements, names->elements);
    names->elements.push_back("purple");
    // One unknown name refuses the whole array, even though the two names before it are good.
    EXPECT_THROW(color->ArrayFromNames(names.GetPtr()), Quillet::InvalidArgumentException);
    // A boxed int is not an enum value, even when its number would be a valid index.
    EXPECT_THROW(color->GetIndex(Boxed(1).GetPtr()), Quillet::TypeMismatchException);
}

// --- Property accessors ---------------------------------------------------

TEST_F(TypeSystemTest, TypedAccessorsRoundTrip) {
    Quillet::Ref<Sample> s(new Sample());
    // The bare pointer is shorthand for the calls below; s keeps the object alive.
    Sample* o = s.GetPtr();
    P("flag")->SetBool(o, true);
    P("optFlag")->SetBool(o, false);
    P("small")->SetByte(o, -5);
    P("shortNum")->SetShort(o, 300);
    P("count")->SetInt(o, -7);
    P("optCount")->SetInt(o, 9);
    // Needs more than 32 bits, so a path that narrowed the value to an int would lose it.
    P("big")->SetLong(o, 1LL << 40);
    // This value and 2.25 are exact in binary, so the comparisons for equality below are sound.
    P("ratio")->SetFloat(o, 0.5f);
    P("precise")->SetDouble(o, 2.25);
    P("name")->SetString(o, "n");
    // A link stores the key of another object, so it is written as a string although its declared
    // type is Sample.
    P("link")->SetString(o, "key-1");
    P("uri")->SetUri(o, "http://x/");
    P("bin")->SetBinary(o, {1, 2});
    P("tname")->SetString(o, "pravl.DataObject");
    P("path")->SetString(o, "a.b[\"k\"]");
    P("color")->SetEnumName(o, "blue");
    const auto moment = Quillet::System::DateTime::Parse("2021-03-04T05:06:07Z");
    P("optWhen")->SetDateTime(o, moment);

    EXPECT_TRUE(o->flag);
    // An optional boolean is kept as a byte with three states: -1 for unset, 0 for false and 1 for
    // true. Setting false therefore leaves 0 here.
    EXPECT_EQ(o->optFlag, 0);
    EXPECT_EQ(o->optCount.GetValue(), 9);
    EXPECT_EQ(o->tname, "pravl.DataObject");
    // The member holds the number behind the name, and blue is 2.
    EXPECT_EQ(o->color, 2);
    EXPECT_TRUE(P("flag")->GetBool(o));
    EXPECT_FALSE(P("optFlag")->GetBool(o));
    EXPECT_EQ(P("small")->GetByte(o), -5);
    EXPECT_EQ(P("shortNum")->GetShort(o), 300);
    EXPECT_EQ(P("count")->GetInt(o), -7);
    EXPECT_EQ(P("big")->GetLong(o), 1LL << 40);
    EXPECT_EQ(P("ratio")->GetFloat(o), 0.5f);
    EXPECT_EQ(P("precise")->GetDouble(o), 2.25);
    EXPECT_EQ(P("link")->GetString(o), "key-1");
    EXPECT_EQ(P("uri")->GetUri(o), "http://x/");
    EXPECT_EQ(P("bin")->GetBinary(o), (std::vector<unsigned char>{1, 2}));
    EXPECT_EQ(P("path")->GetString(o), "a.b[\"k\"]");
    EXPECT_EQ(P("color")->GetEnumName(o), "blue");
    // A property found on the base type works on an object of the derived type. The mandatory
    // string was not set, yet it reads as empty instead of being refused like an unset optional
    // one.
    EXPECT_EQ(D("ostikdep.Base")->FindProperty("key")->GetString(o), "");
    Quillet::System::DateTime read;
    P("optWhen")->GetDateTime(o, read);
    EXPECT_EQ(read, moment);
    EXPECT_EQ(static_cast<Primitive<Quillet::System::DateTime>*>(P("optWhen")->GetValue(o).GetPtr())
                  ->GetValue(),
              moment);
    EXPECT_THROW(P("when")->GetInt(o), Quillet::TypeMismatchException);

    // Reading an unset optional value is refused.
    EXPECT_EQ(ThrownMessage([&] { P("optName")->GetString(o); }),
              "Unset data field: ostiktest.Sample, optName");
    // Nothing has set optColor, so there is no name to return. The next line fails for another
    // reason: the name itself is unknown.
    EXPECT_THROW(P("optColor")->GetEnumName(o), Quillet::InvalidStateException);
    EXPECT_THROW(P("color")->SetEnumName(o, "purple"), Quillet::InvalidArgumentException);
}

// Typed accessors do not convert. A call of another kind throws, and the message is the type the
// property really has, which for a link is the string it stores.
TEST_F(TypeSystemTest, TypedAccessorOfAnotherKindNamesThePropertyType) {
    Quillet::Ref<Sample> s(new Sample());
    Sample* o = s.GetPtr();
    struct Case {
        const char* property;
        std::function<void(DataProperty*)> call;
        const char* message;
    };
    // The long property refuses SetInt even though an int would fit. The last case is of another
    // sort: Clear is refused because count is mandatory, and its message names type and field.
    const Case cases[] = {
        {"name", [&](DataProperty* p) { p->GetInt(o); }, "string"},
        {"count", [&](DataProperty* p) { p->SetString(o, "x"); }, "int"},
        {"flag", [&](DataProperty* p) { p->GetObject(o); }, "boolean"},
        {"children", [&](DataProperty* p) { p->GetBool(o); }, "ostiktest.Sample[]"},
        {"count", [&](DataProperty* p) { p->GetEnumName(o); }, "int"},
        {"color", [&](DataProperty* p) { p->GetInt(o); }, "ostiktest.Color"},
        {"uri", [&](DataProperty* p) { p->GetString(o); }, "pravl.URI"},
        {"link", [&](DataProperty* p) { p->GetObject(o); }, "string"},
        {"links", [&](DataProperty* p) { p->GetString(o); }, "string[]"},
        {"big", [&](DataProperty* p) { p->SetInt(o, 1); }, "long"},
        {"count", [&](DataProperty* p) { p->Clear(o); },
         "Non-optional data field is unset: ostiktest.Sample, count"},
    };
    for (const Case& c : cases) {
        // Adds the property's name to failures in this pass, which would otherwise all point at
        // the same line.
        SCOPED_TRACE(c.property);
        EXPECT_EQ(ThrownMessage([&] { c.call(P(c.property)); }), c.message);
    }
}

TEST_F(TypeSystemTest, FieldFlagsAndTypes) {
    // A link has two types: the one it stores, a string key, and the one it refers to, given by
    // GetDeclaredType. Arrays of links follow the same pattern.
    EXPECT_EQ(P("link")->GetType(), GetType<std::string>());
    EXPECT_EQ(P("link")->GetDeclaredType(), T("ostiktest.Sample"));
    EXPECT_TRUE(P("link")->IsLink());
    EXPECT_EQ(P("links")->GetType(), T("string[]"));
    EXPECT_EQ(P("links")->GetDeclaredType(), T("ostiktest.Sample[]"));
    EXPECT_TRUE(P("name")->IsSecret());
    EXPECT_EQ(P("name")->GetPrivilegeId(), "System.Read");
    EXPECT_EQ(P("count")->GetPrivilegeId(), "");
    EXPECT_TRUE(P("color")->IsSimple());
    EXPECT_FALSE(P("child")->IsSimple());
    EXPECT_TRUE(P("names")->IsArray() && P("names")->IsOptional());
    // Visibility follows the version that introduced the property.
    EXPECT_TRUE(P("optName")->IsVisibleIn(V("ostiktest.version.version2")));
    EXPECT_FALSE(P("optName")->IsVisibleIn(V("ostiktest.version.version1")));
    // The internal twin also sees what is visible in the public version.
    EXPECT_TRUE(P("count")->IsVisibleIn(Twin("ostiktest.version.version2")));
}

TEST_F(TypeSystemTest, IsSetClearAndAddress) {
    Quillet::Ref<Sample> s(new Sample());
    Sample* o = s.GetPtr();
    struct Case {
        const char* property;
        bool setInitially;
    };
    // A mandatory number counts as set from the start. A mandatory array does not, because nothing
    // is held yet, and an unset property has no address to give.
    for (Case c : {Case{"count", true}, Case{"optCount", false}, Case{"optFlag", false},
                   Case{"child", false}, Case{"children", false}, Case{"optName", false}}) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(P(c.property)->IsSet(o), c.setInitially);
        EXPECT_EQ(P(c.property)->GetAddress(o) != nullptr, c.setInitially);
    }
    // Reading a mandatory array makes it: it is then held but still unset.
    Quillet::Ref<Any> children = P("children")->GetObject(o);
    ASSERT_TRUE(children);
    EXPECT_EQ(o->children.GetPtr(), children.GetPtr());
    EXPECT_EQ(children->GetType(), T("ostiktest.Sample[]"));
    // Being set depends on the array having content: the empty array just made is held by the
    // object, yet the property still reads as unset and gives no address.
    EXPECT_FALSE(P("children")->IsSet(o));
    EXPECT_EQ(P("children")->GetAddress(o), nullptr);

    P("optFlag")->SetBool(o, true);
    P("optCount")->SetInt(o, 4);
    P("optName")->SetString(o, "x");
    for (const char* name : {"optFlag", "optCount", "optName"}) {
        EXPECT_TRUE(P(name)->IsSet(o));
        P(name)->Clear(o);
        EXPECT_FALSE(P(name)->IsSet(o)) << name;
    }
    EXPECT_EQ(o->optFlag, -1);

    // Swap exchanges with a location of the member's own type.
    Quillet::Optional<int32_t> other(12);
    P("optCount")->Swap(o, &other);
    EXPECT_FALSE(other.IsSet());
    EXPECT_EQ(o->optCount.GetValue(), 12);
    // The location must have the member's storage type, and for an optional boolean that is the
    // three-state byte, not a bool. The object's -1 from the earlier Clear comes out.
    signed char flagByte = 1;
    P("optFlag")->Swap(o, &flagByte);
    EXPECT_EQ(flagByte, -1);
    EXPECT_TRUE(P("optFlag")->GetBool(o));
}

TEST_F(TypeSystemTest, BoxedAccessors) {
    Quillet::Ref<Sample> s(new Sample());
    Quillet::Ref<Sample> t(new Sample());
    Sample* o = s.GetPtr();
    o->flag = true;
    t->optFlag = 1;
    // Booleans come back as the two shared values.
    Quillet::Ref<Any> a = P("flag")->GetValue(o);
    Quillet::Ref<Any> b = P("optFlag")->GetValue(t.GetPtr());
    // A mandatory and an optional boolean give the same box, so boxed booleans can be compared by
    // pointer.
    EXPECT_EQ(a.GetPtr(), b.GetPtr());
    EXPECT_EQ(a.GetPtr(), GetBoxedBool(true));
    EXPECT_EQ(P("flag")->GetValue(t.GetPtr()).GetPtr(), GetBoxedBool(false));

    EXPECT_EQ(P("optName")->GetValue(o), nullptr);
    EXPECT_EQ(P("child")->GetValue(o), nullptr);
    // A mandatory array is never read as null: it is made on demand and stays in the object. The
    // unset optional values above do read as null.
    Quillet::Ref<Any> made = P("children")->GetValue(o);
    ASSERT_TRUE(made);
    EXPECT_EQ(static_cast<Collection*>(made.GetPtr())->GetLength(), 0u);

    // Round trips through boxes of each kind.
    P("count")->SetValue(o, Boxed(41).GetPtr());
    // The box carries its own type, so a type name comes back as pravl.TypeName and not as a plain
    // string.
    P("tname")->SetValue(o, Boxed(TypeName("x.Y")).GetPtr());
    P("color")->SetValue(o, AsEnumType(T("ostiktest.Color"))->CreateValue("green").GetPtr());
    EXPECT_EQ(static_cast<Primitive<int>*>(P("count")->GetValue(o).GetPtr())->GetValue(), 41);
    EXPECT_EQ(P("tname")->GetValue(o)->GetType(), T("pravl.TypeName"));
    EXPECT_EQ(P("color")->GetEnumName(o), "green");
    EXPECT_EQ(P("color")->GetValue(o)->GetType(), T("ostiktest.Color"));
    EXPECT_EQ(P("uri")->GetValue(o)->GetType(), T("pravl.URI"));

    // Null: an optional property is cleared; a mandatory "any" holds null.
    P("optCount")->SetValue(o, Boxed(3).GetPtr());
    P("optCount")->SetValue(o, nullptr);
    EXPECT_FALSE(o->optCount.IsSet());
    // Filled first, so the null written next has a value to replace.
    o->anything = Box(1);
    P("anything")->SetValue(o, nullptr);
    EXPECT_EQ(o->anything, nullptr);
    // An array that is neither optional nor of type "any" has no way to take null, so it is
    // refused as a mismatch instead of being emptied.
    EXPECT_THROW(P("children")->SetValue(o, nullptr), Quillet::TypeMismatchException);

    // Values of the wrong class or kind are refused and leave the member alone.
    o->count = 5;
    // Searching backwards from position 0 can match just at the start, so this tests a prefix and
    // leaves open what the message says was found.
    EXPECT_EQ(ThrownMessage([&] { P("count")->SetValue(o, Boxed(std::string("x")).GetPtr()); }).rfind(
                  "Type Mismatch: expected: ", 0),
              0u);
    EXPECT_EQ(o->count, 5);
    EXPECT_EQ(ThrownMessage([&] { P("child")->SetValue(o, Boxed(1).GetPtr()); }), "Type Mismatch");
    // Base is the supertype of Sample, so such an array could hold elements that are not Samples;
    // it is refused even while empty.
    Quillet::Ref<Any> bases = D("ostikdep.Base")->CreateArray();
    EXPECT_EQ(ThrownMessage([&] { P("children")->SetValue(o, bases.GetPtr()); }),
              "Type Mismatch: expected: ostiktest.Sample[], found: ostikdep.Base[]");
    // The refused write left the array made by the earlier read in place.
    EXPECT_EQ(o->children.GetPtr(), made.GetPtr());
    Quillet::Ref<Any> base = D("ostikdep.Base")->CreateInstance();
    EXPECT_EQ(ThrownMessage([&] { P("child")->SetObject(o, base.GetPtr()); }),
              "Type Mismatch: expected: ostiktest.Sample, found: ostikdep.Base");
    // A subtype is accepted where its base is declared.
    Quillet::Ref<Any> derived = D("ostiktest.Derived")->CreateInstance();
    P("child")->SetObject(o, derived.GetPtr());
    EXPECT_EQ(o->child.GetPtr(), derived.GetPtr());
    // One count for the local reference and one for the member. It falls back to 1 after Clear,
    // which shows that the member gave up its hold.
    EXPECT_EQ(derived->GetRefCount(), 2u);
    P("child")->Clear(o);
    EXPECT_EQ(derived->GetRefCount(), 1u);
}

// Compares the type asked for with the type the created array reports about itself. They differ
// for ostiktest.Folder: managed objects are held by reference, so the array is one of
// ManagedObjectReference.
TEST_F(TypeSystemTest, ArrayTypesCreateArraysOfTheirElementKind) {
    struct Case {
        const char* type;
        const char* arrayTypeOfValue;
    };
    const Case cases[] = {
        {"string", "string[]"},           {"int", "int[]"},
        {"pravl.PropertyPath", "pravl.PropertyPath[]"},
        {"ostiktest.Color", "ostiktest.Color[]"},
        {"ostiktest.Sample", "ostiktest.Sample[]"},
        {"ostiktest.Folder", "ManagedObjectReference[]"},
        {"anyType", "anyType[]"},
        {"pravl.MethodFault", "pravl.MethodFault[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Quillet::Ref<Any> array = T(c.type)->GetArrayType()->CreateArray();
        EXPECT_EQ(array->GetType()->GetName(), c.arrayTypeOfValue);
        EXPECT_EQ(static_cast<Collection*>(array.GetPtr())->GetLength(), 0u);
    }
    // The type object for an array of arrays can be had, but making a value of it is refused.
    EXPECT_THROW(T("int[]")->GetArrayType()->CreateArray(), Quillet::NotSupportedException);
}

// --- Versions -------------------------------------------------------------

TEST_F(TypeSystemTest, VersionTablesAndNamespaceRecords) {
    const NamespaceRecord& r = NamespaceTable::Get()->GetRecord(OstikTest::g_testIndex);
    // The table's order carries meaning: the unstable version, then the releases from newest to
    // oldest, then the features. Features fill the half-open range from 3 to 7, so four of the
    // seven entries are features.
    const char* expected[] = {"ostiktest.version.unstable", "ostiktest.version.version2",
                              "ostiktest.version.version1", "ostiktest.version.alpha",
                              "ostiktest.version.beta",     "ostiktest.version.gamma",
                              "ostiktest.version.delta"};
    ASSERT_EQ(r.featureBegin, 3);
    ASSERT_EQ(r.featureEnd, 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(r.publicVersions[i]->GetName(), expected[i]);
        // The two tables run in parallel: the twin of a public version stands at the same index.
        EXPECT_EQ(r.internalVersions[i], r.publicVersions[i]->GetInternalVersion());
    }
    EXPECT_EQ(r.wireNamespace, "ostiktest");
    EXPECT_EQ(r.servicePath, "/ostiktestVersions.xml");
    EXPECT_EQ(r.serviceFlags, 10u);
    // The public and the internal wire namespace lead to one and the same record.
    EXPECT_EQ(NamespaceTable::Get()->FindRecordByWireNamespace("internalostiktest"), &r);
    // The current version is the newest release; the unstable entry ahead of it in the table is
    // passed over. The flag chooses between the public version and its twin.
    EXPECT_EQ(GetCurrentVersion(OstikTest::g_testIndex, false).GetPtr(), V("ostiktest.version.version2"));
    EXPECT_EQ(GetCurrentVersion(OstikTest::g_testIndex, true).GetPtr(), Twin("ostiktest.version.version2"));

    // The switch is on: gamma's feature is off, delta names gamma as parent.
    EXPECT_FALSE(V("ostiktest.version.alpha")->IsDisabled());
    EXPECT_FALSE(V("ostiktest.version.beta")->IsDisabled());
    EXPECT_TRUE(V("ostiktest.version.gamma")->IsDisabled());
    EXPECT_TRUE(V("ostiktest.version.delta")->IsDisabled());
    EXPECT_FALSE(V("ostiktest.version.unstable")->IsDisabled());

    // Only version0 has no parent.
    EXPECT_EQ(V("pravl.version.version0")->GetCompatibleVersions().size(), 1u);

    // The default release takes the namespace over from the core versions.
    EXPECT_EQ(VersionMap::Get()->FindNamespaceDefault("ostiktest"), V("ostiktest.version.version2"));
    EXPECT_EQ(VersionMap::Get()->FindNamespaceDefault("internalostiktest"),
              Twin("ostiktest.version.version2"));
    EXPECT_EQ(VersionMap::Get()->FindByWireId("ostiktest", "1.0"), V("ostiktest.version.version1"));
    // The wire id "1.0" is the same for the public version and its twin; the namespace alone
    // decides which one is found.
    EXPECT_EQ(VersionMap::Get()->FindByWireId("internalostiktest", "1.0"),
              Twin("ostiktest.version.version1"));
    EXPECT_EQ(VersionMap::Get()->FindByWireId("ostiktest", ""), nullptr);
    EXPECT_EQ(V("ostiktest.version.version1")->GetFullWireName(), "ostiktest/1.0");
    EXPECT_EQ(Twin("ostiktest.version.version1")->GetFullWireName(), "internalostiktest/1.0");
}

// Read asked->IsCompatible(version) as "asked includes version". The relation has a direction:
// version2 includes version1 but not the reverse, and a twin includes its public version while the
// public one excludes the twin.
TEST_F(TypeSystemTest, CompatibilityOverPublicTwinAndCompositeVersions) {
    Version* v1 = V("ostiktest.version.version1");
    Version* v2 = V("ostiktest.version.version2");
    Version* alpha = V("ostiktest.version.alpha");
    Version* beta = V("ostiktest.version.beta");
    // Made of alpha's twin and version1. It still includes version2, which is no member, because
    // alpha includes that release, but it leaves out beta and the twin of version1.
    Quillet::Ref<CompositeVersion> composite(
        new CompositeVersion("ostiktest", "cx", {Twin("ostiktest.version.alpha"), v1}));
    struct Case {
        const char* what;
        Version* asked;
        Version* version;
        bool expected;
    };
    const Case cases[] = {
        {"newer includes older", v2, v1, true},
        {"older excludes newer", v1, v2, false},
        {"through a parent's module", v2, V("ostikdep.version.version1"), true},
        {"core version", v2, V("pravl.version.version0"), true},
        {"public excludes twins", v2, Twin("ostiktest.version.version2"), false},
        {"twin includes public", Twin("ostiktest.version.version2"), v2, true},
        {"twin includes older twin", Twin("ostiktest.version.version2"),
         Twin("ostiktest.version.version1"), true},
        {"twin excludes newer", Twin("ostiktest.version.version1"), v2, false},
        {"feature includes release", alpha, v2, true},
        {"feature excludes child feature", alpha, beta, false},
        {"unstable includes features", V("ostiktest.version.unstable"), beta, true},
        {"composite includes member closure", composite.GetPtr(), v2, true},
        {"composite includes public member", composite.GetPtr(), alpha, true},
        {"composite excludes others", composite.GetPtr(), beta, false},
        {"composite excludes twins", composite.GetPtr(), Twin("ostiktest.version.version1"), false},
    };
    for (const Case& c : cases) {
        // The case's text is printed on failure, since the line number would be the same for each
        // of them.
        EXPECT_EQ(c.asked->IsCompatible(c.version), c.expected) << c.what;
    }
    EXPECT_EQ(composite->GetKind(), VersionComposite);
    EXPECT_EQ(composite->GetFlags(), VersionFlagTaskSuffix | VersionFlagInternal);
    EXPECT_EQ(composite->GetName(), "ostiktest/cx");
}

TEST_F(TypeSystemTest, FindTypeAndFindMethodRules) {
    Version* v1 = V("ostiktest.version.version1");
    Version* v2 = V("ostiktest.version.version2");
    EXPECT_EQ(v1->FindType("Sample"), T("ostiktest.Sample"));
    // The prefix ArrayOf is taken off and the rest is looked up as the element type. With nothing
    // after the prefix, as in the list of missing names below, the lookup fails.
    EXPECT_EQ(v1->FindType("ArrayOfSample"), T("ostiktest.Sample[]"));
    EXPECT_EQ(v1->FindType("ArrayOfString"), T("string[]"));
    EXPECT_EQ(v1->FindType("string"), T("string"));
    // Either spelling of the built-in type is accepted.
    EXPECT_EQ(v1->FindType("String"), T("string"));
    // Base belongs to ostikdep, but a version also finds the types of the modules it includes.
    EXPECT_EQ(Twin("ostiktest.version.version1")->FindType("Base"), T("ostikdep.Base"));
    EXPECT_EQ(v2->FindType("NewSample"), T("ostiktest.NewSample"));
    // NewSample exists but came with version2, so version1 reports it missing in the same way as a
    // name that does not exist at all.
    for (const char* missing : {"NewSample", "ArrayOf", "Nothing"}) {
        EXPECT_EQ(ThrownMessage([&] { v1->FindType(missing); }), "Object not found") << missing;
    }
    EXPECT_THROW(V("pravl.version.version2")->FindType("Sample"), Quillet::NotFoundException);

    EXPECT_EQ(v1->FindMethod("CreateItem_Task"), M("ostiktest.Folder")->FindMember("createItem"));
    // A version finds a task method by its full wire name, suffix included; the short form is not
    // tried.
    EXPECT_THROW(v1->FindMethod("CreateItem"), Quillet::NotFoundException);
    EXPECT_THROW(v1->FindMethod("ListItems"), Quillet::NotFoundException);  // introduced in 2.0
    EXPECT_EQ(v2->FindMethod("ListItems"), M("ostiktest.Folder")->FindMember("listItems"));
    EXPECT_THROW(v2->FindMethod("GetName"), Quillet::NotFoundException);  // getters are not entered

    // The type's version decides whether "X" also finds "X_Task".
    const ManagedObjectType* folder = M("ostiktest.Folder");
    const ManagedObjectType* service = M("ostikdep.Service");
    EXPECT_EQ(folder->FindMethodByWireName("CreateItem"), folder->FindMember("createItem"));
    EXPECT_EQ(folder->FindMethodByWireName("CreateItem_Task"), folder->FindMember("createItem"));
    EXPECT_EQ(folder->FindMethodByWireName("GetName"), nullptr);
    // The same short form that works for Folder fails here, because Service belongs to a version
    // of another module with a different rule.
    EXPECT_EQ(service->FindMethodByWireName("Run"), nullptr);
    EXPECT_EQ(service->FindMethodByWireName("Run_Task"), service->FindMember("run"));
}

// Walks up the base types until one is included in the version asked about, so an object can be
// described to a peer that does not know its newest type.
TEST_F(TypeSystemTest, VisibleTypeIsTheNearestIncludedBase) {
    const Type* newSample = T("ostiktest.NewSample");
    // Without a version there is nothing to filter by, and the type itself is returned.
    EXPECT_EQ(GetVisibleType(newSample, nullptr), newSample);
    EXPECT_EQ(GetVisibleType(newSample, V("ostiktest.version.version2")), newSample);
    EXPECT_EQ(GetVisibleType(newSample, V("ostiktest.version.version1")), T("ostiktest.Sample"));
    // The core version knows neither NewSample nor Sample, so the walk goes on to
    // pravl.DynamicData.
    EXPECT_EQ(GetVisibleType(newSample, V("pravl.version.version2")), T("pravl.DynamicData"));
    EXPECT_EQ(GetVisibleType(T("ostiktest.Sample"), V("pravl.version.version0")),
              T("pravl.DynamicData"));
    EXPECT_EQ(GetVisibleType(GetType<MethodFault>(), V("pravl.version.version0")),
              GetType<MethodFault>());
}

TEST_F(TypeSystemTest, CompositeVersionsFromSoapActions) {
    const NamespaceRecord& r = NamespaceTable::Get()->GetRecord(OstikTest::g_testIndex);
    ASSERT_TRUE(r.codec);
    // Served releases and enabled features, each with its twin.
    EXPECT_EQ(r.codec->GetVersions().size(), 8u);
    const std::string id =
        r.codec->Encode({V("ostiktest.version.alpha"), V("ostiktest.version.version1")});
    Quillet::Ref<CompositeVersion> c = ResolveCompositeVersion("urn:ostiktest/" + id);
    ASSERT_TRUE(c);
    // version2 was not encoded; it is included because alpha includes it.
    EXPECT_TRUE(c->IsCompatible(V("ostiktest.version.version2")));
    EXPECT_EQ(c->GetWireNamespace(), "ostiktest");
    // Resolving the same text again returns the cached object, so equal requests share one version
    // pointer.
    EXPECT_EQ(ResolveCompositeVersion("urn:ostiktest/" + id).GetPtr(), c.GetPtr());
    EXPECT_TRUE(ResolveCompositeVersion("urn:internalostiktest/" + id));
    // Malformed or unknown texts give an empty result instead of an exception. Among them are a
    // plain version id, texts lacking a slash or colon, and a good identifier with a character
    // added or under an unknown namespace.
    for (const std::string& text : {std::string("urn:ostiktest/1.0"), std::string("no-slash"),
                                    std::string("urn/x"), "urn:ostiktest/" + id + "=",
                                    std::string("urn:ostiktest/c0000rA"),
                                    "urn:nowhere/" + id}) {
        EXPECT_FALSE(ResolveCompositeVersion(text)) << text;
    }
}

TEST_F(TypeSystemTest, ResolverEvictsTheLeastRecentlyUsed) {
    auto* resolver = CompositeVersion::Resolver::Get();
    // The same members serve for all the entries, so the entries differ just in their id.
    std::vector<Version*> members = {V("ostiktest.version.version1")};
    std::vector<Quillet::Ref<CompositeVersion>> made;
    // Fills the cache with 64 new entries, which pushes out what earlier tests left. Holding the
    // versions in made also keeps their addresses in use, so an entry created later cannot land on
    // an old address.
    for (int i = 0; i < 64; ++i) made.push_back(resolver->GetOrCreate("evict", std::to_string(i), members));
    EXPECT_EQ(resolver->GetCount(), 64u);
    // Asking for "0" makes it the most recently used entry, which leaves "1" as the oldest.
    EXPECT_EQ(resolver->GetOrCreate("evict", "0", members).GetPtr(), made[0].GetPtr());
    resolver->GetOrCreate("evict", "64", members);  // evicts "1", the least recently used
    EXPECT_EQ(resolver->GetCount(), 64u);
    EXPECT_EQ(resolver->GetOrCreate("evict", "0", members).GetPtr(), made[0].GetPtr());
    // "1" was evicted and has to be created anew. The old object still lives in made, so a
    // different pointer proves a new one was built.
    EXPECT_NE(resolver->GetOrCreate("evict", "1", members).GetPtr(), made[1].GetPtr());
}

}  // namespace
