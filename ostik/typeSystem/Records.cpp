// The built-in descriptors and the records of the four root types.
#include <cstddef>

#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Ostik {

namespace {
constexpr const char* kVersion0 = "pravl.version.version0";
constexpr const char* kVersion1 = "pravl.version.version1";
constexpr const char* kVersion2 = "pravl.version.version2";
}  // namespace

const TypeDescriptor kAnyTypeDescriptor = {TypeKind::Any, "anyType", "anyType", kVersion0};
const TypeDescriptor kBooleanTypeDescriptor = {TypeKind::Boolean, "boolean", "boolean", kVersion0};
const TypeDescriptor kByteTypeDescriptor = {TypeKind::Byte, "byte", "byte", kVersion0};
const TypeDescriptor kShortTypeDescriptor = {TypeKind::Short, "short", "short", kVersion0};
const TypeDescriptor kIntTypeDescriptor = {TypeKind::Int, "int", "int", kVersion0};
const TypeDescriptor kLongTypeDescriptor = {TypeKind::Long, "long", "long", kVersion0};
const TypeDescriptor kFloatTypeDescriptor = {TypeKind::Float, "float", "float", kVersion0};
const TypeDescriptor kDoubleTypeDescriptor = {TypeKind::Double, "double", "double", kVersion0};
const TypeDescriptor kStringTypeDescriptor = {TypeKind::String, "string", "string", kVersion0};
const TypeDescriptor kDateTimeTypeDescriptor = {TypeKind::DateTime, "pravl.DateTime", "dateTime",
                                                kVersion0};
const TypeDescriptor kUriTypeDescriptor = {TypeKind::Uri, "pravl.URI", "anyURI", kVersion2};
const TypeDescriptor kBinaryTypeDescriptor = {TypeKind::Binary, "pravl.Binary", "base64Binary",
                                              kVersion2};
const TypeDescriptor kTypeNameTypeDescriptor = {TypeKind::TypeName, "pravl.TypeName", "string",
                                                kVersion0};
const TypeDescriptor kMethodNameTypeDescriptor = {TypeKind::MethodName, "pravl.MethodName",
                                                  "string", kVersion0};
const TypeDescriptor kPropertyPathTypeDescriptor = {TypeKind::PropertyPath, "pravl.PropertyPath",
                                                    "string", kVersion0};
const TypeDescriptor kMoRefTypeDescriptor = {TypeKind::ManagedObject, "ManagedObjectReference",
                                             "ManagedObjectReference", kVersion0};

namespace {

const TypeDescriptor kDynamicDataDescriptor = {TypeKind::DataObject, "pravl.DynamicData",
                                               "DynamicData", kVersion0};
const TypeDescriptor kLocalizableMessageDescriptor = {
    TypeKind::DataObject, "pravl.LocalizableMessage", "LocalizableMessage", kVersion0};

const PropertyRecord kEmptyProperties[] = {{nullptr, 0, nullptr, nullptr, nullptr, 0}};
const MethodRecord kEmptyMethods[] = {{nullptr, nullptr, nullptr, nullptr,
                                       {nullptr, 0, nullptr, nullptr, nullptr, 0}, nullptr,
                                       nullptr, 0, nullptr}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const PropertyRecord kMethodFaultProperties[] = {
    {&kMethodFaultRecord.descriptor, PropertyOptional, "faultCause", nullptr, kVersion1,
     offsetof(MethodFault, faultCause)},
    {&kLocalizableMessageDescriptor, PropertyOptional | PropertyArray, "faultMessage", nullptr,
     kVersion1, offsetof(MethodFault, faultMessage)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0},
};
#pragma GCC diagnostic pop

const Type* g_managedObjectType = nullptr;
const Type* g_dataObjectType = nullptr;
const Type* g_methodFaultType = nullptr;
const Type* g_runtimeFaultType = nullptr;

Any* NewDataObjectArray(const DataTypeRecord& record) {
    return new DataArray<DataObject>(*record.typeSlot);
}

}  // namespace

const ManagedTypeRecord kManagedObjectRecord = {
    {TypeKind::ManagedObject, "pravl.ManagedObject", "ManagedObject", kVersion0},
    nullptr, kEmptyProperties, kEmptyMethods, nullptr, nullptr, nullptr, nullptr,
    &g_managedObjectType};

const DataTypeRecord kDataObjectRecord = {
    {TypeKind::DataObject, "pravl.DataObject", "DataObject", kVersion0},
    nullptr, kEmptyProperties,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &NewDataObjectArray,
    0, &g_dataObjectType};

const DataTypeRecord kMethodFaultRecord = {
    {TypeKind::Fault, "pravl.MethodFault", "MethodFault", kVersion0},
    &kDynamicDataDescriptor, kMethodFaultProperties, OSTIK_TABLE_ACCESSORS(MethodFault),
    0, &g_methodFaultType};

const DataTypeRecord kRuntimeFaultRecord = {
    {TypeKind::Fault, "pravl.RuntimeFault", "RuntimeFault", kVersion0},
    &kMethodFaultRecord.descriptor, kEmptyProperties,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &NewDataObject<RuntimeFault>,
    &NewDataArray<RuntimeFault>, 0, &g_runtimeFaultType};

const Type* MethodFault::GetType() const { return g_methodFaultType; }
const Type* RuntimeFault::GetType() const { return g_runtimeFaultType; }

template <> const Type* GetType<ManagedObject>() { return g_managedObjectType; }
template <> const Type* GetType<MethodFault>() { return g_methodFaultType; }
template <> const Type* GetType<RuntimeFault>() { return g_runtimeFaultType; }

}  // namespace Ostik
