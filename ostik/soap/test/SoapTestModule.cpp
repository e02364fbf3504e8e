/*
 * Describes three small schema modules as static tables and hands them to the type system. A
 * property entry ties a name to a value type, flags, the version that introduced it and, for data
 * types, the offset of a C++ member. Records point to one another through descriptors, and each
 * type record also carries the address of a g_ pointer through which the finished Type comes back.
 * GetType() and the accessors at the end return those pointers, so they give null until
 * RegisterModules has run. Versions are looked up by name in the version map instead, which also
 * needs the registration first.
 */
#include "ostik/soap/test/SoapTestModule.h"

#include <cstddef>

#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace SoapTest {

using namespace Ostik;

namespace {

// The version names are shared by the version records, the parent pairs and the table entries, so
// that an entry and its version cannot drift apart. The two pravl versions are only referred to;
// the other four are declared by the modules below.
constexpr const char* kP0 = "pravl.version.version0";
constexpr const char* kP2 = "pravl.version.version2";
constexpr const char* kDep = "soapdep.version.v1";
constexpr const char* kV1 = "soaptest.version.v1";
constexpr const char* kV2 = "soaptest.version.v2";
constexpr const char* kSingle = "soapsingle.version.v1";

// Property and method tables carry no count and end with an empty record. A type or method without
// entries still needs a table, which then holds just that end mark.
const PropertyRecord kNoProperties[] = {{}};
const MethodRecord kNoMethods[] = {{}};
// Names the framework's base type for the data types below. It stands in no type list here, so
// this file does not register it; the type has to come from the modules registered first.
const TypeDescriptor kDynamicDataDescriptor = {TypeKind::DataObject, "pravl.DynamicData",
                                               "DynamicData", kP0};

// Filled through the addresses in the type records, null before that. Nothing else in this file
// writes them.
const Type* g_leafs = nullptr;
const Type* g_item = nullptr;
const Type* g_subItem = nullptr;
const Type* g_newItem = nullptr;
const Type* g_holder = nullptr;
const Type* g_remote = nullptr;
const Type* g_broken = nullptr;
const Type* g_color = nullptr;
const Type* g_folder = nullptr;
const Type* g_task = nullptr;

// --- soapdep ----------------------------------------------------------------

const PropertyRecord kRemoteProperties[] = {
    {&kStringTypeDescriptor, 0, "label", nullptr, kDep, offsetof(Remote, label)}, {}};
// The descriptor comes first, then the base type, the properties, the accessors and the address
// that receives the Type. Other tables refer to this type through the address of its descriptor,
// as Holder's remote property does across the module border.
const DataTypeRecord kRemoteRecord = {
    {TypeKind::DataObject, "soapdep.Remote", "Remote", kDep},
    &kDynamicDataDescriptor,
    kRemoteProperties,
    OSTIK_TABLE_ACCESSORS(Remote),
    0,
    &g_remote};

const VersionRecord kDepVersions[] = {
    {kDep, "soapdep", "1.0", "", "soapdep", VersionRelease, VersionFlagNamespaceDefault}};
// A pair names a version and then one it builds on: soapdep 1.0 builds on the framework's
// version0.
const VersionParentPair kDepParents[] = {{kDep, kP0}};
const char* const kDepDependencies[] = {"pravl"};
int32_t g_depIndex = -1;
// One slot per version in each of these two arrays; they grow with kDepVersions.
Version* g_depPublic[1];
Version* g_depInternal[1];
// The arrays are passed as bare pointers, so the counts after them are kept by hand: one
// dependency, one version and one parent pair.
const ModuleDescriptor kDepModule = {"soapdep",
                                     &g_depIndex,
                                     kDepDependencies,
                                     kDepVersions,
                                     kDepParents,
                                     g_depPublic,
                                     g_depInternal,
                                     1,
                                     1,
                                     1,
                                     0,
                                     0,
                                     0,
                                     -1};
const TypeListEntry kDepTypes[] = {DataTypeEntry(kRemoteRecord)};
const TypeUnit kDepUnit = {&kDepModule, kDepTypes, 1};

// --- soaptest ---------------------------------------------------------------

const char* const kColorNames[] = {"red", "green", "blue", nullptr};
// The list of names ends with nullptr instead of carrying a count.
const EnumTypeRecord kColorRecord = {
    {TypeKind::Enum, "soaptest.Color", "Color", kV1}, kColorNames, &g_color};

// Declared ahead because the tables refer to each other: Leafs links to Item before Item's record
// is defined, and Holder has a child of its own type. The extern is needed, since a const object
// cannot be declared without an initialiser otherwise.
extern const DataTypeRecord kItemRecord;
extern const DataTypeRecord kHolderRecord;
// Stands apart from kFolderRecord because Holder's table needs it earlier. The record takes its
// descriptor from here, so name and version are stated once.
const TypeDescriptor kFolderDescriptor = {TypeKind::ManagedObject, "soaptest.Folder",
                                          "Folder", kV1};

// Leafs has virtual functions and so is not a standard-layout type; offsetof on it draws the
// warning that is switched off above.
#define L(m) offsetof(Leafs, m)
// The value type of an entry has to fit the member at its offset, which the compiler does not
// check. Two entries are less direct: optFlag is a signed char that starts at -1 while the other
// optional members use Optional, and link is declared as an Item but its member holds only the key
// string. secret carries the PropertySecret flag; adminPassword has none and differs only by its
// name.
const PropertyRecord kLeafsProperties[] = {
    {&kBooleanTypeDescriptor, 0, "flag", nullptr, kV1, L(flag)},
    {&kBooleanTypeDescriptor, PropertyOptional, "optFlag", nullptr, kV1, L(optFlag)},
    {&kByteTypeDescriptor, 0, "small", nullptr, kV1, L(small)},
    {&kShortTypeDescriptor, 0, "shortNum", nullptr, kV1, L(shortNum)},
    {&kIntTypeDescriptor, 0, "count", nullptr, kV1, L(count)},
    {&kIntTypeDescriptor, PropertyOptional, "optCount", nullptr, kV1, L(optCount)},
    {&kLongTypeDescriptor, 0, "big", nullptr, kV1, L(big)},
    {&kFloatTypeDescriptor, 0, "ratio", nullptr, kV1, L(ratio)},
    {&kDoubleTypeDescriptor, 0, "precise", nullptr, kV1, L(precise)},
    {&kStringTypeDescriptor, 0, "name", nullptr, kV1, L(name)},
    {&kStringTypeDescriptor, PropertySecret, "secret", nullptr, kV1, L(secret)},
    {&kStringTypeDescriptor, 0, "adminPassword", nullptr, kV1, L(adminPassword)},
    {&kUriTypeDescriptor, 0, "uri", nullptr, kV1, L(uri)},
    {&kBinaryTypeDescriptor, 0, "bin", nullptr, kV1, L(bin)},
    {&kTypeNameTypeDescriptor, 0, "tname", nullptr, kV1, L(tname)},
    {&kMethodNameTypeDescriptor, 0, "mname", nullptr, kV1, L(mname)},
    {&kPropertyPathTypeDescriptor, 0, "path", nullptr, kV1, L(path)},
    {&kDateTimeTypeDescriptor, 0, "when", nullptr, kV1, L(when)},
    {&kDateTimeTypeDescriptor, PropertyOptional, "optWhen", nullptr, kV1, L(optWhen)},
    {&kColorRecord.descriptor, 0, "color", nullptr, kV1, L(color)},
    {&kColorRecord.descriptor, PropertyOptional, "optColor", nullptr, kV1, L(optColor)},
    {&kItemRecord.descriptor, PropertyLink, "link", nullptr, kV1, L(link)},
    {}};
#undef L
const DataTypeRecord kLeafsRecord = {
    {TypeKind::DataObject, "soaptest.Leafs", "Leafs", kV1},
    &kDynamicDataDescriptor,
    kLeafsProperties,
    OSTIK_TABLE_ACCESSORS(Leafs),
    0,
    &g_leafs};

// The version column splits this type: 1.0 knows key and value, 2.0 also newer and note. newer is
// required, so the same Item can be complete for 1.0 and lack a property for 2.0.
const PropertyRecord kItemProperties[] = {
    {&kStringTypeDescriptor, 0, "key", nullptr, kV1, offsetof(Item, key)},
    {&kIntTypeDescriptor, 0, "value", nullptr, kV1, offsetof(Item, value)},
    {&kStringTypeDescriptor, 0, "newer", nullptr, kV2, offsetof(Item, newer)},
    {&kStringTypeDescriptor, PropertyOptional, "note", nullptr, kV2,
     offsetof(Item, note)},
    {}};
const DataTypeRecord kItemRecord = {{TypeKind::DataObject, "soaptest.Item", "Item", kV1},
                                    &kDynamicDataDescriptor,
                                    kItemProperties,
                                    OSTIK_TABLE_ACCESSORS(Item),
                                    0,
                                    &g_item};

// Lists only what SubItem adds. The properties of Item come from the base descriptor in the record
// below.
const PropertyRecord kSubItemProperties[] = {
    {&kIntTypeDescriptor, 0, "extra", nullptr, kV1, offsetof(SubItem, extra)}, {}};
const DataTypeRecord kSubItemRecord = {
    {TypeKind::DataObject, "soaptest.SubItem", "SubItem", kV1},
    &kItemRecord.descriptor,
    kSubItemProperties,
    OSTIK_TABLE_ACCESSORS(SubItem),
    0,
    &g_subItem};

const PropertyRecord kNewItemProperties[] = {
    {&kStringTypeDescriptor, 0, "fresh", nullptr, kV2, offsetof(NewItem, fresh)}, {}};
// The type itself dates from 2.0 while its base dates from 1.0, so for a 1.0 peer Item is the
// nearest type it knows.
const DataTypeRecord kNewItemRecord = {
    {TypeKind::DataObject, "soaptest.NewItem", "NewItem", kV2},
    &kItemRecord.descriptor,
    kNewItemProperties,
    OSTIK_TABLE_ACCESSORS(NewItem),
    0,
    &g_newItem};

#define H(m) offsetof(Holder, m)
// Only anything and items lack PropertyOptional, so a Holder needs both to be complete. Flags
// combine: itemLinks is an optional array of links, stored as key strings although the declared
// type is Item. refs and folder are declared as Folder but hold references, and remote takes its
// type from soapdep, which is why that module has to be a dependency.
const PropertyRecord kHolderProperties[] = {
    {&kAnyTypeDescriptor, 0, "anything", nullptr, kV1, H(anything)},
    {&kItemRecord.descriptor, PropertyOptional, "item", nullptr, kV1, H(item)},
    {&kItemRecord.descriptor, PropertyArray, "items", nullptr, kV1, H(items)},
    {&kStringTypeDescriptor, PropertyArray | PropertyOptional, "names", nullptr, kV1,
     H(names)},
    {&kColorRecord.descriptor, PropertyArray | PropertyOptional, "colors", nullptr, kV1,
     H(colors)},
    {&kIntTypeDescriptor, PropertyArray | PropertyOptional, "ints", nullptr, kV1,
     H(ints)},
    {&kDoubleTypeDescriptor, PropertyArray | PropertyOptional, "doubles", nullptr, kV1,
     H(doubles)},
    {&kFolderDescriptor, PropertyArray | PropertyOptional, "refs", nullptr, kV1, H(refs)},
    {&kFolderDescriptor, PropertyOptional, "folder", nullptr, kV1, H(folder)},
    {&kMoRefTypeDescriptor, PropertyOptional, "anyRef", nullptr, kV1, H(anyRef)},
    {&kAnyTypeDescriptor, PropertyArray | PropertyOptional, "anys", nullptr, kV1,
     H(anys)},
    {&kMethodFaultRecord.descriptor, PropertyOptional, "fault", nullptr, kV1, H(fault)},
    {&kMethodFaultRecord.descriptor, PropertyArray | PropertyOptional, "faults", nullptr,
     kV1, H(faults)},
    {&kHolderRecord.descriptor, PropertyOptional, "child", nullptr, kV1, H(child)},
    {&kLeafsRecord.descriptor, PropertyOptional, "leafs", nullptr, kV1, H(leafs)},
    {&kRemoteRecord.descriptor, PropertyOptional, "remote", nullptr, kV1, H(remote)},
    {&kUriTypeDescriptor, PropertyArray | PropertyOptional, "uris", nullptr, kV1,
     H(uris)},
    {&kItemRecord.descriptor, PropertyArray | PropertyOptional | PropertyLink,
     "itemLinks", nullptr, kV1, H(itemLinks)},
    {&kItemRecord.descriptor, PropertyOptional | PropertySecret, "credentials", nullptr,
     kV1, H(credentials)},
    {&kLeafsRecord.descriptor, PropertyArray | PropertyOptional, "entries", nullptr, kV1,
     H(entries)},
    {}};
#undef H
const DataTypeRecord kHolderRecord = {
    {TypeKind::DataObject, "soaptest.Holder", "Holder", kV1},
    &kDynamicDataDescriptor,
    kHolderProperties,
    OSTIK_TABLE_ACCESSORS(Holder),
    0,
    &g_holder};

const PropertyRecord kBrokenProperties[] = {
    {&kStringTypeDescriptor, 0, "detailText", nullptr, kV1, offsetof(Broken, detailText)},
    {}};
// Broken derives from RuntimeFault here as it does in C++; the two hierarchies have to agree.
const DataTypeRecord kBrokenRecord = {{TypeKind::Fault, "soaptest.Broken", "Broken", kV1},
                                      &kRuntimeFaultRecord.descriptor,
                                      kBrokenProperties,
                                      OSTIK_TABLE_ACCESSORS(Broken),
                                      0,
                                      &g_broken};

// Task has neither methods nor properties, but an array needs at least one element.
ManagedMethod* g_taskMembers[1];
const ManagedTypeRecord kTaskRecord = {
    {TypeKind::ManagedObject, "soaptest.Task", "Task", kV1},
    &kManagedObjectRecord.descriptor,
    kNoProperties,
    kNoMethods,
    nullptr,
    nullptr,
    nullptr,
    g_taskMembers,
    &g_task};

// update(item, names?, count?, note? from 2.0) returns int and declares Broken.
const PropertyRecord kUpdateParameters[] = {
    {&kItemRecord.descriptor, 0, "item", nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertyArray | PropertyOptional, "names", nullptr, kV1, 0},
    {&kIntTypeDescriptor, PropertyOptional, "count", nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertyOptional, "note", nullptr, kV2, 0},
    {}};
// Ends with nullptr. Update is the only Folder method with a fault list; the others pass nullptr
// and so declare no fault of their own.
const TypeDescriptor* const kUpdateFaults[] = {&kBrokenRecord.descriptor, nullptr};

// The first name is the one FolderMethod is called with, such as "update"; the second is the
// capitalised one, which for create is Create_Task. An empty result record means void. create is
// flagged MethodTask and its result record gives Item, and refresh exists from 2.0 on.
const MethodRecord kFolderMethods[] = {
    {"getItem",
     "GetItem",
     nullptr,
     nullptr,
     {&kItemRecord.descriptor, 0, "result", nullptr, kV1, 0},
     kNoProperties,
     nullptr,
     0,
     kV1},
    {"findItem",
     "FindItem",
     nullptr,
     nullptr,
     {&kItemRecord.descriptor, PropertyOptional, "result", nullptr, kV1, 0},
     kNoProperties,
     nullptr,
     0,
     kV1},
    {"listNames",
     "ListNames",
     nullptr,
     nullptr,
     {&kStringTypeDescriptor, PropertyArray, "result", nullptr, kV1, 0},
     kNoProperties,
     nullptr,
     0,
     kV1},
    {"noop", "Noop", nullptr, nullptr, {}, kNoProperties, nullptr, 0, kV1},
    {"create",
     "Create_Task",
     nullptr,
     nullptr,
     {&kItemRecord.descriptor, 0, "result", nullptr, kV1, 0},
     kNoProperties,
     nullptr,
     MethodTask,
     kV1},
    {"update",
     "Update",
     nullptr,
     nullptr,
     {&kIntTypeDescriptor, 0, "result", nullptr, kV1, 0},
     kUpdateParameters,
     kUpdateFaults,
     0,
     kV1},
    {"refresh", "Refresh", nullptr, nullptr, {}, kNoProperties, nullptr, 0, kV2},
    {}};
// The offset is 0 because no C++ class for Folder stands behind this table; parameters and results
// have the same 0.
const PropertyRecord kFolderProperties[] = {
    {&kStringTypeDescriptor, PropertyReadOnly, "name", nullptr, kV1, 0}, {}};
// Gives the position in kFolderProperties, or -1 for an unknown name. The text is taken by length
// and needs no end mark: "names" with length 4 gives 0, with length 5 it gives -1. A new property
// needs a new case here.
int32_t FolderPropertyIndex(const char* name, size_t length) {
    return std::string(name, length) == "name" ? 0 : -1;
}
// Room for the seven methods and the getter of name; a new method or property needs another slot.
ManagedMethod* g_folderMembers[8];
const ManagedTypeRecord kFolderRecord = {kFolderDescriptor,
                                         &kManagedObjectRecord.descriptor,
                                         kFolderProperties,
                                         kFolderMethods,
                                         &FolderPropertyIndex,
                                         nullptr,
                                         nullptr,
                                         g_folderMembers,
                                         &g_folder};

// Both versions share the namespace "soaptest", and only 2.0 carries the flag that makes it the
// default there.
const VersionRecord kTestVersions[] = {
    {kV2, "soaptest", "2.0", "soaptest.Task", "soaptest", VersionRelease,
     VersionFlagNamespaceDefault},
    {kV1, "soaptest", "1.0", "soaptest.Task", "soaptest", VersionRelease, 0},
};
// 1.0 builds on the framework's version2 and on soapdep; 2.0 names only 1.0 and reaches the other
// two through it.
const VersionParentPair kTestParents[] = {{kV1, kP2}, {kV1, kDep}, {kV2, kV1}};
const char* const kTestDependencies[] = {"pravl", "soapdep"};
int32_t g_testIndex = -1;
Version* g_testPublic[2];
Version* g_testInternal[2];
// The counts 2, 2 and 3 match the two dependencies, two versions and three parent pairs above and
// must change with them.
const ModuleDescriptor kTestModule = {"soaptest",
                                      &g_testIndex,
                                      kTestDependencies,
                                      kTestVersions,
                                      kTestParents,
                                      g_testPublic,
                                      g_testInternal,
                                      2,
                                      2,
                                      3,
                                      0,
                                      0,
                                      1,
                                      -1};
const TypeListEntry kTestTypes[] = {DataTypeEntry(kLeafsRecord),
                                    DataTypeEntry(kItemRecord),
                                    DataTypeEntry(kSubItemRecord),
                                    DataTypeEntry(kNewItemRecord),
                                    DataTypeEntry(kHolderRecord),
                                    DataTypeEntry(kBrokenRecord),
                                    EnumTypeEntry(kColorRecord, kSharedEnumOps),
                                    ManagedTypeEntry(kTaskRecord),
                                    ManagedTypeEntry(kFolderRecord)};
// The 9 is the number of entries in kTestTypes, again kept by hand; an entry beyond it would not
// be covered by the count.
const TypeUnit kTestUnit = {&kTestModule, kTestTypes, 9};

// --- soapsingle -------------------------------------------------------------

const VersionRecord kSingleVersions[] = {{kSingle, "soapsingle", "1.0", "soaptest.Task",
                                          "soaptest", VersionRelease,
                                          VersionFlagNamespaceDefault}};
// Building on soaptest 2.0 brings in the types of that module, so this one needs none of its own.
const VersionParentPair kSingleParents[] = {{kSingle, kV2}};
const char* const kSingleDependencies[] = {"soaptest"};
int32_t g_singleIndex = -1;
Version* g_singlePublic[1];
Version* g_singleInternal[1];
const ModuleDescriptor kSingleModule = {"soapsingle",
                                        &g_singleIndex,
                                        kSingleDependencies,
                                        kSingleVersions,
                                        kSingleParents,
                                        g_singlePublic,
                                        g_singleInternal,
                                        1,
                                        1,
                                        1,
                                        0,
                                        0,
                                        0,
                                        -1};
// No type list and a count of 0: the unit is registered just for its version.
const TypeUnit kSingleUnit = {&kSingleModule, nullptr, 0};

const Version* FindVersion(const char* name) {
    return VersionMap::Get()->FindVersion(name);
}

}  // namespace

