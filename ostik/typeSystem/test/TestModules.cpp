/*
 * Builds three small schema modules out of constant tables and hands them to the type registry, so
 * that tests have versions, data types, an enum, faults and managed types to work on. Type records
 * point at property and method tables, type lists gather the records, and units tie a list to a
 * module descriptor. Each type record also carries the address of a type pointer that starts out
 * null; the GetType() overrides and specialisations near the end return whatever is stored there,
 * so they give null until it is filled. RegisterTestModules() runs the whole sequence: units,
 * feature hook, post-init hook, initialisation.
 */
#include "ostik/typeSystem/test/TestModules.h"

#include <cstddef>

#include "quillet/system/ConsoleWriter.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"

#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace OstikTest {

using namespace Ostik;

namespace {

constexpr const char* kP0 = "pravl.version.version0";
constexpr const char* kP1 = "pravl.version.version1";
constexpr const char* kP2 = "pravl.version.version2";
constexpr const char* kD1 = "ostikdep.version.version1";
constexpr const char* kT1 = "ostiktest.version.version1";
constexpr const char* kT2 = "ostiktest.version.version2";
constexpr const char* kAlpha = "ostiktest.version.alpha";

// Property tables carry no length; an empty record ends them. A type or method without entries
// points at this table, which holds just the end mark.
const PropertyRecord kNoProperties[] = {{}};
// A parent type is named by a descriptor alone. Base, Numbered, Tagged and Holder point here,
// while the types derived from Sample point at the descriptor inside Sample's record.
const TypeDescriptor kDynamicDataDescriptor = {TypeKind::DataObject, "pravl.DynamicData",
                                               "DynamicData", "pravl.version.version0"};
const MethodRecord kNoMethods[] = {{}};

// --- pravl ----------------------------------------------------------------

const VersionRecord kPravlVersions[] = {
    {kP2, "", "", "", "ostiktest", VersionRelease, 0},
    {kP1, "", "", "", "ostiktest", VersionRelease, 0},
    {kP0, "", "", "", "ostiktest", VersionRelease, 0},
};
// Each pair is child first, then parent: version1 extends version0, and version2 extends version1.
const VersionParentPair kPravlParents[] = {{kP1, kP0}, {kP2, kP1}};
// One slot per entry of kPravlVersions. In all three modules these arrays must grow together with
// the version table.
Version* g_pravlPublic[3];
Version* g_pravlInternal[3];

// The framework's own core types and faults, under this module's descriptor.
const TypeUnit kPravlUnit = {&kPravlModule, kCoreTypeList, kCoreTypeCount};
const TypeUnit kPravlFaultUnit = {&kPravlModule, Fault::kFaultTypeList, Fault::kFaultTypeCount};

// --- ostikdep -------------------------------------------------------------

const Type* g_baseType = nullptr;
// No C++ class returns this pointer: Service exists in the tables alone, and its record holds the
// address.
const Type* g_serviceType = nullptr;

// The offset leads from an object to its member, so the descriptor and the C++ member have to
// agree: a string descriptor over a std::string.
const PropertyRecord kBaseProperties[] = {
    {&kStringTypeDescriptor, 0, "key", nullptr, kD1, offsetof(Base, key)}, {}};

// The result record has a null type descriptor, so this task names no result type, unlike
// createItem below, whose result names Sample.
const MethodRecord kServiceMethods[] = {
    {"run", "Run_Task", nullptr, nullptr, {nullptr, 0, "result", nullptr, kP0, 0}, kNoProperties,
     nullptr, MethodTask, kD1},
    {}};
const ManagedTypeRecord kServiceRecord = {
    {TypeKind::ManagedObject, "ostikdep.Service", "Service", kD1},
    &kManagedObjectRecord.descriptor, kNoProperties, kServiceMethods, nullptr, nullptr, nullptr,
    nullptr, &g_serviceType};

const VersionRecord kDepVersions[] = {{kD1, "ostikdep", "1.0", "", "urn:ostikdep", VersionRelease, 0}};
const VersionParentPair kDepParents[] = {{kD1, kP0}};
// kDepModule states a dependency count of 1, so the second name lies beyond the counted range. A
// reader that ran past the count would meet a module that nothing here defines.
const char* const kDepDependencies[] = {"pravl", "not-read"};
Version* g_depPublic[1];
Version* g_depInternal[1];

// The Base record is only referred to here; its definition follows after the anonymous namespace,
// since the header gives it external linkage.
const TypeListEntry kDepTypes[] = {DataTypeEntry(kBaseRecord), ManagedTypeEntry(kServiceRecord)};
const TypeUnit kDepUnit = {&kDepModule, kDepTypes, 2};

// --- ostiktest ------------------------------------------------------------

const Type* g_sampleType = nullptr;
const Type* g_derivedType = nullptr;
const Type* g_leadingType = nullptr;
const Type* g_colorType = nullptr;
const Type* g_oopsType = nullptr;
const Type* g_folderType = nullptr;
const Type* g_subFolderType = nullptr;
const Type* g_newSampleType = nullptr;
const Type* g_unregisteredType = nullptr;

// The null pointer ends the list; there is no separate count.
const char* const kColorNames[] = {"red", "green", "blue", nullptr};
const EnumTypeRecord kColorRecord = {{TypeKind::Enum, "ostiktest.Color", "Color", kT1},
                                     kColorNames, &g_colorType};

// Equal in kind, name and version to the descriptor inside kFolderRecord, yet a separate object. A
// property that uses it can be matched to Folder by name, not by comparing descriptor addresses.
const TypeDescriptor kFolderRef = {TypeKind::ManagedObject, "ostiktest.Folder", "Folder", kT1};

// offsetof on a class with virtual functions is only conditionally supported in C++, which is why
// the warning is switched off at the top of the file.
#define SAMPLE(field) offsetof(Sample, field)
// The flags go together with the C++ storage: count is an int32_t while the optional optCount is a
// Quillet::Optional, optFlag is a signed char that starts at -1, and link and links name Sample as
// their type but hold strings. optName belongs to version2 and the rest to version1. Order matters
// too, as the difference tests expect optCount to be reported before child.
const PropertyRecord kSampleProperties[] = {
    {&kBooleanTypeDescriptor, 0, "flag", nullptr, kT1, SAMPLE(flag)},
    {&kBooleanTypeDescriptor, PropertyOptional, "optFlag", nullptr, kT1, SAMPLE(optFlag)},
    {&kByteTypeDescriptor, 0, "small", nullptr, kT1, SAMPLE(small)},
    {&kShortTypeDescriptor, 0, "shortNum", nullptr, kT1, SAMPLE(shortNum)},
    {&kIntTypeDescriptor, 0, "count", nullptr, kT1, SAMPLE(count)},
    {&kIntTypeDescriptor, PropertyOptional, "optCount", nullptr, kT1, SAMPLE(optCount)},
    {&kLongTypeDescriptor, 0, "big", nullptr, kT1, SAMPLE(big)},
    {&kFloatTypeDescriptor, 0, "ratio", nullptr, kT1, SAMPLE(ratio)},
    {&kDoubleTypeDescriptor, 0, "precise", nullptr, kT1, SAMPLE(precise)},
    {&kStringTypeDescriptor, PropertySecret, "name", "System.Read", kT1, SAMPLE(name)},
    {&kStringTypeDescriptor, PropertyOptional, "optName", nullptr, kT2, SAMPLE(optName)},
    {&kSampleRecord.descriptor, PropertyLink, "link", nullptr, kT1, SAMPLE(link)},
    {&kUriTypeDescriptor, 0, "uri", nullptr, kT1, SAMPLE(uri)},
    {&kBinaryTypeDescriptor, 0, "bin", nullptr, kT1, SAMPLE(bin)},
    {&kTypeNameTypeDescriptor, 0, "tname", nullptr, kT1, SAMPLE(tname)},
    {&kPropertyPathTypeDescriptor, 0, "path", nullptr, kT1, SAMPLE(path)},
    {&kColorRecord.descriptor, 0, "color", nullptr, kT1, SAMPLE(color)},
    {&kColorRecord.descriptor, PropertyOptional, "optColor", nullptr, kT1, SAMPLE(optColor)},
    {&kAnyTypeDescriptor, 0, "anything", nullptr, kT1, SAMPLE(anything)},
    {&kSampleRecord.descriptor, PropertyOptional, "child", nullptr, kT1, SAMPLE(child)},
    {&kStringTypeDescriptor, PropertyArray | PropertyOptional, "names", nullptr, kT1, SAMPLE(names)},
    {&kSampleRecord.descriptor, PropertyArray, "children", nullptr, kT1, SAMPLE(children)},
    {&kColorRecord.descriptor, PropertyArray | PropertyOptional, "colors", nullptr, kT1,
     SAMPLE(colors)},
    {&kFolderRef, PropertyOptional, "folder", nullptr, kT1, SAMPLE(folder)},
    {&kSampleRecord.descriptor, PropertyArray | PropertyLink | PropertyOptional, "links", nullptr,
     kT1, SAMPLE(links)},
    {&kDateTimeTypeDescriptor, 0, "when", nullptr, kT1, SAMPLE(when)},
    {&kDateTimeTypeDescriptor, PropertyOptional, "optWhen", nullptr, kT1, SAMPLE(optWhen)},
    {}};
#undef SAMPLE

// The entry for name carries the offset of ownName, so a Derived object holds two strings, the
// inherited name and this one, and the entry here reaches the second.
const PropertyRecord kDerivedProperties[] = {
    {&kStringTypeDescriptor, 0, "name", nullptr, kT1, offsetof(Derived, ownName)},
    {&kIntTypeDescriptor, 0, "extra", nullptr, kT1, offsetof(Derived, extra)},
    {}};
const DataTypeRecord kDerivedRecord = {
    {TypeKind::DataObject, "ostiktest.Derived", "Derived", kT1},
    &kSampleRecord.descriptor, kDerivedProperties, OSTIK_TABLE_ACCESSORS(Derived), 0,
    &g_derivedType};

const PropertyRecord kLeadingProperties[] = {
    {&kBooleanTypeDescriptor, 0, "flag", nullptr, kT1, offsetof(Leading, flagAgain)},
    {&kIntTypeDescriptor, 0, "tail", nullptr, kT1, offsetof(Leading, tail)},
    {}};
// Passes 1 where the other data records in this file pass 0. The property it declares again, flag,
// is the first entry of Sample's table, whereas Derived declares again one from the middle.
const DataTypeRecord kLeadingRecord = {
    {TypeKind::DataObject, "ostiktest.Leading", "Leading", kT1},
    &kSampleRecord.descriptor, kLeadingProperties, OSTIK_TABLE_ACCESSORS(Leading), 1,
    &g_leadingType};

// Adds no data. The class is needed so that objects made by NewDataObject<Oops> report g_oopsType
// instead of the type of RuntimeFault.
class Oops : public RuntimeFault {
public:
    const Type* GetType() const override { return g_oopsType; }
};
// With no properties there are no members to reach, so the six slots before the factories are null
// and only the object and array factories are given.
const DataTypeRecord kOopsRecord = {
    {TypeKind::Fault, "ostiktest.Oops", "Oops", kT1},
    &kRuntimeFaultRecord.descriptor, kNoProperties, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, &NewDataObject<Oops>, &NewDataArray<Oops>, 0, &g_oopsType};

// Differs from Sample in its type alone. It dates from version2 and is the single entry of
// kTestTypesB.
class NewSample : public Sample {
public:
    const Type* GetType() const override { return g_newSampleType; }
};
const DataTypeRecord kNewSampleRecord = {
    {TypeKind::DataObject, "ostiktest.NewSample", "NewSample", kT2},
    &kSampleRecord.descriptor, kNoProperties, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, &NewDataObject<NewSample>, &NewDataArray<NewSample>, 0, &g_newSampleType};

const TypeDescriptor* const kCreateFaults[] = {&kOopsRecord.descriptor, nullptr};
// createItem names the privilege Folder.Create; this entry pairs SubFolder with Folder.CreateSub.
// An empty record ends the list.
const PrivilegeOverride kCreateOverrides[] = {{"ostiktest.SubFolder", "Folder.CreateSub"}, {}};
// limit dates from version2 while createItem itself dates from version1, so a method can have a
// parameter newer than itself. The offsets are 0 because parameters are not members of a C++
// object here.
const PropertyRecord kCreateParameters[] = {
    {&kStringTypeDescriptor, 0, "itemName", nullptr, kT1, 0},
    {&kIntTypeDescriptor, PropertyOptional, "limit", nullptr, kT2, 0},
    {}};
const MethodRecord kFolderMethods[] = {
    {"createItem", "CreateItem_Task", "Folder.Create", kCreateOverrides,
     {&kSampleRecord.descriptor, 0, "result", nullptr, kT1, 0}, kCreateParameters, kCreateFaults,
     MethodTask, kT1},
    {"listItems", "ListItems", nullptr, nullptr,
     {&kStringTypeDescriptor, PropertyArray, "result", nullptr, kP0, 0}, kNoProperties, nullptr,
     MethodInternal, kT2},
    {}};
const PropertyRecord kFolderProperties[] = {
    {&kStringTypeDescriptor, PropertyReadOnly, "name", "System.View", kT1, 0},
    {&kBooleanTypeDescriptor, PropertyReadOnly, "enabled", nullptr, kT1, 0},
    {}};

// The results must follow the order of kFolderProperties: "name" gives 0, "enabled" gives 1, and
// an unknown name gives -1. The length is passed along, so the text need not end with a null
// character.
int32_t FolderPropertyIndex(const char* name, size_t length) {
    const std::string n(name, length);
    return n == "name" ? 0 : n == "enabled" ? 1 : -1;
}

// Dispatches by member index into a recording object.
void FolderDispatch(Quillet::Object*, uint32_t member, std::vector<Quillet::Ref<Any>>&,
                    Quillet::Ref<Any>& result) {
    // The object and the arguments are ignored. The answer is the member index itself, so a call
    // for member 2 yields a boxed int 2 and a test can see which index was dispatched.
    result = Box(static_cast<int>(member));
}

const MethodRecord kSubFolderMethods[] = {
    {"purge", "Purge", nullptr, nullptr, {}, kNoProperties, nullptr, 0, kT1}, {}};
// name is declared again without the System.View privilege that Folder's entry has, and size
// arrives in version2.
const PropertyRecord kSubFolderProperties[] = {
    {&kStringTypeDescriptor, PropertyReadOnly, "name", nullptr, kT1, 0},
    {&kLongTypeDescriptor, PropertyReadOnly, "size", nullptr, kT2, 0},
    {}};
// Three slots match the members SubFolder declares itself: one method (purge) and two properties.
ManagedMethod* g_subFolderMembers[3];
// Shares FolderDispatch with Folder but passes null where Folder gives its property-index
// function.
const ManagedTypeRecord kSubFolderRecord = {
    {TypeKind::ManagedObject, "ostiktest.SubFolder", "SubFolder", kT1},
    &kFolderRecord.descriptor, kSubFolderProperties, kSubFolderMethods, nullptr,
    &FolderDispatch, nullptr, g_subFolderMembers, &g_subFolderType};

// Versions, newest first: disabled, unstable, features, releases.
const VersionRecord kTestVersions[] = {
    {"ostiktest.version.disabled", "ostiktest", "", "", "urn:ostiktest", VersionDisabled, 0x8},
    {"ostiktest.version.unstable", "ostiktest", "uAAAA0001", "", "urn:ostiktest",
     VersionUnstable, 0x8},
    {"ostiktest.version.delta", "ostiktest", "f00000004", "", "urn:ostiktest", VersionFeature, 0x8},
    {"ostiktest.version.gamma", "ostiktest", "f00000003", "", "urn:ostiktest", VersionFeature, 0x8},
    {"ostiktest.version.beta", "ostiktest", "f00000002", "", "urn:ostiktest", VersionFeature, 0x8},
    {kAlpha, "ostiktest", "f00000001", "", "urn:ostiktest", VersionFeature, 0x8},
    {kT2, "ostiktest", "2.0", "", "urn:ostiktest", VersionRelease, 0xC},
    {kT1, "ostiktest", "1.0", "", "urn:ostiktest", VersionRelease, 0x8},
};
// A graph rather than a chain. From version2 one branch runs through alpha to beta and another
// through gamma to delta; unstable joins version2, alpha and beta but not the gamma branch, and
// disabled extends unstable. version1 has parents in two other modules.
const VersionParentPair kTestParents[] = {
    {kT1, kP2},
    {kT1, kD1},
    {kT2, kT1},
    {kAlpha, kT2},
    {"ostiktest.version.beta", kAlpha},
    {"ostiktest.version.gamma", kT2},
    {"ostiktest.version.delta", "ostiktest.version.gamma"},
    {"ostiktest.version.unstable", kT2},
    {"ostiktest.version.unstable", kAlpha},
    {"ostiktest.version.unstable", "ostiktest.version.beta"},
    {"ostiktest.version.disabled", "ostiktest.version.unstable"},
};
const char* const kTestDependencies[] = {"pravl", "ostikdep"};
Version* g_testPublic[8];
Version* g_testInternal[8];

// The first unit: data types (bases first), the enum, the managed types.
const TypeListEntry kTestTypesA[] = {
    DataTypeEntry(kSampleRecord),
    DataTypeEntry(kDerivedRecord),
    DataTypeEntry(kLeadingRecord),
    DataTypeEntry(kOopsRecord),
    EnumTypeEntry(kColorRecord, kSharedEnumOps),
    ManagedTypeEntry(kFolderRecord),
    ManagedTypeEntry(kSubFolderRecord),
};
// Sample's parent, Base, sits in kDepUnit, which RegisterTestUnits() adds last, so a parent cannot
// be assumed present when this unit arrives. The 7 has to match the length of the list.
const TypeUnit kTestUnitA = {&kTestModule, kTestTypesA, 7};

// The second unit registers under a descriptor of the same name that must
// never be used: its version table is empty.
int32_t g_decoyIndex = -1;
// Has an index variable of its own, so anything stored through the decoy leaves g_testIndex alone.
const ModuleDescriptor kDecoyModule = {"ostiktest", &g_decoyIndex, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0, 0, 0, -1, -1, -1, -1};
const TypeListEntry kTestTypesB[] = {DataTypeEntry(kNewSampleRecord)};
const TypeUnit kTestUnitB = {&kDecoyModule, kTestTypesB, 1};

// The third unit, with the types of the values tests.
const Type* g_numberedType = nullptr;
const Type* g_taggedType = nullptr;
const Type* g_holderType = nullptr;

const PropertyRecord kNumberedProperties[] = {
    {&kIntTypeDescriptor, 0, "key", nullptr, kT1, offsetof(Numbered, key)},
    {&kStringTypeDescriptor, 0, "label", nullptr, kT1, offsetof(Numbered, label)},
    {}};
const DataTypeRecord kNumberedRecord = {
    {TypeKind::DataObject, "ostiktest.Numbered", "Numbered", kT1},
    &kDynamicDataDescriptor, kNumberedProperties, OSTIK_TABLE_ACCESSORS(Numbered), 0,
    &g_numberedType};

// Unlike Numbered's key this one may be unset, which lets the value tests cover arrays whose
// elements cannot all be identified by key.
const PropertyRecord kTaggedProperties[] = {
    {&kStringTypeDescriptor, PropertyOptional, "key", nullptr, kT1, offsetof(Tagged, key)},
    {&kIntTypeDescriptor, 0, "weight", nullptr, kT1, offsetof(Tagged, weight)},
    {}};
const DataTypeRecord kTaggedRecord = {
    {TypeKind::DataObject, "ostiktest.Tagged", "Tagged", kT1},
    &kDynamicDataDescriptor, kTaggedProperties, OSTIK_TABLE_ACCESSORS(Tagged), 0, &g_taggedType};

// Holder's table refers to Holder's own record through inner, so the record must be declared
// before the table and defined after it.
extern const DataTypeRecord kHolderRecord;
// nics holds the linkable objects themselves, while primary and backups hold only strings that
// link to them; all three name Sample as their type, and the flags tell them apart.
const PropertyRecord kHolderProperties[] = {
    {&kNumberedRecord.descriptor, PropertyArray | PropertyOptional, "numbered", nullptr, kT1,
     offsetof(Holder, numbered)},
    {&kTaggedRecord.descriptor, PropertyArray | PropertyOptional | PropertyLinkable, "tagged",
     nullptr, kT1, offsetof(Holder, tagged)},
    {&kSampleRecord.descriptor, PropertyArray | PropertyOptional | PropertyLinkable, "nics",
     nullptr, kT1, offsetof(Holder, nics)},
    {&kSampleRecord.descriptor, PropertyLink, "primary", nullptr, kT1, offsetof(Holder, primary)},
    {&kSampleRecord.descriptor, PropertyArray | PropertyOptional | PropertyLink, "backups", nullptr,
     kT1, offsetof(Holder, backups)},
    {&kFolderRef, PropertyArray | PropertyOptional, "folders", nullptr, kT1,
     offsetof(Holder, folders)},
    {&kHolderRecord.descriptor, PropertyOptional, "inner", nullptr, kT1, offsetof(Holder, inner)},
    {}};
const DataTypeRecord kHolderRecord = {
    {TypeKind::DataObject, "ostiktest.Holder", "Holder", kT1},
    &kDynamicDataDescriptor, kHolderProperties, OSTIK_TABLE_ACCESSORS(Holder), 0, &g_holderType};

const TypeListEntry kTestTypesC[] = {DataTypeEntry(kNumberedRecord), DataTypeEntry(kTaggedRecord),
                                     DataTypeEntry(kHolderRecord)};
// Uses the same descriptor as kTestUnitA, so one module receives its types from two units.
const TypeUnit kTestUnitC = {&kTestModule, kTestTypesC, 3};

// The flag is overwritten on each run, so it describes the latest one. The null checks come first
// because a hook that ran too early would find no registry or no Sample type, and should then
// record false instead of crashing.
void CountingHook() {
    ++g_hookRuns;
    g_hookSawFinalTypes = TypeRegistry::Get() && TypeRegistry::Get()->IsFinalized() &&
                          g_sampleType &&
                          static_cast<const DataObjectType*>(g_sampleType)->IsFinalized();
}

}  // namespace

