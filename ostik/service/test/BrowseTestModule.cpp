/*
 * Describes a small test schema to the type system as constant tables and supplies the C++
 * behaviour behind it. Descriptors and property lists build up into records for two data types and
 * one managed type, and those are gathered with their versions into a single unit. RegisterModules
 * hands that unit over once, after the framework's own units, and the type system then fills the
 * global type pointers that the GetType functions return. Calls and property reads on a folder all
 * arrive in one dispatch function, which picks the action by a number that follows the order of
 * the method and property tables.
 */
#include "ostik/service/test/BrowseTestModule.h"

#include <cstddef>
#include <mutex>

#include "bindings/SchemaRegistration.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/Exception.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace DbgTest {

using namespace Ostik;

namespace {

constexpr const char* kV1 = "dbgtest.version.v1";
constexpr const char* kV2 = "dbgtest.version.v2";
const TypeDescriptor kDynamicDataDescriptor = {TypeKind::DataObject, "pravl.DynamicData",
                                               "DynamicData", "pravl.version.version0"};

// Nothing here assigns these directly: each record carries the address of its pointer. They stay
// null until RegisterModules has run, so GetType and FolderType are of no use before that.
const Type* g_item = nullptr;
const Type* g_settings = nullptr;
const Type* g_folder = nullptr;

// Data properties are reached by their offset inside the C++ object, so every entry must name the
// matching field and its real type. No length is passed with the table; the empty record ends it
// and has to stay last.
const PropertyRecord kItemProperties[] = {
    {&kIntTypeDescriptor, 0, "key", nullptr, kV1, offsetof(Item, key)},
    {&kStringTypeDescriptor, 0, "label", nullptr, kV1, offsetof(Item, label)},
    {}};
const DataTypeRecord kItemRecord = {{TypeKind::DataObject, "dbgtest.Item", "Item", kV1},
                                    &kDynamicDataDescriptor, kItemProperties,
                                    OSTIK_TABLE_ACCESSORS(Item), 0, &g_item};

// PropertySecret on password is what separates it from note; both are plain strings otherwise. The
// two arrays are optional, so a Settings with items or tags unset is still valid.
const PropertyRecord kSettingsProperties[] = {
    {&kStringTypeDescriptor, 0, "note", nullptr, kV1, offsetof(Settings, note)},
    {&kStringTypeDescriptor, PropertySecret, "password", nullptr, kV1,
     offsetof(Settings, password)},
    {&kItemRecord.descriptor, PropertyArray | PropertyOptional, "items", nullptr, kV1,
     offsetof(Settings, items)},
    {&kStringTypeDescriptor, PropertyArray | PropertyOptional, "tags", nullptr, kV1,
     offsetof(Settings, tags)},
    {}};
const DataTypeRecord kSettingsRecord = {
    {TypeKind::DataObject, "dbgtest.Settings", "Settings", kV1}, &kDynamicDataDescriptor,
    kSettingsProperties, OSTIK_TABLE_ACCESSORS(Settings), 0, &g_settings};

// Kept apart from kFolderRecord because the folder's own properties refer to the folder type:
// child and children need this descriptor before the record that lists them can be defined.
const TypeDescriptor kFolderDescriptor = {TypeKind::ManagedObject, "dbgtest.Folder", "Folder",
                                          kV1};

const PropertyRecord kRenameParameters[] = {
    {&kStringTypeDescriptor, 0, "newName", nullptr, kV1, 0}, {}};
// The order here is the order of the arguments vector in FolderDispatch: a is arguments[0] and b
// is arguments[1]. Offsets are 0 because parameters are not fields of an object.
const PropertyRecord kAddParameters[] = {
    {&kIntTypeDescriptor, 0, "a", nullptr, kV1, 0},
    {&kIntTypeDescriptor, 0, "b", nullptr, kV1, 0},
    {&kSettingsRecord.descriptor, PropertyOptional, "extra", nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertyArray | PropertyOptional, "notes", nullptr, kV1, 0},
    {}};
const PropertyRecord kNoParameters[] = {{}};

// The position in this table is the member number that FolderDispatch switches on: rename is 0,
// add 1, touch 2 and fail 3. Reordering or inserting an entry means changing the switch as well.
const MethodRecord kFolderMethods[] = {
    {"rename", "Rename", nullptr, nullptr, {&kStringTypeDescriptor, 0, "result", nullptr, kV1, 0},
     kRenameParameters, nullptr, 0, kV1},
    {"add", "Add", nullptr, nullptr, {&kIntTypeDescriptor, 0, "result", nullptr, kV1, 0},
     kAddParameters, nullptr, 0, kV1},
    {"touch", "Touch", nullptr, nullptr, {}, kNoParameters, nullptr, 0, kV1},
    {"fail", "Fail", nullptr, nullptr, {}, kNoParameters, nullptr, 0, kV1},
    {}};
// Counts the methods without the closing empty record. Property numbers start here, so a wrong
// value would shift every property read to another case.
constexpr uint32_t kMethodCount = 4;

// Entry i is read as member kMethodCount + i, so hidden, at index 5, is member 9. It is the one
// entry tied to kV2, which lets a test tell the two versions apart. Offsets are 0 since values
// come from the dispatch function.
const PropertyRecord kFolderProperties[] = {
    {&kStringTypeDescriptor, PropertyReadOnly, "name", nullptr, kV1, 0},
    {&kIntTypeDescriptor, PropertyReadOnly, "count", nullptr, kV1, 0},
    {&kSettingsRecord.descriptor, PropertyReadOnly | PropertyOptional, "settings", nullptr, kV1,
     0},
    {&kFolderDescriptor, PropertyReadOnly | PropertyOptional, "child", nullptr, kV1, 0},
    {&kFolderDescriptor, PropertyReadOnly | PropertyArray | PropertyOptional, "children",
     nullptr, kV1, 0},
    {&kStringTypeDescriptor, PropertyReadOnly, "hidden", nullptr, kV2, 0},
    {&kSettingsRecord.descriptor, PropertyReadOnly | PropertyArray | PropertyOptional,
     "profiles", nullptr, kV1, 0},
    {}};

// Carries out a method call or property read on a folder and leaves the outcome in result. The
// casts on the arguments are unchecked, so the caller must pass boxed values that match the
// parameter table in type and order.
void FolderDispatch(Quillet::Object* object, uint32_t member,
                    std::vector<Quillet::Ref<Any>>& arguments, Quillet::Ref<Any>& result) {
    auto* folder = dynamic_cast<Folder*>(object);
    auto text = [&](size_t i) {
        return static_cast<Primitive<std::string>*>(arguments[i].GetPtr())->GetValue();
    };
    auto number = [&](size_t i) {
        return static_cast<Primitive<int>*>(arguments[i].GetPtr())->GetValue();
    };
    switch (member) {
        case 0: {
            // The old name is copied first because the result reports both, for example "A -> B"
            // after renaming A to B.
            std::string old = folder->name;
            folder->name = text(0);
            result = Box(old + " -> " + folder->name);
            return;
        }
        // Only a and b are used; extra and notes are accepted but do not affect the sum.
        case 1: result = Box(number(0) + number(1)); return;
        case 2: folder->touched++; result = nullptr; return;
        case 3: throw Quillet::InvalidStateException("folder is broken");
        case kMethodCount + 0: result = Box(folder->name); return;
        case kMethodCount + 1: result = Box(folder->count); return;
        // Object-valued properties are handed out as they are, without boxing. An unset optional
        // one gives a null result.
        case kMethodCount + 2: result = folder->settings.GetPtr(); return;
        case kMethodCount + 3: result = folder->child.GetPtr(); return;
        case kMethodCount + 4: result = folder->children.GetPtr(); return;
        case kMethodCount + 5: result = Box(std::string("from version 2")); return;
        case kMethodCount + 6: result = folder->profiles.GetPtr(); return;
        default: throw Quillet::InvalidArgumentException("member");
    }
}

// One slot per member: 4 methods plus 7 properties makes 11. A new member needs a larger array.
ManagedMethod* g_folderMembers[kMethodCount + 7];
const ManagedTypeRecord kFolderRecord = {kFolderDescriptor, &kManagedObjectRecord.descriptor,
                                         kFolderProperties, kFolderMethods, nullptr,
                                         &FolderDispatch, nullptr, g_folderMembers, &g_folder};

const VersionRecord kVersions[] = {
    {kV2, "dbgtest", "2.0", "", "dbgtest", VersionRelease, 0},
    {kV1, "dbgtest", "1.0", "", "dbgtest", VersionRelease, 0},
};
// Each pair is a version and its parent. Version 2 builds on version 1, which in turn builds on a
// framework version, so what version 1 declares also belongs to version 2 but not the reverse.
const VersionParentPair kParents[] = {{kV1, "pravl.version.version2"}, {kV2, kV1}};
const char* const kDependencies[] = {"pravl"};
int32_t g_index = -1;
Version* g_public[2];
Version* g_internal[2];
const ModuleDescriptor kModule = {"dbgtest", &g_index, kDependencies, kVersions, kParents,
                                  g_public, g_internal, 1, 2, 2, 0, 0, 1, -1};
const TypeListEntry kTypes[] = {DataTypeEntry(kItemRecord), DataTypeEntry(kSettingsRecord),
                                ManagedTypeEntry(kFolderRecord)};
// The 3 must equal the number of entries in kTypes.
const TypeUnit kUnit = {&kModule, kTypes, 3};

}  // namespace