// This and the overrides below read the pointer at each call, so an object created before
// registration reports its type correctly afterwards.
const Type* Leafs::GetType() const {
    return g_leafs;
}
const Type* Item::GetType() const {
    return g_item;
}
const Type* SubItem::GetType() const {
    return g_subItem;
}
const Type* NewItem::GetType() const {
    return g_newItem;
}
const Type* Holder::GetType() const {
    return g_holder;
}
const Type* Remote::GetType() const {
    return g_remote;
}
const Type* Broken::GetType() const {
    return g_broken;
}

// The flag is set before any work, so a second call returns at once and its argument is ignored.
void RegisterModules(void (*registerOthers)()) {
    static bool done = false;
    if (done) return;
    done = true;
    // The order follows the dependencies: the pravl module has to come from registerOthers,
    // soaptest needs soapdep, and soapsingle needs soaptest. InitTypeSystem comes last, when all
    // units are known.
    registerOthers();
    RegisterTypeUnit(kDepUnit);
    RegisterTypeUnit(kTestUnit);
    RegisterTypeUnit(kSingleUnit);
    InitTypeSystem();
}

const Type* LeafsType() {
    return g_leafs;
}
const Type* ItemType() {
    return g_item;
}
const Type* SubItemType() {
    return g_subItem;
}
const Type* NewItemType() {
    return g_newItem;
}
const Type* HolderType() {
    return g_holder;
}
const Type* RemoteType() {
    return g_remote;
}
const Type* BrokenType() {
    return g_broken;
}
const Type* ColorType() {
    return g_color;
}
// The pointer is kept as a plain Type; this and TaskType convert it to the managed view that has
// the member lookups.
const ManagedObjectType* FolderType() {
    return AsManagedObjectType(g_folder);
}
const ManagedObjectType* TaskType() {
    return AsManagedObjectType(g_task);
}

// Looked up by name at each call, with nothing cached here.
const Version* Version1() {
    return FindVersion(kV1);
}
const Version* Version2() {
    return FindVersion(kV2);
}
const Version* SingleVersion() {
    return FindVersion(kSingle);
}

// Takes the first name of a method record, such as "noop", not the capitalised one.
const ManagedMethod* FolderMethod(const std::string& name) {
    return FolderType()->FindMember(name);
}

// The property is used without a null check, so "name" has to stay in kFolderProperties and in
// FolderPropertyIndex.
const ManagedMethod* FolderNameGetter() {
    return FolderType()->FindProperty("name")->GetGetter();
}

}  // namespace SoapTest