int g_hookRuns = 0;
bool g_hookSawFinalTypes = false;
// -1 cannot be a real index. Each module descriptor below holds the address of its variable.
int32_t g_pravlIndex = -1, g_depIndex = -1, g_testIndex = -1;
// Four slots: Folder declares two methods and two properties.
ManagedMethod* g_folderMembers[4];

// The first three numbers count dependencies, versions and parent pairs. Those tables have no end
// mark, so a count that is too large would read past the array.
const ModuleDescriptor kPravlModule = {
    "pravl", &g_pravlIndex, nullptr, kPravlVersions, kPravlParents, g_pravlPublic,
    g_pravlInternal, 0, 3, 2, 0, 0, 2, -1};
const ModuleDescriptor kDepModule = {
    "ostikdep", &g_depIndex, kDepDependencies, kDepVersions, kDepParents, g_depPublic,
    g_depInternal, 1, 1, 1, 0, 0, 0, -1};
// Two dependencies, eight versions and eleven parent pairs; adding a row to a table means changing
// its count here and, for a version, the size of both slot arrays.
const ModuleDescriptor kTestModule = {
    "ostiktest", &g_testIndex, kTestDependencies, kTestVersions, kTestParents, g_testPublic,
    g_testInternal, 2, 8, 11, 1, 1, 2, -1};

