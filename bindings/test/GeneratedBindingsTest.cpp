// The generated classes at work: the agent's and the framework's data types
// with their defaults, copies, partial equality and differences; accessor
// records refusing values of another class; faults caught through their
// bases; enums; and calls that go from a generated stub through a loop-back
// adapter into the generated dispatcher of a served object and back.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/BindingSupport.h"
#include "bindings/SchemaIndex.h"
#include "bindings/SchemaRegistration.h"
#include "bindings/brelt/brelt.h"
#include "bindings/brix/brix.fault.h"
#include "bindings/brix/brix.h"
#include "bindings/kvx/kvx.alarmTester.h"
#include "bindings/kvx/kvx.h"
#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.h"
#include "quillet/system/Exception.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"

namespace {

using namespace Ostik;
using Quillet::Ref;

// The fixture only has to register the schema modules before the first lookup of a type.
// StubDispatchTest derives from it, and gtest runs the suite set-up once for that suite too, so a
// run of both suites registers twice in one process and the registration has to bear a repeated
// call.
class GeneratedBindingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Bindings::RegisterAllSchemaModules(); }
};

const ManagedObjectType* ManagedTypeOf(const Type* type) { return AsManagedObjectType(type); }

// Finds a property by its schema name through the registered type of class T. An unknown name is
// recorded as a failure, but null is still returned, since ASSERT_NE cannot be used in a function
// that returns a value; the caller's next use of the pointer would then crash.
template <class T>
DataProperty* PropertyOf(const char* name) {
    DataProperty* p = AsDataObjectType(GetType<T>())->FindProperty(name);
    EXPECT_NE(p, nullptr) << name;
    return p;
}

// Gives the changed paths only. What DiffProperties records as added or removed, as it does for
// arrays with a key, is dropped here, so an empty answer says nothing about those; the keyed array
// tests use a PropertyDiffSet of their own for that reason. With the empty prefix a path starts
// with a dot, as in ".masterId".
std::vector<std::string> Diff(const Any* a, const Any* b) {
    PropertyDiffSet diffs;
    a->DiffProperties(b, "", diffs);
    return diffs.changed;
}

Ref<Array<std::string>> Strings(std::vector<std::string> v) {
    return Ref<Array<std::string>>(new Array<std::string>(std::move(v)));
}

// --- classes and their types -------------------------------------------------------

