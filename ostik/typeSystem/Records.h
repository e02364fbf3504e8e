#pragma once
// Schema records: the constant tables that describe every type, property,
// method and version of the managed-object framework. Generated modules emit
// them as constant-initialised data (string literals, pointers to other
// constant records, zero-initialised cells), so that no code runs per type
// before registration. The registry keeps pointers into them for the life of
// the process; a record never owns what it points to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/Ref.h"

namespace Quillet {
class Object;
}

namespace Ostik {

class Any;
class DataObject;
class Type;
class EnumType;
class ManagedMethod;
class MoRef;
class StubAdapter;
class RequestContext;
class Version;

// The fixed kind numbers; the wire code chooses encodings by them.
enum class TypeKind : uint32_t {
    Any = 0,
    Boolean = 1,
    Byte = 2,
    Short = 3,
    Int = 4,
    Long = 5,
    Float = 6,
    Double = 7,
    String = 8,
    DateTime = 9,
    Uri = 10,
    Binary = 11,
    TypeName = 12,
    MethodName = 13,
    PropertyPath = 14,
    Enum = 15,
    DataObject = 16,
    Fault = 17,
    ManagedObject = 18,
    Array = 19,
};

inline bool IsPrimitiveKind(TypeKind k) {
    return k >= TypeKind::Boolean && k <= TypeKind::PropertyPath;
}
inline bool IsSimpleKind(TypeKind k) { return k >= TypeKind::Boolean && k <= TypeKind::Enum; }
inline bool IsDataKind(TypeKind k) { return k == TypeKind::DataObject || k == TypeKind::Fault; }

struct TypeDescriptor {
    TypeKind kind;
    const char* name;         // pravl name, "pravl.query.PropertyCollector.FilterSpec"
    const char* wireName;     // "PropertyFilterSpec"
    const char* versionName;  // version that introduced the type
};

// Bits of PropertyRecord::flags.
enum PropertyFlag : uint64_t {
    PropertyArray = 0x1,
    PropertyOptional = 0x2,
    PropertyReadOnly = 0x4,
    PropertyLinkable = 0x10,
    PropertyLink = 0x20,
    PropertyBit6 = 0x40,
    PropertyBit7 = 0x80,
    PropertyBit8 = 0x100,
    PropertySecret = 0x200,
    PropertyBit10 = 0x400,
};

// A property of a data or managed type, a method parameter or a result.
// `offset` serves the table-driven accessors (TableAccessors.h): the byte
// offset of the property's member from the start of the object. Records
// whose accessors are written by hand leave it 0.
struct PropertyRecord {
    const TypeDescriptor* type;  // element type for an array, linked type for a link
    uint64_t flags;
    const char* name;            // null ends a table
    const char* privilegeId;     // null: none
    const char* versionName;
    uint32_t offset;
};

struct DataTypeRecord;

// Accessor functions of a data type. Besides the object, the property's
// index and (for reads and writes) the location of the value, they take the
// record they were called through, so that one shared set of functions can
// serve every generated type (the index is the position in that record's
// own property table). A hand-written set may ignore the record.
using DataGetFn = void (*)(const DataTypeRecord& record, DataObject* object, uint32_t index,
                           void* location);
using DataGetAddressFn = void* (*)(const DataTypeRecord& record, DataObject* object,
                                   uint32_t index);
using DataSetFn = void (*)(const DataTypeRecord& record, DataObject* object, uint32_t index,
                           const void* location);
using DataSwapFn = void (*)(const DataTypeRecord& record, DataObject* object, uint32_t index,
                            void* location);
using DataIsSetFn = bool (*)(const DataTypeRecord& record, DataObject* object, uint32_t index);
using DataClearFn = void (*)(const DataTypeRecord& record, DataObject* object, uint32_t index);
using DataNewInstanceFn = DataObject* (*)(const DataTypeRecord& record);
using DataNewArrayFn = Any* (*)(const DataTypeRecord& record);

// A data-object or fault type (kind 16 or 17).
struct DataTypeRecord {
    TypeDescriptor descriptor;
    const TypeDescriptor* baseDescriptor;  // null only for "pravl.DataObject"
    const PropertyRecord* properties;      // own properties, ends at a null name
    DataGetFn get;
    DataGetAddressFn getAddress;
    DataSetFn set;
    DataSwapFn swap;
    DataIsSetFn isSet;
    DataClearFn clear;
    DataNewInstanceFn newInstance;
    DataNewArrayFn newArray;
    uint8_t leadingOwnProperty;  // 1: properties[0] re-declares "dynamicProperty"
    // Cell that registration fills with the type object; the generated static
    // type getter reads it. May be null.
    const Type** typeSlot;
};

// The five enum operations. Each also receives the enum type, so that one
// boxed-enum class and one enum-array class can serve every enum.
struct EnumOps {
    int32_t (*unbox)(const EnumType& type, Any* value);
    Any* (*box)(const EnumType& type, int32_t index);
    void (*toNames)(const EnumType& type, Any* array, Quillet::Ref<Any>& out);
    Any* (*fromNames)(const EnumType& type, Any* names);
    Any* (*newArray)(const EnumType& type);
};

// An enum type (kind 15). The value of a name is its position.
struct EnumTypeRecord {
    TypeDescriptor descriptor;
    const char* const* valueNames;  // ends at a null entry
    const Type** typeSlot;          // may be null
};

using PropertyIndexFn = int32_t (*)(const char* name, size_t length);
using DispatchFn = void (*)(Quillet::Object* object, uint32_t memberIndex,
                            std::vector<Quillet::Ref<Any>>& arguments,
                            Quillet::Ref<Any>& result);
using CreateStubFn = Quillet::Object* (*)(MoRef* reference, StubAdapter* adapter,
                                          RequestContext* context);

struct PrivilegeOverride {
    const char* typeName;  // null ends the list
    const char* privilegeId;
};

struct MethodRecord {
    const char* name;  // null ends a table
    const char* wireName;
    const char* privilegeId;
    const PrivilegeOverride* privilegeOverrides;  // may be null
    PropertyRecord result;                        // type null: returns nothing
    const PropertyRecord* parameters;             // ends at a null name
    const TypeDescriptor* const* faults;          // null, or ends at null
    uint16_t flags;                               // MethodTask, MethodInternal
    const char* versionName;
};

enum MethodFlag : uint16_t {
    MethodTask = 0x1,
    MethodInternal = 0x100,
};

// A managed-object type (kind 18).
struct ManagedTypeRecord {
    TypeDescriptor descriptor;
    const TypeDescriptor* baseDescriptor;  // null only for "pravl.ManagedObject"
    const PropertyRecord* properties;
    const MethodRecord* methods;
    PropertyIndexFn propertyIndex;  // null: the base's is used
    DispatchFn dispatch;
    CreateStubFn createStub;
    // Filled by registration: methods in table order, then property getters.
    ManagedMethod** members;
    const Type** typeSlot;  // may be null
};

enum VersionKind : uint8_t {
    VersionRelease = 0,
    VersionUnstable = 1,
    VersionFeature = 2,
    VersionDisabled = 3,
    VersionComposite = 4,
};

enum VersionFlag : uint8_t {
    VersionFlagInternal = 0x1,
    VersionFlagDisabled = 0x2,
    VersionFlagNamespaceDefault = 0x4,
    VersionFlagTaskSuffix = 0x8,
};

struct VersionRecord {
    const char* name;  // "pravl.version.version1"
    const char* wireNamespace;
    const char* wireId;  // "5.0", "u6DA8BA83"; empty for the disabled version
    const char* taskTypeName;
    const char* xmlNamespace;
    uint8_t versionKind;
    uint8_t versionFlags;
};

struct VersionParentPair {
    const char* child;
    const char* parent;
};

struct ModuleDescriptor {
    const char* name;
    int32_t* indexCell;  // constant-initialised to -1; registration stores the index
    const char* const* dependencies;
    const VersionRecord* versions;             // newest first
    const VersionParentPair* versionParents;   // children oldest first
    Version** publicVersions;                  // versionCount cells, filled at registration
    Version** internalVersions;                // versionCount cells
    uint32_t dependencyCount;
    uint32_t versionCount;
    uint32_t parentCount;
    int32_t newestIndex;
    int32_t defaultIndex;
    int32_t oldestIndex;
    int32_t legacyIndex;
};

// One entry of a type-info unit: exactly one record is set. Enum entries
// carry their operations beside the record.
struct TypeListEntry {
    const DataTypeRecord* data = nullptr;
    const EnumTypeRecord* enumRecord = nullptr;
    const EnumOps* enumOps = nullptr;
    const ManagedTypeRecord* managed = nullptr;
};

constexpr TypeListEntry DataTypeEntry(const DataTypeRecord& r) { return {&r, nullptr, nullptr, nullptr}; }
constexpr TypeListEntry EnumTypeEntry(const EnumTypeRecord& r, const EnumOps& ops) {
    return {nullptr, &r, &ops, nullptr};
}
constexpr TypeListEntry ManagedTypeEntry(const ManagedTypeRecord& r) {
    return {nullptr, nullptr, nullptr, &r};
}

// One type-info unit of a module: the constant list of its records in the
// order their type objects are created (data types and faults, bases first,
// then enums, then managed types).
struct TypeUnit {
    const ModuleDescriptor* module;
    const TypeListEntry* types;
    uint32_t typeCount;
};

// The built-in descriptors of kinds 0 to 14 and of the reference type.
extern const TypeDescriptor kAnyTypeDescriptor;
extern const TypeDescriptor kBooleanTypeDescriptor;
extern const TypeDescriptor kByteTypeDescriptor;
extern const TypeDescriptor kShortTypeDescriptor;
extern const TypeDescriptor kIntTypeDescriptor;
extern const TypeDescriptor kLongTypeDescriptor;
extern const TypeDescriptor kFloatTypeDescriptor;
extern const TypeDescriptor kDoubleTypeDescriptor;
extern const TypeDescriptor kStringTypeDescriptor;
extern const TypeDescriptor kDateTimeTypeDescriptor;
extern const TypeDescriptor kUriTypeDescriptor;
extern const TypeDescriptor kBinaryTypeDescriptor;
extern const TypeDescriptor kTypeNameTypeDescriptor;
extern const TypeDescriptor kMethodNameTypeDescriptor;
extern const TypeDescriptor kPropertyPathTypeDescriptor;
extern const TypeDescriptor kMoRefTypeDescriptor;

// The records of the root types, which belong to the type system.
extern const ManagedTypeRecord kManagedObjectRecord;
extern const DataTypeRecord kDataObjectRecord;
extern const DataTypeRecord kMethodFaultRecord;
extern const DataTypeRecord kRuntimeFaultRecord;

}  // namespace Ostik