const DataTypeRecord kBaseRecord = {
    {TypeKind::DataObject, "ostikdep.Base", "Base", kD1},
    &kDynamicDataDescriptor, kBaseProperties, OSTIK_TABLE_ACCESSORS(Base), 0, &g_baseType};

// The parent belongs to ostikdep, so inheritance crosses a module border here.
const DataTypeRecord kSampleRecord = {
    {TypeKind::DataObject, "ostiktest.Sample", "Sample", kT1},
    &kBaseRecord.descriptor, kSampleProperties, OSTIK_TABLE_ACCESSORS(Sample), 0, &g_sampleType};

// Appears in none of the type lists above, so RegisterTestUnits() does not register it. There is
// no C++ class of this name either; the factories make plain Base objects.
const DataTypeRecord kUnregisteredRecord = {
    {TypeKind::DataObject, "ostiktest.Unregistered", "Unregistered", kT1},
    &kBaseRecord.descriptor, kNoProperties, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    &NewDataObject<Base>, &NewDataArray<Base>, 0, &g_unregisteredType};

const ManagedTypeRecord kFolderRecord = {
    {TypeKind::ManagedObject, "ostiktest.Folder", "Folder", kT1},
    &kManagedObjectRecord.descriptor, kFolderProperties, kFolderMethods, &FolderPropertyIndex,
    &FolderDispatch, nullptr, g_folderMembers, &g_folderType};