TEST_F(GeneratedBindingsTest, ClassesAnswerTheirRegisteredTypes) {
    struct Case {
        const char* name;
        const Type* byClass;
        Ref<Any> instance;  // null for enums and managed types
    } cases[] = {
        {"brix.HostInfo", GetType<Brix::HostInfo>(), new Brix::HostInfo()},
        {"brix.LogsvcManager.LogInfo", GetType<Brix::LogsvcManager::LogInfo>(),
         new Brix::LogsvcManager::LogInfo()},
        {"brix.DatastoreDebugData", GetType<Brix::DatastoreDebugData>(),
         new Brix::DatastoreDebugData()},
        {"brix.fault.NotAuthenticated", GetType<Brix::Fault::NotAuthenticated>(),
         new Brix::Fault::NotAuthenticated()},
        {"brix.SlaveInfo.SlaveState", GetType<Brix::SlaveInfo::SlaveState>(), nullptr},
        {"brix.QelService", GetType<Brix::QelService>(), nullptr},
        {"pravl.query.PropertyCollector.TraversalSpec",
         GetType<Core::PropertyCollector::TraversalSpec>(),
         new Core::PropertyCollector::TraversalSpec()},
        {"pravl.query.PropertyCollector.Change.Op", GetType<Core::PropertyCollector::Change::Op>(),
         nullptr},
        {"pravl.query.PropertyCollector.Filter", GetType<Core::PropertyCollector::Filter>(),
         nullptr},
        {"pravl.query.InvalidProperty", GetType<Core::InvalidProperty>(),
         new Core::InvalidProperty()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Type* registered = TypeRegistry::Get()->FindType(c.name);
        ASSERT_NE(registered, nullptr);
        // Types are compared by address: the lookup by class and the lookup by name have to end at
        // the same registered object, not merely at two descriptions that agree.
        EXPECT_EQ(c.byClass, registered);
        if (c.instance) {
            EXPECT_EQ(c.instance->GetType(), registered);
        }
    }
    // An interface cannot be instantiated here as the data classes are, so its static type is
    // compared with the lookup by class instead.
    EXPECT_EQ(Brix::QelService::_GetStaticType(), GetType<Brix::QelService>());

    // The class hierarchy is the schema's base chain.
    static_assert(std::is_base_of_v<Fault::SecurityError, Brix::Fault::NotAuthenticated>);
    // A base may lie in another namespace of the schema, so these checks also hold the generated
    // headers of different units together.
    static_assert(std::is_base_of_v<Zund::Cluster::ConfigInfoEx, Brix::ConfigInfoEx>);
    static_assert(std::is_base_of_v<Brix::DebugData, Brix::ClusterFileIODebugData>);
    static_assert(std::is_base_of_v<Core::PropertyCollector::SelectionSpec,
                                    Core::PropertyCollector::TraversalSpec>);
    static_assert(std::is_same_v<std::underlying_type_t<Brix::ClusterInfo::ClusterState>, int32_t>);
}

// Works in two passes. The first walks the registry, makes an instance, a copy and an array of
// each data type and fault that has a factory, and notes its name; the second walks the schema's
// own lists and asks for each name there, so that a type which the first pass skipped still shows
// up.
TEST_F(GeneratedBindingsTest, EveryDataTypeMakesInstancesAndArraysOfItsOwnClass) {
    std::set<std::string> checked;
    for (const Type* type : TypeRegistry::Get()->GetTypes()) {
        if (type->GetKind() != TypeKind::DataObject && type->GetKind() != TypeKind::Fault) continue;
        const DataObjectType* data = AsDataObjectType(type);
        // Types without an instance factory cannot be made, and the root data object is left out
        // by name. A listed type that lost its factory is passed over silently here and fails only
        // in the second pass, because its name is not in the set.
        if (!data->GetRecord().newInstance || type->GetName() == "pravl.DataObject") continue;
        SCOPED_TRACE(type->GetName());
        Ref<DataObject> made = data->CreateInstance();
        ASSERT_TRUE(made);
        EXPECT_EQ(made->GetType(), type);
        Ref<Any> copy(made->Clone());
        EXPECT_NE(copy.GetPtr(), made.GetPtr());
        EXPECT_EQ(copy->GetType(), type);
        // The last argument chooses between full equality (false) and partial equality (true). A
        // fresh copy has to pass the stricter one.
        EXPECT_TRUE(AreEqual(made.GetPtr(), copy.GetPtr(), 0, false));
        EXPECT_TRUE(Diff(made.GetPtr(), copy.GetPtr()).empty());
        Ref<Any> array = data->CreateArray();
        // The array of a type has a type of its own, reached through the element type; comparing
        // with it shows that the factory made an array of this element class and not of a base.
        EXPECT_EQ(array->GetType(), type->GetArrayType());
        checked.insert(type->GetName());
    }
    // None of the schema's data types and faults is left out.
    uint32_t count = 0;
    const Bindings::SchemaUnitInfo* units = Bindings::GetSchemaUnits(&count);
    size_t listed = 0;
    for (uint32_t u = 0; u < count; ++u) {
        for (uint32_t i = 0; i < units[u].typeCount; ++i) {
            const auto kind = static_cast<TypeKind>(units[u].types[i].kind);
            if (kind != TypeKind::DataObject && kind != TypeKind::Fault) continue;
            ++listed;
            EXPECT_TRUE(checked.count(units[u].types[i].name)) << units[u].types[i].name;
        }
    }
    // A floor against an empty or cut-off schema list, with which the loop above would pass
    // without checking anything.
    EXPECT_GT(listed, 3000u);
}

// --- keyed arrays ----------------------------------------------------------------------

// Sets the element's key to a value told apart by which, when its kind can be
// set here; false when it cannot (a data object, a value of any type).
bool SetKey(DataProperty* key, DataObject* element, int which) {
    // The choice follows the kind of the key's type. With which = 1 a textual key becomes "k1" and
    // an integer key 1; the expected paths in the sweep below are spelled from these same values,
    // so the two places have to change together.
    switch (key->GetType()->GetKind()) {
        case TypeKind::String:
        case TypeKind::TypeName:
        case TypeKind::MethodName:
        case TypeKind::PropertyPath:
            key->SetString(element, "k" + std::to_string(which));
            return true;
        case TypeKind::Int:
            key->SetInt(element, which);
            return true;
        // The reference is made for the type that the key declares. Its identifier has the same
        // form as a textual key, so a difference is expected to show it in the same way, as
        // ["k1"].
        case TypeKind::ManagedObject: {
            Ref<MoRef> reference = MoRef::Create(AsManagedObjectType(key->GetType()),
                                                 "k" + std::to_string(which));
            key->SetObject(element, reference.GetPtr());
            return true;
        }
        // The element is left untouched for any other kind. The caller then expects a comparison
        // of the whole array and counts the case, so a new kind of key in the schema changes that
        // count rather than passing unnoticed.
        default:
            return false;
    }
}

// Every array of the schema whose elements have a "key" diffs without a
// failure; where the key can be set, two elements with other keys are one
// removal and one addition, and where it cannot the array is compared whole.
TEST_F(GeneratedBindingsTest, EveryKeyedArrayOfTheSchemaDiffsByItsKey) {
    // Counts the properties tried and those whose key could be set. The gap between the two is
    // checked at the end, which makes the number of keys that cannot be set part of the test.
    size_t swept = 0, byKey = 0;
    for (const Type* type : TypeRegistry::Get()->GetTypes()) {
        if (type->GetKind() != TypeKind::DataObject) continue;
        const DataObjectType* owner = AsDataObjectType(type);
        if (!owner->GetRecord().newInstance) continue;
        std::vector<DataProperty*> properties;
        owner->GetProperties(properties);
        for (DataProperty* property : properties) {
            const Type* declared = property->GetDeclaredType();
            if (!property->IsArray() || property->IsLink()) continue;
            // A property that is an array may declare either the array type or the element type
            // itself, so the element type is taken out only in the first case.
            const Type* element =
                declared->GetKind() == TypeKind::Array
                    ? static_cast<const ArrayType*>(declared)->GetElementType()
                    : declared;
            if (element->GetKind() != TypeKind::DataObject) continue;
            const DataObjectType* elementType = AsDataObjectType(element);
            DataProperty* key = elementType->FindProperty("key");
            // Arrays whose elements have no "key" are not compared by key, and an element without
            // a factory cannot be put into a sample.
            if (!key || !elementType->GetRecord().newInstance) continue;
            const std::string name = type->GetName() + "." + property->GetName();
            SCOPED_TRACE(name);
            bool settable = true;
            // Makes an instance of the owner whose array holds a single element with the given
            // key. It also reports through the captured flag whether the key could be set, so the
            // flag may be read only after both samples are made.
            auto holding = [&](int which) {
                Ref<DataObject> object = owner->CreateInstance();
                Ref<DataObject> item = elementType->CreateInstance();
                // SetKey stands on the left so that it runs for the second sample even after the
                // first has turned the flag off; the other way round the && would skip the call.
                settable = SetKey(key, item.GetPtr(), which) && settable;
                // The array comes from the element type's own factory because SetObject refuses an
                // array of another element class.
                Ref<Any> array = elementType->CreateArray();
                dynamic_cast<DataArrayBase*>(array.GetPtr())->Append(item.GetPtr());
                property->SetObject(object.GetPtr(), array.GetPtr());
                return object;
            };
            Ref<DataObject> a = holding(1), b = holding(2);
            PropertyDiffSet diffs;
            EXPECT_NO_THROW(a->DiffProperties(b.GetPtr(), "", diffs));
            const std::string path = "." + property->GetName();
            if (settable) {
                const bool integer = key->GetType()->GetKind() == TypeKind::Int;
                // The difference is read from a to b: the element that only a holds is removed and
                // the one that only b holds is added. For a property named list with textual keys
                // that gives .list["k1"] as removed and .list["k2"] as added; an integer key
                // stands without quotes, as in .list[1].
                EXPECT_EQ(diffs.removed,
                          std::vector<std::string>{path + (integer ? "[1]" : "[\"k1\"]")});
                EXPECT_EQ(diffs.added,
                          std::vector<std::string>{path + (integer ? "[2]" : "[\"k2\"]")});
                // Elements are paired by key, and 1 and 2 do not pair, so there are no two
                // elements whose members could be compared.
                EXPECT_TRUE(diffs.changed.empty());
                ++byKey;
            } else {
                // Neither element got a key, so there is nothing to tell them apart by. The
                // changed list is left unchecked here; the next test looks at it for such a key
                // with values filled in.
                EXPECT_TRUE(diffs.added.empty() && diffs.removed.empty());
            }
            ++swept;
        }
    }
    EXPECT_GT(swept, 300u);
    // Exactly one array of the schema has a key that SetKey cannot set. Another such key, or a
    // kind newly handled in SetKey, alters the count and calls for a decision here.
    EXPECT_EQ(swept - byKey, 1u);  // the one data-object key
}

// A key that is a data object compares its arrays whole, by value.
TEST_F(GeneratedBindingsTest, ArraysKeyedByADataObjectCompareWhole) {
    const DataObjectType* relation =
        AsDataObjectType(TypeRegistry::Get()->GetType("zund.vm.PropertyRelation"));
    const DataObjectType* dynamicProperty =
        AsDataObjectType(TypeRegistry::Get()->GetType("pravl.DynamicProperty"));
    DataProperty* key = relation->FindProperty("key");
    DataProperty* name = dynamicProperty->FindProperty("name");
    // Makes an array of one relation whose key is a dynamic property with the given name. Each
    // call builds new objects throughout, so two arrays made from the same name are equal by value
    // only, not by address.
    auto array = [&](const char* keyName) {
        Ref<DataObject> item = relation->CreateInstance();
        Ref<DataObject> value = dynamicProperty->CreateInstance();
        name->SetString(value.GetPtr(), keyName);
        key->SetObject(item.GetPtr(), value.GetPtr());
        Ref<Any> out = relation->CreateArray();
        dynamic_cast<DataArrayBase*>(out.GetPtr())->Append(item.GetPtr());
        return out;
    };
    Ref<Any> first = array("a"), same = array("a"), other = array("b");
    PropertyDiffSet diffs;
    // The same set goes into both calls, and what DiffValues finds is added to it. The check in
    // between that it is still empty is what lets the second result be read as coming from the
    // second call alone.
    DiffValues(first.GetPtr(), same.GetPtr(), "list", DiffArray, diffs);
    EXPECT_TRUE(diffs.changed.empty() && diffs.added.empty() && diffs.removed.empty());
    DiffValues(first.GetPtr(), other.GetPtr(), "list", DiffArray, diffs);
    // The path is the bare prefix "list" with no key in brackets, the mark of an array that was
    // compared as a whole.
    EXPECT_EQ(diffs.changed, std::vector<std::string>{"list"});
    EXPECT_TRUE(diffs.added.empty() && diffs.removed.empty());
}

// --- defaults, accessors and array getters --------------------------------------------

TEST_F(GeneratedBindingsTest, DefaultsAndTheAccessorRecord) {
    Ref<Core::PropertyCollector::FilterSpec> spec(new Core::PropertyCollector::FilterSpec());
    EXPECT_FALSE(spec->propSet);
    // The fresh value is -1, apart from both 0 and 1, so a member that was not given can be told
    // from one set to false. The loop below confirms that the record reads the first three
    // properties as not set.
    EXPECT_EQ(spec->reportMissingObjectsInResults, -1);
    const DataTypeRecord& record = AsDataObjectType(spec->GetType())->GetRecord();
    for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(record.isSet(record, spec.GetPtr(), i)) << i;
    // Reading an array member makes it, empty: still not set, no address.
    Ref<Any> got;
    record.get(record, spec.GetPtr(), 0, &got);
    ASSERT_TRUE(got);
    // The getter hands out the array held by the field and not a copy, so a caller who appends to
    // it changes the object.
    EXPECT_EQ(got.GetPtr(), spec->propSet.GetPtr());
    EXPECT_FALSE(record.isSet(record, spec.GetPtr(), 0));
    EXPECT_EQ(record.getAddress(record, spec.GetPtr(), 0), nullptr);

    Ref<Brix::PlacementUpdate> update(new Brix::PlacementUpdate());
    EXPECT_EQ(update->requestId, 0);
    EXPECT_TRUE(update->requestStatus.empty());
    EXPECT_FALSE(update->recommendation);
    EXPECT_FALSE(update->notPlacedVms);
    // The first call creates the array and stores it in the field, and later calls return that
    // same one. The plain pointer stays valid because the field holds the reference.
    auto* first = update->GetNotPlacedVms();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetLength(), 0u);
    EXPECT_EQ(update->GetNotPlacedVms(), first);
    EXPECT_EQ(first->GetType(), GetType<Brix::NotPlacedVmInfo>()->GetArrayType());

    // Records of types without own properties carry only is-set and the factories.
    const DataTypeRecord& debug = AsDataObjectType(GetType<Brix::DebugData>())->GetRecord();
    // The get and clear entries may be null, so code that goes through a record has to test them
    // before a call. The is-set function is there even so, and for this record it answers true
    // without looking at the object, which is why null can be passed.
    EXPECT_EQ(debug.get, nullptr);
    EXPECT_EQ(debug.clear, nullptr);
    EXPECT_TRUE(debug.isSet(debug, nullptr, 0));
    EXPECT_NE(debug.newInstance, nullptr);
    EXPECT_NE(debug.newArray, nullptr);
    // Only required plain members: always set, and no clear.
    const DataTypeRecord& entry = AsDataObjectType(GetType<Brix::DictionaryEntry>())->GetRecord();
    // A required member cannot be taken away again, so where no member is optional there is
    // nothing that clearing could do.
    EXPECT_EQ(entry.clear, nullptr);

    // An enum member reads and writes by name.
    Ref<Core::PropertyCollector::ObjectUpdate> change(new Core::PropertyCollector::ObjectUpdate());
    DataProperty* kind = PropertyOf<Core::PropertyCollector::ObjectUpdate>("kind");
    // The member of a new object starts as "modify". Writing by name has to end in the typed enum
    // field, which is read directly afterwards to show that both views share one value.
    EXPECT_EQ(kind->GetEnumName(change.GetPtr()), "modify");
    kind->SetEnumName(change.GetPtr(), "leave");
    EXPECT_EQ(change->kind, Core::PropertyCollector::ObjectUpdate::Kind::leave);
}

