// Start-up outcomes that need a process of their own: each case registers its
// modules and initialises the type system in a child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/test/TestModules.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"

using namespace Ostik;

namespace {

constexpr const char* kP0 = "pravl.version.version0";
const PropertyRecord kNone[] = {{}};
const MethodRecord kNoMethods[] = {{}};
const char* const kOnPravl[] = {"pravl"};

// Initialises in the child; an exception leaves with its message and code 3.
[[noreturn]] void InitAndExit() {
    try {
        InitTypeSystem();
    } catch (const Quillet::Exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        std::_Exit(3);
    }
    std::_Exit(0);
}

// A module "m" with one release version and the given types.
struct OneVersionModule {
    VersionRecord version;
    VersionParentPair parent{"m.version.version1", kP0};
    Version* publicVersions[1] = {};
    Version* internalVersions[1] = {};
    int32_t index = -1;
    ModuleDescriptor descriptor;
    TypeUnit unit;

    OneVersionModule(const char* name, const char* versionName, const char* wireNamespace,
                     uint8_t flags, const TypeListEntry* types, uint32_t typeCount,
                     const char* const* dependencies = kOnPravl, uint32_t dependencyCount = 1)
        : version{versionName, wireNamespace, "1.0", "", "urn:m", VersionRelease, flags},
          parent{versionName, kP0},
          descriptor{name, &index, dependencies, &version, &parent, publicVersions,
                     internalVersions, dependencyCount, 1, 1, 0, 0, 0, -1},
          unit{&descriptor, types, typeCount} {}
};

TEST(TypeSystemStartupDeathTest, WithoutFeatureHookNoFeatureVersionIsDisabled) {
    EXPECT_EXIT(
        {
            OstikTest::RegisterTestUnits();
            InitTypeSystem();
            bool ok = !IsFeatureSwitchEnabled() &&
                      !VersionMap::Get()->FindVersion("ostiktest.version.gamma")->IsDisabled() &&
                      !VersionMap::Get()->FindVersion("ostiktest.version.delta")->IsDisabled() &&
                      !NamespaceTable::Get()->GetRecord(OstikTest::g_testIndex).codec;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TypeSystemStartupDeathTest, SharedWireIdStopsStartUp) {
    EXPECT_DEATH(
        {
            static OneVersionModule a("ma", "ma.version.version1", "same", 0, nullptr, 0);
            static OneVersionModule b("mb", "mb.version.version1", "same", 0, nullptr, 0);
            OstikTest::LogToStandardError();
            OstikTest::RegisterPravlUnit();
            RegisterTypeUnit(a.unit);
            RegisterTypeUnit(b.unit);
            InitAndExit();
        },
        "Versions 'ma.version.version1' \\(public\\) and 'mb.version.version1' \\(public\\) "
        "share the same wire id: 'same/1.0'(.|\n)*Invalid PRAVL version definitions");
}

TEST(TypeSystemStartupDeathTest, SecondNamespaceDefaultIsRefused) {
    EXPECT_EXIT(
        {
            static OneVersionModule a("ma", "ma.version.version1", "shared", VersionFlagNamespaceDefault,
                                      nullptr, 0);
            static OneVersionModule b("mb", "mb.version.version2", "shared", VersionFlagNamespaceDefault,
                                      nullptr, 0);
            OstikTest::RegisterPravlUnit();
            RegisterTypeUnit(a.unit);
            RegisterTypeUnit(b.unit);
            InitAndExit();
        },
        ::testing::ExitedWithCode(3), "exception: Already Exists");
}

const PropertyRecord kWritable[] = {
    {&kStringTypeDescriptor, 0, "name", nullptr, "m.version.version1", 0}, {}};
const ManagedTypeRecord kWritableRecord = {
    {TypeKind::ManagedObject, "m.Writable", "Writable", "m.version.version1"},
    &kManagedObjectRecord.descriptor, kWritable, kNoMethods, nullptr, nullptr, nullptr, nullptr,
    nullptr};
const TypeListEntry kWritableTypes[] = {ManagedTypeEntry(kWritableRecord)};

TEST(TypeSystemStartupDeathTest, ManagedPropertiesMustBeReadOnly) {
    EXPECT_EXIT(
        {
            static OneVersionModule m("m", "m.version.version1", "m", 0, kWritableTypes, 1);
            OstikTest::RegisterPravlUnit();
            RegisterTypeUnit(m.unit);
            InitAndExit();
        },
        ::testing::ExitedWithCode(3), "exception: Managed properties must be read-only");
}

const TypeDescriptor kMissingBase = {TypeKind::DataObject, "m.Missing", "Missing",
                                     "m.version.version1"};
const DataTypeRecord kOrphanRecord = {
    {TypeKind::DataObject, "m.Orphan", "Orphan", "m.version.version1"},
    &kMissingBase, kNone, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, 0, nullptr};
const TypeListEntry kOrphanTypes[] = {DataTypeEntry(kOrphanRecord)};

TEST(TypeSystemStartupDeathTest, UnregisteredBaseStopsStartUp) {
    EXPECT_EXIT(
        {
            static OneVersionModule m("m", "m.version.version1", "m", 0, kOrphanTypes, 1);
            OstikTest::RegisterPravlUnit();
            RegisterTypeUnit(m.unit);
            InitAndExit();
        },
        ::testing::ExitedWithCode(3), "exception: m.Missing");
}

const MethodRecord kTwoRuns[] = {
    {"run", "Run", nullptr, nullptr, {}, kNone, nullptr, 0, "m.version.version1"},
    {"runAgain", "Run", nullptr, nullptr, {}, kNone, nullptr, 0, "m.version.version1"},
    {}};
const ManagedTypeRecord kTwoRunsRecord = {
    {TypeKind::ManagedObject, "m.Runner", "Runner", "m.version.version1"},
    &kManagedObjectRecord.descriptor, kNone, kTwoRuns, nullptr, nullptr, nullptr, nullptr,
    nullptr};
const TypeListEntry kTwoRunsTypes[] = {ManagedTypeEntry(kTwoRunsRecord)};

TEST(TypeSystemStartupDeathTest, MethodWireNameTwiceInOneVersion) {
    EXPECT_EXIT(
        {
            static OneVersionModule m("m", "m.version.version1", "m", 0, kTwoRunsTypes, 1);
            OstikTest::RegisterPravlUnit();
            RegisterTypeUnit(m.unit);
            InitAndExit();
        },
        ::testing::ExitedWithCode(3), "exception: Already Exists");
}

const char* const kOnNowhere[] = {"pravl", "nowhere"};

TEST(TypeSystemStartupDeathTest, UnregisteredDependencyStopsStartUp) {
    EXPECT_DEATH(
        {
            static OneVersionModule m("m", "m.version.version1", "m", 0, nullptr, 0, kOnNowhere, 2);
            OstikTest::RegisterPravlUnit();
            RegisterTypeUnit(m.unit);
            InitAndExit();
        },
        "Module 'm' depends on module 'nowhere', which is not registered");
}

TEST(TypeSystemStartupDeathTest, DependencyCycleStopsStartUp) {
    EXPECT_DEATH(
        {
            static const char* const onB[] = {"mb"};
            static const char* const onA[] = {"ma"};
            static OneVersionModule a("ma", "ma.version.version1", "a", 0, nullptr, 0, onB, 1);
            static OneVersionModule b("mb", "mb.version.version1", "b", 0, nullptr, 0, onA, 1);
            OstikTest::RegisterPravlUnit();
            RegisterTypeUnit(a.unit);
            RegisterTypeUnit(b.unit);
            InitAndExit();
        },
        "Module dependency cycle through 'ma'");
}

}  // namespace

int main(int argc, char** argv) {
    // Death tests re-run the binary, so each child starts with no type system.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