// The pointer is read at each call, so an object created before registration still reports its
// type afterwards.
const Type* Base::GetType() const { return g_baseType; }
const Type* Sample::GetType() const { return g_sampleType; }
const Type* Derived::GetType() const { return g_derivedType; }
const Type* Leading::GetType() const { return g_leadingType; }
const Type* Numbered::GetType() const { return g_numberedType; }
const Type* Tagged::GetType() const { return g_taggedType; }
const Type* Holder::GetType() const { return g_holderType; }

}  // namespace OstikTest

namespace Ostik {
// Gives the type without needing an object. The header declares these specialisations because they
// must be visible before first use; otherwise the compiler would instantiate the general template.
template <> const Type* GetType<OstikTest::Sample>() { return OstikTest::g_sampleType; }
template <> const Type* GetType<OstikTest::Numbered>() { return OstikTest::g_numberedType; }
template <> const Type* GetType<OstikTest::Tagged>() { return OstikTest::g_taggedType; }
template <> const Type* GetType<OstikTest::Holder>() { return OstikTest::g_holderType; }
}  // namespace Ostik

namespace OstikTest {

void LogToStandardError() {
    Quillet::Ref<Quillet::Service::LogWriter> writer;
    // The finished writer comes back through the first argument.
    Quillet::Service::CreateLogWriter(writer, new Quillet::System::ErrorWriterPosix(),
                                      Quillet::Service::Level::Trivia);
    Quillet::Service::GetDefaultLogger()->GetOutput()->AddWriter("stderr", writer.GetPtr());
}

// Names are compared exactly, case included; any other name, such as "gamma", is off.
bool TestFeatureHook(const std::string& feature) {
    return feature == "PRAVL_FSS" || feature == "alpha" || feature == "beta";
}

// The order does not follow the dependencies: ostiktest comes before pravl, and ostikdep, on which
// it depends, comes last. Sorting is therefore left to initialisation.
void RegisterTestUnits() {
    RegisterTypeUnit(kTestUnitA);
    RegisterTypeUnit(kPravlUnit);
    RegisterTypeUnit(kPravlFaultUnit);
    RegisterTypeUnit(Infra::kInfraUnit);
    RegisterTypeUnit(kTestUnitB);
    RegisterTypeUnit(kTestUnitC);
    RegisterTypeUnit(kDepUnit);
}

void RegisterPravlUnit() {
    RegisterTypeUnit(kPravlUnit);
    RegisterTypeUnit(kPravlFaultUnit);
}

void RegisterTestModules() {
    static bool done = false;
    if (done) return;
    // Set before the work starts, so a nested call returns at once. The flag is a plain bool, so
    // first calls must not come from several threads together.
    done = true;
    RegisterTestUnits();
    // Both hooks have to be in place before InitTypeSystem(), or initialisation would run without
    // them.
    SetFeatureSwitchHook(&TestFeatureHook);
    AddPostInitHook(&CountingHook);
    InitTypeSystem();
}

}  // namespace OstikTest
