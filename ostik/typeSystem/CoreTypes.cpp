// The records of module "pravl": its versions, the core data types and the
// framework faults.
#include "ostik/typeSystem/CoreTypes.h"

#include <cstddef>

#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/ValueHelpers.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Ostik {

namespace {

constexpr const char* kV0 = "pravl.version.version0";
constexpr const char* kV1 = "pravl.version.version1";
constexpr const char* kV2 = "pravl.version.version2";

// The core versions have no wire identity; their XML namespace is the
// management API's, which they hold until its default release is registered.
const VersionRecord kPravlVersions[] = {
    {kV2, "", "", "", "zund25", VersionRelease, 0},
    {kV1, "", "", "", "zund25", VersionRelease, 0},
    {kV0, "", "", "", "zund25", VersionRelease, 0},
};
const VersionParentPair kPravlParents[] = {{kV1, kV0}, {kV2, kV1}};
int32_t g_pravlIndex = -1;
Version* g_pravlPublic[3];
Version* g_pravlInternal[3];

const Type* g_dynamicArrayType = nullptr;
const Type* g_dynamicDataType = nullptr;
const Type* g_dynamicPropertyType = nullptr;
const Type* g_keyAnyValueType = nullptr;
const Type* g_messageType = nullptr;

const PropertyRecord kNoProperties[] = {{nullptr, 0, nullptr, nullptr, nullptr, 0}};

const TypeDescriptor kDynamicArrayDescriptor = {TypeKind::DataObject, "pravl.DynamicArray",
                                                "DynamicArray", kV0};
const TypeDescriptor kDynamicDataDescriptor = {TypeKind::DataObject, "pravl.DynamicData",
                                               "DynamicData", kV0};
const TypeDescriptor kDynamicPropertyDescriptor = {TypeKind::DataObject, "pravl.DynamicProperty",
                                                   "DynamicProperty", kV0};
const TypeDescriptor kKeyAnyValueDescriptor = {TypeKind::DataObject, "pravl.KeyAnyValue",
                                               "KeyAnyValue", kV1};
const TypeDescriptor kMessageDescriptor = {TypeKind::DataObject, "pravl.LocalizableMessage",
                                           "LocalizableMessage", kV1};

const PropertyRecord kDynamicArrayProperties[] = {
    {&kAnyTypeDescriptor, PropertyArray, "val", nullptr, kV0, offsetof(DynamicArray, val)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kDynamicPropertyProperties[] = {
    {&kPropertyPathTypeDescriptor, 0, "name", nullptr, kV0, offsetof(DynamicProperty, name)},
    {&kAnyTypeDescriptor, 0, "val", nullptr, kV0, offsetof(DynamicProperty, val)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kKeyAnyValueProperties[] = {
    {&kStringTypeDescriptor, 0, "key", nullptr, kV1, offsetof(KeyAnyValue, key)},
    {&kAnyTypeDescriptor, 0, "value", nullptr, kV1, offsetof(KeyAnyValue, value)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kMessageProperties[] = {
    {&kStringTypeDescriptor, 0, "key", nullptr, kV1, offsetof(LocalizableMessage, key)},
    {&kKeyAnyValueDescriptor, PropertyOptional | PropertyArray, "arg", nullptr, kV1,
     offsetof(LocalizableMessage, arg)},
    {&kStringTypeDescriptor, PropertyOptional, "message", nullptr, kV1,
     offsetof(LocalizableMessage, message)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};

const DataTypeRecord kDynamicArrayRecord = {
    kDynamicArrayDescriptor, &kDataObjectRecord.descriptor, kDynamicArrayProperties,
    OSTIK_TABLE_ACCESSORS(DynamicArray), 0, &g_dynamicArrayType};
const DataTypeRecord kDynamicDataRecord = {
    kDynamicDataDescriptor, &kDataObjectRecord.descriptor, kNoProperties,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    &NewDataObject<DynamicData>, &NewDataArray<DynamicData>, 0, &g_dynamicDataType};
const DataTypeRecord kDynamicPropertyRecord = {
    kDynamicPropertyDescriptor, &kDataObjectRecord.descriptor, kDynamicPropertyProperties,
    OSTIK_TABLE_ACCESSORS(DynamicProperty), 0, &g_dynamicPropertyType};
const DataTypeRecord kKeyAnyValueRecord = {
    kKeyAnyValueDescriptor, &kDynamicDataDescriptor, kKeyAnyValueProperties,
    OSTIK_TABLE_ACCESSORS(KeyAnyValue), 0, &g_keyAnyValueType};
const DataTypeRecord kMessageRecord = {
    kMessageDescriptor, &kDynamicDataDescriptor, kMessageProperties,
    OSTIK_TABLE_ACCESSORS(LocalizableMessage), 0, &g_messageType};

const TypeUnit kCoreUnit = {&kPravlModuleDescriptor, kCoreTypeList, kCoreTypeCount};

}  // namespace

const ModuleDescriptor kPravlModuleDescriptor = {
    "pravl", &g_pravlIndex, nullptr, kPravlVersions, kPravlParents, g_pravlPublic,
    g_pravlInternal, 0, 3, 2, 0, 0, 2, -1};

const TypeListEntry kCoreTypeList[] = {
    DataTypeEntry(kDynamicArrayRecord), DataTypeEntry(kDynamicDataRecord),
    DataTypeEntry(kDynamicPropertyRecord), DataTypeEntry(kKeyAnyValueRecord),
    DataTypeEntry(kMessageRecord)};

const Type* DynamicArray::GetType() const { return g_dynamicArrayType; }
const Type* DynamicProperty::GetType() const { return g_dynamicPropertyType; }
const Type* KeyAnyValue::GetType() const { return g_keyAnyValueType; }
const Type* LocalizableMessage::GetType() const { return g_messageType; }

DataArray<Any>* DynamicArray::GetVal() { return GetOrCreateArray(val); }
DataArray<KeyAnyValue>* LocalizableMessage::GetArg() { return GetOrCreateArray(arg); }

template <> const Type* GetType<DynamicArray>() { return g_dynamicArrayType; }
template <> const Type* GetType<DynamicData>() { return g_dynamicDataType; }
template <> const Type* GetType<DynamicProperty>() { return g_dynamicPropertyType; }
template <> const Type* GetType<KeyAnyValue>() { return g_keyAnyValueType; }
template <> const Type* GetType<LocalizableMessage>() { return g_messageType; }

// --- pravl.fault ------------------------------------------------------------

namespace Fault {

namespace {

const Type* g_types[14] = {};

#define OSTIK_FAULT_DESCRIPTOR(Name) \
    const TypeDescriptor k##Name##Descriptor = {TypeKind::Fault, "pravl.fault." #Name, #Name, kV0};
OSTIK_FAULT_DESCRIPTOR(HostCommunication)
OSTIK_FAULT_DESCRIPTOR(HostNotConnected)
OSTIK_FAULT_DESCRIPTOR(HostNotReachable)
OSTIK_FAULT_DESCRIPTOR(InvalidArgument)
OSTIK_FAULT_DESCRIPTOR(InvalidRequest)
OSTIK_FAULT_DESCRIPTOR(InvalidType)
OSTIK_FAULT_DESCRIPTOR(ManagedObjectNotFound)
OSTIK_FAULT_DESCRIPTOR(MethodNotFound)
OSTIK_FAULT_DESCRIPTOR(NotImplemented)
OSTIK_FAULT_DESCRIPTOR(NotSupported)
OSTIK_FAULT_DESCRIPTOR(RequestCanceled)
OSTIK_FAULT_DESCRIPTOR(SecurityError)
OSTIK_FAULT_DESCRIPTOR(SystemError)
OSTIK_FAULT_DESCRIPTOR(UnexpectedFault)
#undef OSTIK_FAULT_DESCRIPTOR

const PropertyRecord kInvalidArgumentProperties[] = {
    {&kPropertyPathTypeDescriptor, PropertyOptional, "invalidProperty", nullptr, kV0,
     offsetof(InvalidArgument, invalidProperty)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kInvalidTypeProperties[] = {
    {&kPropertyPathTypeDescriptor, PropertyOptional, "argument", nullptr, kV0,
     offsetof(InvalidType, argument)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kManagedObjectNotFoundProperties[] = {
    {&kManagedObjectRecord.descriptor, 0, "obj", nullptr, kV0,
     offsetof(ManagedObjectNotFound, obj)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kMethodNotFoundProperties[] = {
    {&kManagedObjectRecord.descriptor, 0, "receiver", nullptr, kV0,
     offsetof(MethodNotFound, receiver)},
    {&kStringTypeDescriptor, 0, "method", nullptr, kV0, offsetof(MethodNotFound, method)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kSystemErrorProperties[] = {
    {&kStringTypeDescriptor, 0, "reason", nullptr, kV0, offsetof(SystemError, reason)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kUnexpectedFaultProperties[] = {
    {&kTypeNameTypeDescriptor, 0, "faultName", nullptr, kV0,
     offsetof(UnexpectedFault, faultName)},
    {&kMethodFaultRecord.descriptor, PropertyOptional, "fault", nullptr, kV0,
     offsetof(UnexpectedFault, fault)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};

// A fault without own properties has no accessors but the two factories.
#define OSTIK_PLAIN_FAULT_RECORD(Name, Base, slot)                                            \
    const DataTypeRecord k##Name##Record = {                                                  \
        k##Name##Descriptor, Base, kNoProperties, nullptr, nullptr, nullptr, nullptr, nullptr, \
        nullptr, &NewDataObject<Name>, &NewDataArray<Name>, 0, &g_types[slot]};
#define OSTIK_FAULT_RECORD(Name, Base, slot)                                        \
    const DataTypeRecord k##Name##Record = {k##Name##Descriptor, Base,              \
                                            k##Name##Properties,                    \
                                            OSTIK_TABLE_ACCESSORS(Name), 0, &g_types[slot]};

const TypeDescriptor* const kRuntime = &kRuntimeFaultRecord.descriptor;
OSTIK_PLAIN_FAULT_RECORD(HostCommunication, kRuntime, 0)
OSTIK_PLAIN_FAULT_RECORD(HostNotConnected, &kHostCommunicationDescriptor, 1)
OSTIK_PLAIN_FAULT_RECORD(HostNotReachable, &kHostCommunicationDescriptor, 2)
OSTIK_FAULT_RECORD(InvalidArgument, kRuntime, 3)
OSTIK_PLAIN_FAULT_RECORD(InvalidRequest, kRuntime, 4)
OSTIK_FAULT_RECORD(InvalidType, &kInvalidRequestDescriptor, 5)
OSTIK_FAULT_RECORD(ManagedObjectNotFound, kRuntime, 6)
OSTIK_FAULT_RECORD(MethodNotFound, &kInvalidRequestDescriptor, 7)
OSTIK_PLAIN_FAULT_RECORD(NotImplemented, kRuntime, 8)
OSTIK_PLAIN_FAULT_RECORD(NotSupported, kRuntime, 9)
OSTIK_PLAIN_FAULT_RECORD(RequestCanceled, kRuntime, 10)
OSTIK_PLAIN_FAULT_RECORD(SecurityError, kRuntime, 11)
OSTIK_FAULT_RECORD(SystemError, kRuntime, 12)
OSTIK_FAULT_RECORD(UnexpectedFault, kRuntime, 13)
#undef OSTIK_PLAIN_FAULT_RECORD
#undef OSTIK_FAULT_RECORD

const TypeUnit kFaultUnit = {&kPravlModuleDescriptor, kFaultTypeList, kFaultTypeCount};

}  // namespace

const TypeListEntry kFaultTypeList[] = {
    DataTypeEntry(kHostCommunicationRecord), DataTypeEntry(kHostNotConnectedRecord),
    DataTypeEntry(kHostNotReachableRecord),  DataTypeEntry(kInvalidArgumentRecord),
    DataTypeEntry(kInvalidRequestRecord),    DataTypeEntry(kInvalidTypeRecord),
    DataTypeEntry(kManagedObjectNotFoundRecord), DataTypeEntry(kMethodNotFoundRecord),
    DataTypeEntry(kNotImplementedRecord),    DataTypeEntry(kNotSupportedRecord),
    DataTypeEntry(kRequestCanceledRecord),   DataTypeEntry(kSecurityErrorRecord),
    DataTypeEntry(kSystemErrorRecord),       DataTypeEntry(kUnexpectedFaultRecord)};

const Type* HostCommunication::GetType() const { return g_types[0]; }
const Type* HostNotConnected::GetType() const { return g_types[1]; }
const Type* HostNotReachable::GetType() const { return g_types[2]; }
const Type* InvalidArgument::GetType() const { return g_types[3]; }
const Type* InvalidRequest::GetType() const { return g_types[4]; }
const Type* InvalidType::GetType() const { return g_types[5]; }
const Type* ManagedObjectNotFound::GetType() const { return g_types[6]; }
const Type* MethodNotFound::GetType() const { return g_types[7]; }
const Type* NotImplemented::GetType() const { return g_types[8]; }
const Type* NotSupported::GetType() const { return g_types[9]; }
const Type* RequestCanceled::GetType() const { return g_types[10]; }
const Type* SecurityError::GetType() const { return g_types[11]; }
const Type* SystemError::GetType() const { return g_types[12]; }
const Type* UnexpectedFault::GetType() const { return g_types[13]; }

InvalidArgument::Exception::Exception(const Quillet::Optional<std::string>& invalidProperty)
    : RuntimeFault::Exception([&] {
          auto* fault = new InvalidArgument();
          if (invalidProperty.IsSet()) fault->invalidProperty = PropertyPath(*invalidProperty);
          return fault;
      }()) {}

}  // namespace Fault

template <> const Type* GetType<Fault::HostCommunication>() { return Fault::g_types[0]; }
template <> const Type* GetType<Fault::HostNotConnected>() { return Fault::g_types[1]; }
template <> const Type* GetType<Fault::HostNotReachable>() { return Fault::g_types[2]; }
template <> const Type* GetType<Fault::InvalidArgument>() { return Fault::g_types[3]; }
template <> const Type* GetType<Fault::InvalidRequest>() { return Fault::g_types[4]; }
template <> const Type* GetType<Fault::InvalidType>() { return Fault::g_types[5]; }
template <> const Type* GetType<Fault::ManagedObjectNotFound>() { return Fault::g_types[6]; }
template <> const Type* GetType<Fault::MethodNotFound>() { return Fault::g_types[7]; }
template <> const Type* GetType<Fault::NotImplemented>() { return Fault::g_types[8]; }
template <> const Type* GetType<Fault::NotSupported>() { return Fault::g_types[9]; }
template <> const Type* GetType<Fault::RequestCanceled>() { return Fault::g_types[10]; }
template <> const Type* GetType<Fault::SecurityError>() { return Fault::g_types[11]; }
template <> const Type* GetType<Fault::SystemError>() { return Fault::g_types[12]; }
template <> const Type* GetType<Fault::UnexpectedFault>() { return Fault::g_types[13]; }

void RegisterFrameworkModules() {
    RegisterTypeUnit(kCoreUnit);
    RegisterTypeUnit(Fault::kFaultUnit);
    RegisterTypeUnit(Infra::kInfraUnit);
}

}  // namespace Ostik
