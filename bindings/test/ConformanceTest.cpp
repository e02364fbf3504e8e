// Every unit with a conformance file, checked as a whole: its registered
// types line by line against its schema file, a SOAP round trip of a full
// sample of each of its data types, their copies, differences and
// reflection, and every member of each managed type through the generated
// dispatcher and stub.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/test/SchemaLines.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;

class ConformanceTest : public SchemaFixture,
                        public ::testing::WithParamInterface<std::string> {};

TEST_P(ConformanceTest, RegistryHoldsWhatTheSchemaFileSays) {
    const std::vector<const Type*> types = TypesOfUnit(GetParam());
    ASSERT_FALSE(types.empty()) << "no generated unit " << GetParam();
    SchemaLineSet registry;
    for (const Type* type : types) DescribeType(*type, registry);
    // The roots that the core unit's file lists are made by the type system
    // itself, not by the unit's type list.
    if (GetParam() == "pravl") {
        for (const char* name :
             {"pravl.DataObject", "pravl.MethodFault", "pravl.RuntimeFault", "pravl.ManagedObject"}) {
            const Type* root = TypeRegistry::Get()->FindType(name);
            ASSERT_NE(root, nullptr) << name;
            DescribeType(*root, registry);
        }
    }
    ExpectSameLines(SchemaFileLines({GetParam()}), registry);
}

TEST_P(ConformanceTest, EveryDataTypeTravelsThroughSoapUnchanged) {
    size_t data = 0;
    for (const Type* type : TypesOfUnit(GetParam())) {
        if (type->GetKind() != TypeKind::DataObject && type->GetKind() != TypeKind::Fault)
            continue;
        ExpectSoapRoundTrip(AsDataObjectType(type));
        ++data;
    }
    std::printf("%s: %zu data types written and read back\n", GetParam().c_str(), data);
}

TEST_P(ConformanceTest, EveryDataTypeCopiesComparesAndReflects) {
    for (const Type* type : TypesOfUnit(GetParam())) {
        if (type->GetKind() == TypeKind::DataObject || type->GetKind() == TypeKind::Fault)
            ExpectValueOperations(AsDataObjectType(type));
    }
}

// The sweeps of every managed type of a unit, added up.
DispatchSweep SweepUnit(const std::string& unit) {
    DispatchSweep total;
    for (const Type* type : TypesOfUnit(unit)) {
        if (type->GetKind() != TypeKind::ManagedObject) continue;
        const DispatchSweep one = SweepDispatcher(AsManagedObjectType(type));
        total.members += one.members;
        total.refused += one.refused;
        total.faults += one.faults;
        total.mismatches += one.mismatches;
        total.withoutStub += one.withoutStub;
    }
    return total;
}

TEST_P(ConformanceTest, EveryMemberOfEveryManagedTypeDispatches) {
    const DispatchSweep total = SweepUnit(GetParam());
    std::printf(
        "%s: %d member calls dispatched, %d refused, %d declared faults thrown, "
        "%d mismatched arguments refused, "
        "%d types without stubs\n",
        GetParam().c_str(), total.members, total.refused, total.faults, total.mismatches,
        total.withoutStub);
}

std::string UnitTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Units, ConformanceTest, ::testing::ValuesIn(ConformanceUnits()),
                         UnitTestName);

// Every unit whose stub classes are listed: each managed type's stub made,
// asked and released, and each of its members dispatched.
class StubConformanceTest : public SchemaFixture,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(StubConformanceTest, EveryStubIsMadeByItsFactoryAndReleasesWhatItHeld) {
    int stubs = 0;
    for (const Type* type : TypesOfUnit(GetParam())) {
        if (type->GetKind() != TypeKind::ManagedObject) continue;
        ExpectStubLifecycle(AsManagedObjectType(type));
        ++stubs;
    }
    EXPECT_GT(stubs, 0) << "no managed type in " << GetParam();
}

TEST_P(StubConformanceTest, EveryMemberOfEveryStubDispatches) {
    const DispatchSweep total = SweepUnit(GetParam());
    EXPECT_EQ(total.withoutStub, 0);
    std::printf("%s: %d stub members dispatched, %d of the disabled version refused\n",
                GetParam().c_str(), total.members, total.refused);
}

INSTANTIATE_TEST_SUITE_P(Units, StubConformanceTest,
                         ::testing::ValuesIn(StubConformanceUnits()), UnitTestName);

}  // namespace