const Type* Item::GetType() const { return g_item; }
const Type* Settings::GetType() const { return g_settings; }

Folder::Folder(const std::string& id) : Ostik::ManagedObjectImpl(id) {}
const Type* Folder::GetType() const { return g_folder; }

void RegisterModules() {
    static std::once_flag once;
    // Many tests call this within one process, and call_once keeps the registration single even
    // across threads. The framework's units go first because this module depends on them, and the
    // type system is initialised only when all units are known.
    std::call_once(once, [] {
        Bindings::RegisterSchemaUnits();
        RegisterTypeUnit(kUnit);
        InitTypeSystem();
    });
}

const ManagedObjectType* FolderType() { return AsManagedObjectType(g_folder); }
const Version* Version1() { return VersionMap::Get()->FindVersion(kV1); }
Quillet::Ref<MoRef> FolderRef(const std::string& id) { return MoRef::Create(FolderType(), id); }

}  // namespace DbgTest

namespace Ostik {
// The header declares these specialisations, so callers that include it use the registered types
// instead of the general template.
template <>
const Type* GetType<DbgTest::Item>() {
    return DbgTest::g_item;
}
}  // namespace Ostik

namespace Ostik {
template <>
const Type* GetType<DbgTest::Settings>() {
    return DbgTest::g_settings;
}
}  // namespace Ostik