// For a single object and for an array, shows that the class of a value is checked before the
// field is replaced. Each case first has a value in place, as only then can a lost value be
// noticed.
TEST_F(GeneratedBindingsTest, SetAccessorRefusesAnotherClassAndKeepsTheField) {
    Ref<Brix::PlacementUpdate> update(new Brix::PlacementUpdate());
    Ref<Brix::SimpleHostRecommendation> kept(new Brix::SimpleHostRecommendation());
    DataProperty* recommendation = PropertyOf<Brix::PlacementUpdate>("recommendation");
    recommendation->SetObject(update.GetPtr(), kept.GetPtr());
    ASSERT_EQ(update->recommendation.GetPtr(), kept.GetPtr());

    Ref<Core::PropertyCollector::FilterSpec> spec(new Core::PropertyCollector::FilterSpec());
    // The getter is called for its side effect as well: it creates the array in the field, and the
    // reference kept here gives the later check an address to compare with.
    Ref<Any> kept2(spec->GetPropSet());
    auto* wrongArray = DataArray<Core::PropertyCollector::ObjectSpec>::CreateEmpty();
    Ref<Any> wrongHeld(wrongArray);

    struct Case {
        const char* label;
        DataProperty* property;
        DataObject* object;
        Any* value;
        std::function<bool()> unchanged;
        const char* message;
    } cases[] = {
        {"a host list for a recommendation", recommendation, update.GetPtr(), new Brix::HostList(),
         [&] { return update->recommendation.GetPtr() == kept.GetPtr(); },
         "Type Mismatch: expected: brix.SimpleHostRecommendation, found: brix.HostList"},
        {"an array of another element type", PropertyOf<Core::PropertyCollector::FilterSpec>("propSet"),
         spec.GetPtr(), wrongArray, [&] { return spec->propSet.GetPtr() == kept2.GetPtr(); },
         "Type Mismatch: expected: pravl.query.PropertyCollector.PropertySpec[], found: "
         "pravl.query.PropertyCollector.ObjectSpec[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The table holds plain pointers, so this reference owns the value during the call and
        // frees it afterwards. A refused value is not taken over by the property, and without an
        // owner it would leak.
        Ref<Any> hold(c.value);
        try {
            c.property->SetObject(c.object, c.value);
            ADD_FAILURE() << "no exception";
        } catch (const Quillet::TypeMismatchException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Runs after the handler, since the point is the state of the object once the exception
        // has passed: the field must still hold the very object that was put there before.
        EXPECT_TRUE(c.unchanged());
    }
}

// --- copies, equality and differences ---------------------------------------------------

TEST_F(GeneratedBindingsTest, PartialEqualityAndDifferencesOfAgentTypes) {
    using Make = std::function<Ref<Any>()>;
    // This and the next lambdas take the variant and return a maker. The maker builds a new object
    // on each call, so the two sides of a case do not share members, and equality cannot come from
    // comparing an object with itself.
    auto clusterInfo = [](bool masterSet) {
        return [masterSet]() -> Ref<Any> {
            Ref<Brix::ClusterInfo> c(new Brix::ClusterInfo());
            c->clusterState = "Master";
            if (masterSet) c->masterId = std::string("host-1");
            return c;
        };
    };
    auto hostList = [](bool emptyArray) {
        return [emptyArray]() -> Ref<Any> {
            Ref<Brix::HostList> h(new Brix::HostList());
            // Called only to create the empty array in the field. The object then differs in
            // memory from one whose field is null, yet the two are expected to be equal and to
            // have no differences.
            if (emptyArray) h->GetHost();
            return h;
        };
    };
    auto metadata = [](int64_t version) {
        return [version]() -> Ref<Any> {
            Ref<Brix::VirtualMachineMetadata> m(new Brix::VirtualMachineMetadata());
            m->faultDomainId = "fd";
            m->version = version;
            return m;
        };
    };
    auto config = [](bool agents, bool flatten) {
        return [agents, flatten]() -> Ref<Any> {
            Ref<Brix::ConfigInfoEx> c(new Brix::ConfigInfoEx());
            if (agents) c->numRequiredAgentVms = 2;
            c->vantleFlattenSharesEnabled = flatten;
            return c;
        };
    };
    auto compat = [](std::vector<unsigned char> mask) {
        return [mask]() -> Ref<Any> {
            Ref<Brix::VmCompatibility> c(new Brix::VmCompatibility());
            c->index = 4;
            c->compatMask = mask;
            return c;
        };
    };
    auto fileIo = [](bool readSet) {
        return [readSet]() -> Ref<Any> {
            Ref<Brix::ClusterFileIODebugData> d(new Brix::ClusterFileIODebugData());
            if (readSet) d->readErrorCode = std::string("EIO");
            return d;
        };
    };
    auto request = [](std::vector<std::string> hosts) {
        return [hosts]() -> Ref<Any> {
            Ref<Brix::PlacementRequest> r(new Brix::PlacementRequest());
            r->requestId = 9;
            // An empty list of hosts leaves the field null instead of storing an empty array,
            // which gives the case of an array against none.
            if (!hosts.empty()) r->visibleHosts = Strings(hosts);
            return r;
        };
    };
    // Partial equality has a direction: what the second object leaves unset is not compared. With
    // masterId set in a and unset in b the pair is partially equal; swapped, b asks for a value
    // that a lacks and it is not. A member set on both sides has to match either way, so versions
    // 1 and 2 fail both tests.
    struct Case {
        const char* label;
        Make a, b;
        bool equal, partialEqual;
        std::vector<std::string> diffs;
    } cases[] = {
        {"masterId set, other unset", clusterInfo(true), clusterInfo(false), false, true,
         {".masterId"}},
        {"masterId unset, other set", clusterInfo(false), clusterInfo(true), false, false,
         {".masterId"}},
        {"host null and host empty", hostList(false), hostList(true), true, true, {}},
        {"only the version differs", metadata(1), metadata(2), false, false, {".version"}},
        {"an optional int and a boolean of the derived part", config(true, true),
         config(false, false), false, false, {".numRequiredAgentVms", ".vantleFlattenSharesEnabled"}},
        {"the same mask bytes", compat({1, 2}), compat({1, 2}), true, true, {}},
        {"an empty mask and a zero byte", compat({}), compat({0}), false, false, {".compatMask"}},
        {"an optional string of a derived debug type", fileIo(true), fileIo(false), false, true,
         {".readErrorCode"}},
        {"string arrays", request({"a", "b"}), request({"a", "c"}), false, false, {".visibleHosts"}},
        {"a string array against none", request({"a"}), request({}), false, true,
         {".visibleHosts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Ref<Any> a = c.a(), b = c.b();
        EXPECT_EQ(AreEqual(a.GetPtr(), b.GetPtr(), 0, false), c.equal);
        EXPECT_EQ(AreEqual(a.GetPtr(), b.GetPtr(), 0, true), c.partialEqual);
        // Differences take no account of the direction: a member set on one side only is reported
        // whichever side it is, so the first two cases both give ".masterId".
        EXPECT_EQ(Diff(a.GetPtr(), b.GetPtr()), c.diffs);
    }
    // Both host lists read as not set through the record.
    for (bool empty : {false, true}) {
        Ref<Any> h = hostList(empty)();
        DataProperty* host = PropertyOf<Brix::HostList>("host");
        EXPECT_FALSE(host->IsSet(static_cast<DataObject*>(h.GetPtr())));
    }
}

// Both ways of copying, Clone and the copy constructor, are put through the same checks on a list
// that holds a host that in turn holds an address array, so a copy that stops at the first level
// is noticed.
TEST_F(GeneratedBindingsTest, CopiesAreDeep) {
    Ref<Brix::HostList> list(new Brix::HostList());
    Ref<Brix::HostInfo> host(new Brix::HostInfo());
    host->hostId = "host-7";
    host->GetIpAddress()->elements.push_back("10.0.0.7");
    list->GetHost()->Append(host.GetPtr());
    list->version = 3;

    Ref<Brix::HostList> cloned(static_cast<Brix::HostList*>(list->Clone()));
    // This copy lives on the stack and is therefore used through a plain pointer only; a counted
    // reference to it would try to delete it when the count fell to zero.
    Brix::HostList copied(*list);
    for (const Brix::HostList* c : {cloned.GetPtr(), &copied}) {
        ASSERT_TRUE(c->host);
        EXPECT_NE(c->host.GetPtr(), list->host.GetPtr());
        ASSERT_EQ(c->host->GetLength(), 1u);
        EXPECT_NE(c->host->Get(0), host.GetPtr());
        EXPECT_EQ(c->host->Get(0)->hostId, "host-7");
        EXPECT_NE(c->host->Get(0)->ipAddress.GetPtr(), host->ipAddress.GetPtr());
        EXPECT_EQ(c->version, 3);
        EXPECT_TRUE(AreEqual(c, list.GetPtr(), 0, false));
    }

    // A reference to a managed object is shared by a copy.
    Ref<Core::PropertyCollector::ObjectContent> content(new Core::PropertyCollector::ObjectContent());
    content->obj = MoRef::Create(ManagedTypeOf(GetType<Brix::QelService>()), "qelService");
    Ref<Any> contentCopy(content->Clone());
    // The copy has the same reference object, by address. Copying goes down into data objects but
    // stops at a managed object, which is named by the reference and not contained in the data.
    EXPECT_EQ(static_cast<Core::PropertyCollector::ObjectContent*>(contentCopy.GetPtr())->obj.GetPtr(),
              content->obj.GetPtr());
}

// --- faults ------------------------------------------------------------------------------

TEST_F(GeneratedBindingsTest, FaultsAreCaughtThroughTheirBases) {
    Ref<Brix::Fault::NotAuthenticated> raised(new Brix::Fault::NotAuthenticated());
    bool caught = false;
    try {
        raised->Raise();
    } catch (const Fault::SecurityError::Exception& e) {
        caught = true;
        // The handler names only the base class, yet the exception leads back to the very fault
        // that was raised, so a caller can still find out the exact fault.
        EXPECT_EQ(e.GetFault(), raised.GetPtr());
        EXPECT_EQ(std::string(e.what()), "Fault cause: brix.fault.NotAuthenticated\n");
    }
    // Without the flag the test would also pass if Raise returned quietly, because then no handler
    // runs at all.
    EXPECT_TRUE(caught);
    Ref<Core::InvalidProperty> invalid(new Core::InvalidProperty());
    invalid->name = "config.files";
    // The exception is handed over on the heap and the caller owns it. It is held through the base
    // class here, so that the throw below has to find the right class by itself.
    std::unique_ptr<MethodFault::Exception> made(invalid->CreateException());
    EXPECT_NE(dynamic_cast<Core::InvalidProperty::Exception*>(made.get()), nullptr);
    caught = false;
    try {
        // Throw is used because a plain throw of *made would copy only the part of the static
        // type, MethodFault::Exception, and the handler for InvalidProperty would not match.
        made->Throw();
    } catch (const Core::InvalidProperty::Exception& e) {
        caught = true;
        EXPECT_EQ(e.GetFault()->name, "config.files");
    }
    EXPECT_TRUE(caught);
    EXPECT_THROW(Ref<Brix::Fault::FailoverAbort>(new Brix::Fault::FailoverAbort())->Throw(),
                 MethodFault::Exception);

    Ref<Brix::Fault::FailoverAbort> abort(new Brix::Fault::FailoverAbort());
    abort->msg = "failed to check the power-off file";
    abort->faultCause = new Fault::SystemError("disk");
    Ref<Brix::Fault::FailoverAbort> copy(static_cast<Brix::Fault::FailoverAbort*>(abort->Clone()));
    EXPECT_NE(copy->faultCause.GetPtr(), abort->faultCause.GetPtr());
    EXPECT_TRUE(abort->IsEqual(copy.GetPtr(), false));
    // Null counts as not equal, while an object that is no fault is a mistake of the caller and
    // throws. The two cases are kept apart on purpose of the check, so a comparison of unknown
    // objects has to test the class first.
    EXPECT_FALSE(abort->IsEqual(nullptr, false));
    Ref<Brix::HostList> notAFault(new Brix::HostList());
    EXPECT_THROW(abort->IsEqual(notAFault.GetPtr(), false), Quillet::TypeMismatchException);
    // The message text takes no part in the differences of a fault: after this change the copy
    // still shows no changed path.
    copy->msg = "other text";
    EXPECT_TRUE(Diff(abort.GetPtr(), copy.GetPtr()).empty());
}

TEST_F(GeneratedBindingsTest, EnumNamesAndValues) {
    using State = Brix::SlaveInfo::SlaveState;
    EXPECT_EQ(Bindings::EnumName(State::Partitioned), "Partitioned");
    EXPECT_EQ(Bindings::EnumValue<State>("QELUnreachable"), State::QELUnreachable);
    // Pins the number behind a name as well as the name itself, since a reordering of the enum's
    // values would leave the lookups by name intact.
    EXPECT_EQ(static_cast<int32_t>(Bindings::EnumValue<Brix::ClusterInfo::ClusterState>("Master")), 3);
    EXPECT_THROW(Bindings::EnumValue<State>("Gone"), Quillet::InvalidArgumentException);
    // The box carries the enum's own type and not that of a plain integer; the name can be found
    // from the boxed value alone only because of that.
    Ref<Any> boxed(Bindings::Detail::BoxEnumAs(Core::PropertyCollector::Change::Op::indirectRemove));
    EXPECT_EQ(boxed->GetType(), GetType<Core::PropertyCollector::Change::Op>());
    EXPECT_EQ(AsEnumType(boxed->GetType())->GetName(boxed.GetPtr()), "indirectRemove");
}

// --- stubs and dispatchers ---------------------------------------------------------------

// Carries a stub's call to the dispatcher of a local object, unless `reply`
// stands in for the server.
class LoopbackAdapter : public StubAdapter, public Quillet::ObjectImpl {
public:
    // Records the call before passing it on, so the counter and the arguments are there even when
    // the dispatcher throws. The arguments are copied as references, which lets a test compare the
    // boxes by address. The reference and the version play no part: the target is whatever server
    // points to.
    void InvokeMethod(MoRef* reference, const Version* version, const ManagedMethod& method,
                      std::vector<Ref<Any>>& arguments, Ref<Any>& result) override {
        ++calls;
        wireName = method.GetWireName();
        sent = arguments;
        if (reply) {
            result = reply();
            return;
        }
        method.Invoke(server, arguments, result);
    }
    std::string GetEndpointText() const override { return "loopback"; }
    std::string GetPath() const override { return "/sdk"; }
    std::string GetServerGuid() const override { return guid; }

    // A plain pointer that holds no reference, so the test has to keep the served object alive for
    // as long as calls may come. It may stay null while reply is set, because then it is not used.
    Quillet::Object* server = nullptr;
    std::string guid;
    std::function<Ref<Any>()> reply;
    std::vector<Ref<Any>> sent;
    std::string wireName;
    int calls = 0;
};

// The agent's service as a test records it.
class FakeService : public Brix::QelService, public Quillet::ObjectImpl {
public:
    // The service has no reference of its own to offer; calls reach it through the adapter's
    // server pointer and not by identifier.
    MoRef* GetMoRef() const override { return nullptr; }
    void NotifyDestroyed() override {}

    void GetDebugManager(Ref<MoRef>& r) override { r = debugManager; }
    void GetAbout(Ref<Zund::AboutInfo>&) override {}
    Quillet::System::DateTime GetServerTime() override { return serverTime; }
    // Null until a test sets it, which is how the test of results gets an absent array from the
    // served side.
    void GetSlave(Ref<DataArray<Brix::SlaveInfo>>& r) override { r = slaves; }
    std::string GetClusterState() override { return "Slave"; }
    void GetProtectedVm(Ref<Array<std::string>>&) override {}
    void GetVmUnprotectRequest(Ref<Array<std::string>>&) override {}
    void GetLockedDatastore(Ref<DataArray<Brix::LockedDatastoreInfo>>&) override {}
    void GetEvent(Ref<DataArray<Zund::Event::Event>>&) override {}
    void GetVmPlacementRequest(Ref<Brix::PlacementRequest>&) override {}
    void GetProfileManager(Ref<MoRef>&) override {}
    void GetProfiler(Ref<MoRef>& r) override { r = profiler; }
    // Only the user and the port go into the record, as in "login root 902". The second string is
    // left unnamed and is not recorded.
    void QelServiceLogin(const std::string& user, const std::string&, int32_t port) override {
        Called("login " + user + " " + std::to_string(port));
    }
    void QelServiceLogout() override { Called("logout"); }
    // The identifier is written in quotes when it is set, so an empty string reads '' and an
    // absent one reads unset. Without the quotes the two would be hard to tell apart in the
    // expected texts.
    void SetHostList(Brix::HostList* list, const Quillet::Optional<std::string>& hostId) override {
        Called(std::string("setHostList ") + (list ? "list" : "null") + " " +
               (hostId.IsSet() ? "'" + *hostId + "'" : "unset"));
    }
    // Null and an empty array both count as 0 here; the difference between them is checked on the
    // arguments kept by the adapter instead.
    void UpdateSuspendToMemoryVMsHAAttributes(Array<std::string>* paths, const std::string& hostId,
                                              int64_t timeout, bool clear) override {
        Called("update " + std::to_string(paths ? paths->GetLength() : 0) + " " + hostId + " " +
               std::to_string(timeout) + " " + (clear ? "true" : "false"));
    }
    void RetrieveHostList(Ref<Brix::HostList>& r) override { r = hostList; }
    void SetVmMetadata(Brix::VirtualMachineMetadata*) override { Called("setVmMetadata"); }
    void SetPlacementUpdate(Brix::PlacementUpdate*) override {}
    void SetHeartBeat() override {}
    void SetFallbackToSPE(const std::string&) override {}
    void SetClusterConfig(Brix::ConfigInfoEx*) override {}
    void RetrieveClusterInfo(Ref<Brix::ClusterInfo>&) override {}
    void SetKvStore(Brix::KvStore* store, bool isUpdate) override {
        Called(std::string("setKvStore ") + (store ? store->faultDomainId : "null") + " " +
               (isUpdate ? "true" : "false"));
    }
    void DumpDebugInfo(const Quillet::Optional<std::string>& file) override {
        Called(std::string("dump ") + (file.IsSet() ? *file : "unset"));
    }
    void MarkFT(const std::string&) override {}
    void MarkFTDone(const std::string&) override {}
    void SetDatastoreDisabled(const std::string&) override {}
    void UnsetDatastoreDisabled(const std::string&) override {}
    void MarkSTravin(const std::string&) override {}
    void MarkSTravinDone(const std::string&) override {}
    void QelServiceShutdown() override {}

    void Called(const std::string& call) { calls.push_back(call); }

    // Grows with each recorded call. The tests clear it before a case and then expect one entry,
    // or none where the call must be refused before it gets here.
    std::vector<std::string> calls;
    Ref<MoRef> debugManager, profiler;
    Ref<DataArray<Brix::SlaveInfo>> slaves;
    Ref<Brix::HostList> hostList;
    Quillet::System::DateTime serverTime;
};

class LogManager : public Brix::LogsvcManager, public Quillet::ObjectImpl {
public:
    MoRef* GetMoRef() const override { return nullptr; }
    void NotifyDestroyed() override {}
    void SetLogLevel(const std::string& name, const std::string& level, bool prefix) override {
        last = name + "=" + level + (prefix ? " prefix" : "");
    }
    void GetLoggers(const std::string&, Ref<DataArray<Brix::LogsvcManager::LogInfo>>&) override {}
    std::string last;
};

class CopyManager : public Brelt::BreltManager, public Quillet::ObjectImpl {
public:
    MoRef* GetMoRef() const override { return nullptr; }
    void NotifyDestroyed() override {}
    void BreltCopy_Task(DataArray<Brelt::CopySpec>* spec, Ref<MoRef>& task) override {
        copied = spec ? spec->GetLength() : 0;
        // The reference is given the manager's own type, and the caller looks at nothing but the
        // identifier.
        task = MoRef::Create(ManagedTypeOf(Ostik::GetType<Brelt::BreltManager>()), "task-17");
    }
    uint32_t copied = 0;
};

class AlarmTester : public Kvx::AlarmTester::AlarmTestManager, public Quillet::ObjectImpl {
public:
    // Overrides none of the interface's own members and can still be instantiated, so they have
    // bodies in the base. That is enough here, since the calls in the test are refused before they
    // would need one.
    MoRef* GetMoRef() const override { return nullptr; }
    void NotifyDestroyed() override {}
};

template <class Interface>
Ref<Quillet::Object> StubFor(LoopbackAdapter* adapter, const char* id) {
    // Makes the stub through the factory of the registered type, as a client would. The result is
    // a plain object that callers cast to the interface; they have to keep this reference for as
    // long as they use the cast pointer, which holds none.
    return ManagedTypeOf(GetType<Interface>())->CreateStub(id, adapter);
}

class TestContext final : public RequestContext, public Quillet::ObjectImpl {
public:
    // Gives itself and ignores the other context. Storing this in a counted reference requires the
    // object to have been made on the heap.
    void Merge(RequestContext*, Ref<RequestContext>& out) override { out = this; }
};

// A stub made by identifier names the object at the adapter's server and
// carries the context it was given.
TEST_F(GeneratedBindingsTest, StubsByIdentifierOnTheAdaptersServer) {
    const ManagedObjectType* type = ManagedTypeOf(GetType<Brix::QelService>());
    Ref<LoopbackAdapter> adapter(new LoopbackAdapter());
    Ref<TestContext> context(new TestContext());
    for (const char* guid : {"", "guid-1"}) {
        for (RequestContext* given : {static_cast<RequestContext*>(nullptr),
                                      static_cast<RequestContext*>(context.GetPtr())}) {
            SCOPED_TRACE(std::string(guid) + (given ? " with a context" : ""));
            // Set before the stub is made, because the reference of a stub made by identifier is
            // expected to carry the GUID that the adapter gives at that time.
            adapter->guid = guid;
            // The call without a context goes through the shorter overload, so both overloads are
            // used and not just the longer one with null.
            Ref<Quillet::Object> made =
                given ? type->CreateStub("qelService", adapter.GetPtr(), given)
                      : type->CreateStub("qelService", adapter.GetPtr());
            auto* stub = dynamic_cast<StubImpl*>(made.GetPtr());
            ASSERT_NE(stub, nullptr);
            EXPECT_NE(dynamic_cast<Brix::QelService*>(made.GetPtr()), nullptr);
            // Compares addresses: creating a reference from the same type, identifier and GUID has
            // to give the object that the stub already holds, and not an equal second one.
            EXPECT_EQ(stub->GetMoRef(),
                      MoRef::CreateWithServerGuid(type, "qelService", guid).GetPtr());
            EXPECT_EQ(stub->GetMoRef()->GetServerGuid(), guid);
            EXPECT_EQ(stub->GetStubAdapter(), adapter.GetPtr());
            EXPECT_EQ(stub->GetRequestContext(), given);
        }
    }
    // A type without stubs refuses.
    const ManagedObjectType* root = ManagedTypeOf(GetType<ManagedObject>());
    EXPECT_THROW(root->CreateStub("x", adapter.GetPtr()), Quillet::NotSupportedException);
}

// Joins a stub and a recording service through the loop-back adapter, so that a call on the stub
// runs the boxing, the dispatcher and the unboxing in one process. Tests change the service's
// fields to shape results and the adapter's fields to look at or replace the traffic.
class StubDispatchTest : public GeneratedBindingsTest {
protected:
    void SetUp() override {
        adapter = new LoopbackAdapter();
        adapter->server = service.GetPtr();
        stubObject = StubFor<Brix::QelService>(adapter.GetPtr(), "qelService");
        // A view into stubObject without a reference of its own, valid as long as that member
        // holds the stub.
        stub = dynamic_cast<Brix::QelService*>(stubObject.GetPtr());
        ASSERT_NE(stub, nullptr);
    }

    // Runs member `index` of the service type on an object as the SOAP server would.
    static void Dispatch(Quillet::Object* object, uint32_t index, std::vector<Ref<Any>> args,
                         Ref<Any>& result) {
        // The index counts the members of the record, methods first and then properties. The
        // service has 20 methods, 0 to 19, so the property debugManager, the first, is 20 and
        // profiler, at property index 11, is 31. A method added to the schema shifts the numbers
        // used in the tests.
        const ManagedTypeRecord& record = ManagedTypeOf(GetType<Brix::QelService>())->GetRecord();
        record.members[index]->Invoke(object, args, result);
    }

    // Declared before the adapter and therefore destroyed after it, which matters because the
    // adapter points to the service without holding a reference.
    Ref<FakeService> service{new FakeService()};
    Ref<LoopbackAdapter> adapter;
    Ref<Quillet::Object> stubObject;
    Brix::QelService* stub = nullptr;
};

// Each case is seen from two sides: the boxed arguments as the stub sent them, and the text that
// the service wrote after the dispatcher had unboxed them. An error in only one of the two
// conversions shows in one of these.
TEST_F(StubDispatchTest, ArgumentsTravelBoxedAndReachTheImplementation) {
    Ref<Brix::HostList> list(new Brix::HostList());
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* wire;
        std::string reached;
        std::function<void(const std::vector<Ref<Any>>&)> sent;
    } cases[] = {
        {"required string and int", [&] { stub->QelServiceLogin("root", "secret", 902); },
         "QelServiceLogin", "login root 902",
         [](const std::vector<Ref<Any>>& a) {
             // ASSERT leaves only this lambda and not the test, but that is enough to prevent a
             // read past the end of a list that is too short.
             ASSERT_EQ(a.size(), 3u);
             EXPECT_EQ(dynamic_cast<Primitive<int32_t>*>(a[2].GetPtr())->value, 902);
         }},
        {"an absent optional argument", [&] { stub->SetHostList(list.GetPtr(), {}); },
         "SetHostList", "setHostList list unset",
         [&](const std::vector<Ref<Any>>& a) {
             ASSERT_EQ(a.size(), 2u);
             EXPECT_EQ(a[0].GetPtr(), list.GetPtr());
             // An absent optional argument still takes up its place as null, so the positions of
             // the arguments do not depend on which of them were given.
             EXPECT_FALSE(a[1]);
         }},
        {"an empty but set optional argument",
         [&] { stub->SetHostList(nullptr, std::string()); }, "SetHostList",
         "setHostList null ''",
         [](const std::vector<Ref<Any>>& a) {
             ASSERT_EQ(a.size(), 2u);
             ASSERT_TRUE(a[1]);
             EXPECT_EQ(dynamic_cast<Primitive<std::string>*>(a[1].GetPtr())->value, "");
         }},
        {"shared boolean boxes and a long",
         [&] { stub->UpdateSuspendToMemoryVMsHAAttributes(nullptr, "host-2", 30, true); },
         "UpdateSuspendToMemoryVMsHAAttributes", "update 0 host-2 30 true",
         [](const std::vector<Ref<Any>>& a) {
             ASSERT_EQ(a.size(), 4u);
             EXPECT_FALSE(a[0]);
             // Compared by address: a true flag uses the one shared box and does not allocate a
             // new one. The same holds for false in the next case.
             EXPECT_EQ(a[3].GetPtr(), GetBoxedBool(true));
             EXPECT_EQ(dynamic_cast<Primitive<int64_t>*>(a[2].GetPtr())->value, 30);
         }},
        {"a false flag is the shared false", [&] { stub->SetKvStore(nullptr, false); },
         "SetKvStore", "setKvStore null false",
         [](const std::vector<Ref<Any>>& a) { EXPECT_EQ(a[1].GetPtr(), GetBoxedBool(false)); }},
        {"no file name", [&] { stub->DumpDebugInfo({}); }, "DumpDebugInfo", "dump unset",
         [](const std::vector<Ref<Any>>& a) {
             ASSERT_EQ(a.size(), 1u);
             EXPECT_FALSE(a[0]);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The service outlives the single case and its record grows, so it is emptied before the
        // call for the check of exactly one entry.
        service->calls.clear();
        c.call();
        EXPECT_EQ(adapter->wireName, c.wire);
        ASSERT_EQ(service->calls.size(), 1u);
        EXPECT_EQ(service->calls[0], c.reached);
        c.sent(adapter->sent);
    }
}

TEST_F(StubDispatchTest, ResultsComeBackConverted) {
    // An absent array reply becomes an empty array of the declared class.
    Ref<DataArray<Brix::SlaveInfo>> slaves;
    stub->GetSlave(slaves);
    ASSERT_TRUE(slaves);
    EXPECT_EQ(slaves->GetLength(), 0u);
    EXPECT_EQ(slaves->GetType(), GetType<Brix::SlaveInfo>()->GetArrayType());

    service->hostList = new Brix::HostList();
    service->hostList->version = 12;
    Ref<Brix::HostList> list;
    stub->RetrieveHostList(list);
    // The object arrives by address, since this path hands over references and does not serialize.
    // Tests through real text are a different matter.
    EXPECT_EQ(list.GetPtr(), service->hostList.GetPtr());

    service->serverTime = Quillet::System::DateTime(1700000000000000, false);
    EXPECT_EQ(stub->GetServerTime(), service->serverTime);
    EXPECT_EQ(stub->GetClusterState(), "Slave");
    Ref<MoRef> debugManager;
    stub->GetDebugManager(debugManager);
    EXPECT_FALSE(debugManager);  // none given: none comes back
    service->profiler = MoRef::Create(ManagedTypeOf(GetType<Brix::ProfileManager>()), "prof");
    Ref<MoRef> profiler;
    stub->GetProfiler(profiler);
    // A property that gives a managed object travels as its reference, and the stub returns that
    // reference unchanged.
    EXPECT_EQ(profiler.GetPtr(), service->profiler.GetPtr());

    // A reply of another class is refused and the out reference keeps its value.
    adapter->reply = [] { return Ref<Any>(new Brix::ClusterInfo()); };
    // Two references to one object: the stub may replace out, while kept remembers what was there
    // before the refused reply.
    Ref<Brix::HostList> kept(new Brix::HostList());
    Ref<Brix::HostList> out = kept;
    try {
        stub->RetrieveHostList(out);
        ADD_FAILURE() << "no exception";
    } catch (const Quillet::TypeMismatchException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Type Mismatch: expected: brix.HostList, found: brix.ClusterInfo");
    }
    EXPECT_EQ(out.GetPtr(), kept.GetPtr());
    // From the first assignment of reply on, the service is no longer reached. Here a boxed string
    // answers a getter that returns a time, so the check of scalar results is covered besides that
    // of objects.
    adapter->reply = [] { return Ref<Any>(Box<std::string>("x")); };
    EXPECT_THROW(stub->GetServerTime(), Quillet::TypeMismatchException);
}

TEST_F(StubDispatchTest, OtherServicesOverTheLoopback) {
    // Booleans of the log manager, an absent array result.
    Ref<LogManager> logs(new LogManager());
    // Points the shared adapter at another object. The fixture's own stub uses the same adapter,
    // so it must not be called after this line: its members would be dispatched to an object of
    // another interface.
    adapter->server = logs.GetPtr();
    Ref<Quillet::Object> logStub = StubFor<Brix::LogsvcManager>(adapter.GetPtr(), "logs");
    auto* logsvc = dynamic_cast<Brix::LogsvcManager*>(logStub.GetPtr());
    ASSERT_NE(logsvc, nullptr);
    logsvc->SetLogLevel("QEL", "verbose", true);
    EXPECT_EQ(logs->last, "QEL=verbose prefix");
    EXPECT_EQ(adapter->sent[2].GetPtr(), GetBoxedBool(true));
    Ref<DataArray<Brix::LogsvcManager::LogInfo>> loggers;
    logsvc->GetLoggers("", loggers);
    ASSERT_TRUE(loggers);
    // The log manager leaves the out reference untouched, and the stub turns the absent result
    // into an empty array, as it does for the service.
    EXPECT_EQ(loggers->GetLength(), 0u);

    // A task method gives the task's reference.
    Ref<CopyManager> copier(new CopyManager());
    adapter->server = copier.GetPtr();
    Ref<Quillet::Object> copyStub = StubFor<Brelt::BreltManager>(adapter.GetPtr(), "brelt");
    auto* brelt = dynamic_cast<Brelt::BreltManager*>(copyStub.GetPtr());
    ASSERT_NE(brelt, nullptr);
    Ref<DataArray<Brelt::CopySpec>> specs(DataArray<Brelt::CopySpec>::CreateEmpty());
    specs->Append(new Brelt::CopySpec());
    Ref<MoRef> task;
    brelt->BreltCopy_Task(specs.GetPtr(), task);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->GetId(), "task-17");
    // Counted on the served side, which shows that the array arrived with its element and not only
    // that a task came back.
    EXPECT_EQ(copier->copied, 1u);

    // Members of a disabled version are refused on both sides.
    Ref<AlarmTester> tester(new AlarmTester());
    adapter->server = tester.GetPtr();
    Ref<Quillet::Object> alarmStub = StubFor<Kvx::AlarmTester::AlarmTestManager>(adapter.GetPtr(), "a");
    auto* alarms = dynamic_cast<Kvx::AlarmTester::AlarmTestManager*>(alarmStub.GetPtr());
    ASSERT_NE(alarms, nullptr);
    // The counter is compared before and after the call, because the exception alone would not
    // tell whether the stub refused or the call went out first.
    const int before = adapter->calls;
    EXPECT_THROW(alarms->AlarmTestManagerInjectMetricTrigger(nullptr), Fault::NotSupported::Exception);
    EXPECT_EQ(adapter->calls, before);
    const ManagedTypeRecord& record =
        ManagedTypeOf(GetType<Kvx::AlarmTester::AlarmTestManager>())->GetRecord();
    // One empty place for the argument. The dispatcher is called directly here, past the stub,
    // whose own refusal would otherwise keep the call from getting this far.
    std::vector<Ref<Any>> args(1);
    Ref<Any> result;
    EXPECT_THROW(record.members[1]->Invoke(tester.GetPtr(), args, result),
                 Fault::NotSupported::Exception);
}

TEST_F(StubDispatchTest, DispatcherByMemberIndex) {
    service->profiler = MoRef::Create(ManagedTypeOf(GetType<Brix::ProfileManager>()), "prof");
    // Starts with a value in place so that each call is seen to replace or clear it: the profiler
    // replaces the box, and the empty debugManager then clears the profiler.
    Ref<Any> result(Box<int32_t>(1));
    Dispatch(service.GetPtr(), 31, {}, result);
    EXPECT_EQ(result.GetPtr(), service->profiler.GetPtr());
    Dispatch(service.GetPtr(), 20, {}, result);
    EXPECT_FALSE(result);  // debugManager: none
    Ref<Brix::KvStore> store(new Brix::KvStore());
    store->faultDomainId = "fd-1";
    Dispatch(service.GetPtr(), 11, {store, GetBoxedBool(true)}, result);
    EXPECT_FALSE(result);
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls.back(), "setKvStore fd-1 true");
    Dispatch(service.GetPtr(), 24, {}, result);
    EXPECT_EQ(dynamic_cast<Primitive<std::string>*>(result.GetPtr())->value, "Slave");

    struct Refusal {
        const char* label;
        std::function<void()> call;
        const char* message;  // empty: only the class is checked
    };
    Ref<LogManager> notTheService(new LogManager());
    std::vector<Refusal> refusals = {
        {"a target of another interface",
         [&] { Dispatch(notTheService.GetPtr(), 1, {}, result); },
         "Type Mismatch: expected: brix.QelService, found: brix.LogsvcManager"},
        {"an argument of another class",
         [&] { Dispatch(service.GetPtr(), 5, {new Brix::HostList()}, result); },
         "Type Mismatch: expected: brix.VirtualMachineMetadata, found: brix.HostList"},
        {"a boxed value of another class",
         [&] { Dispatch(service.GetPtr(), 11, {store, Box<std::string>("yes")}, result); }, ""},
    };
    // The checks after the handler hold for each refusal: the implementation was not called, and
    // the old result is gone even though the call threw, so a caller cannot take it for an answer.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.label);
        service->calls.clear();
        result = Box<int32_t>(1);
        try {
            r.call();
            ADD_FAILURE() << "no exception";
        } catch (const Quillet::TypeMismatchException& e) {
            if (*r.message) {
                EXPECT_EQ(std::string(e.what()), r.message);
            }
        }
        EXPECT_TRUE(service->calls.empty());
        EXPECT_FALSE(result);
    }
    // Missing required scalars and a short argument list are the caller's faults.
    EXPECT_THROW(Dispatch(service.GetPtr(), 0, {Box<std::string>("u"), nullptr, nullptr}, result),
                 Fault::InvalidArgument::Exception);
    // Two arguments are expected and one is given. A value of the wrong class ends in
    // TypeMismatchException, but an absent required one ends in the InvalidArgument fault, so a
    // handler for one does not catch the other.
    EXPECT_THROW(Dispatch(service.GetPtr(), 11, {store}, result), Fault::InvalidArgument::Exception);
    // The list was last emptied in the loop above, so it covers both short calls as well.
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(GeneratedBindingsTest, PropertyNameLookup) {
    // The lookup takes a name with its length and answers the place among the properties, or -1.
    // The length counts: "spec" with 3 is read as "spe" and is not found. The places are those of
    // properties only, so profiler is 11 here although it is member 31 for the dispatcher.
    const ManagedTypeRecord& collector =
        ManagedTypeOf(GetType<Core::PropertyCollector>())->GetRecord();
    const ManagedTypeRecord& filter =
        ManagedTypeOf(GetType<Core::PropertyCollector::Filter>())->GetRecord();
    const ManagedTypeRecord& service = ManagedTypeOf(GetType<Brix::QelService>())->GetRecord();
    struct Case {
        const ManagedTypeRecord& record;
        const char* name;
        size_t length;
        int32_t index;
    } cases[] = {
        {collector, "filter", 6, 0},
        {filter, "spec", 4, 0},
        {filter, "partialUpdates", 14, 1},
        {filter, "spec", 3, -1},
        {filter, "spek", 4, -1},
        {service, "debugManager", 12, 0},
        {service, "profiler", 8, 11},
        {service, "login", 5, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.record.propertyIndex(c.name, c.length), c.index) << c.name;
    }
    // The lookup function itself may be null, as for this type, so a caller has to test it before
    // use.
    EXPECT_EQ(AsManagedObjectType(GetType<Brix::DebugManager>())->GetRecord().propertyIndex, nullptr);
    // A derived type's lookup answers inherited names at their place.
    const ManagedObjectType* snapshot = AsManagedObjectType(TypeRegistry::Get()->FindType("zund.vm.Snapshot"));
    ASSERT_NE(snapshot, nullptr);
    ManagedProperty* value = snapshot->FindProperty("value");
    ASSERT_NE(value, nullptr);
    // An inherited property keeps the type that declared it as its owner, although it was found
    // through the derived type; config, declared by the snapshot itself, has the snapshot.
    EXPECT_EQ(value->GetOwnerType()->GetName(), "zund.ExtensibleManagedObject");
    EXPECT_EQ(snapshot->FindProperty("config")->GetOwnerType(), snapshot);
}

// A feature version whose feature is switched off is disabled at start-up, and
// the members it declares are refused before anything is sent. The type system
// starts once per process, so the case runs in a child of its own.
TEST(FeatureSwitchDeathTest, MembersOfASwitchedOffFeatureAreRefused) {
    // In this style the child starts the program anew and runs only this test, so it begins with a
    // type system that has not started. The test also stays out of the fixture above, whose set-up
    // would register the modules before the hook is in place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetFeatureSwitchHook([](const std::string& feature) {
                // Switches off a single feature and leaves the others on, so the checks can show a
                // refused and an accepted member side by side. The hook has to be set before the
                // registration, which decides what is disabled.
                return feature != "RelationshipManager";
            });
            Bindings::RegisterAllSchemaModules();
            int failures = 0;
            auto check = [&](bool ok, const char* what) {
                // Results of gtest checks made in the child would not reach the parent process.
                // Failures are counted and printed instead, and the exit code at the end carries
                // the outcome across.
                if (!ok) {
                    std::fprintf(stderr, "failed: %s\n", what);
                    ++failures;
                }
            };
            check(VersionMap::Get()->FindVersion("kvx.version.RelationshipManager")->IsDisabled(),
                  "the switched-off feature version is disabled");
            check(!VersionMap::Get()->FindVersion("zund.version.FileLockInfo_GSS34")->IsDisabled(),
                  "a switched-on feature version stays enabled");
            Ref<LoopbackAdapter> adapter(new LoopbackAdapter());
            adapter->reply = [] { return Ref<Any>(); };
            Ref<Quillet::Object> relations = StubFor<Kvx::RelationshipManager>(adapter.GetPtr(), "r");
            try {
                // The array is only a place for the result. If the call returns at all, the next
                // check records a failure; the expected way out is the NotSupported handler.
                Ref<DataArray<Kvx::RelationshipManager::RelationEntry>> entries;
                dynamic_cast<Kvx::RelationshipManager*>(relations.GetPtr())->GetEntries(entries);
                check(false, "a member of the disabled feature is refused");
            } catch (const Fault::NotSupported::Exception&) {
            }
            check(adapter->calls == 0, "nothing is sent for a refused member");
            Ref<Quillet::Object> files = StubFor<Zund::FileManager>(adapter.GetPtr(), "f");
            Ref<Zund::FileManager::FileLockInfoResult> info;
            dynamic_cast<Zund::FileManager*>(files.GetPtr())->QueryFileLockInfo("/vol/a", nullptr, info);
            check(adapter->calls == 1, "a member of an enabled feature is sent");
            std::_Exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
