#pragma once
// The framework's core data types (module "pravl") that carry loosely typed
// content, the records of the module and of its fault unit, and the
// registration of the framework's own modules.

#include <string>

#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

class KeyAnyValue;

// An array of any values carried as one data object.
class DynamicArray : public DataObject {
public:
    const Type* GetType() const override;
    DataArray<Any>* GetVal();  // made empty on first use

    Quillet::Ref<DataArray<Any>> val;
};

// A property name (a path) and its value.
class DynamicProperty : public DataObject {
public:
    const Type* GetType() const override;

    PropertyPath name;
    Quillet::Ref<Any> val;
};

// A key and any value, as in message arguments.
class KeyAnyValue : public DynamicData {
public:
    const Type* GetType() const override;

    std::string key;
    Quillet::Ref<Any> value;
};

// A message key with arguments and an optional default text.
class LocalizableMessage : public DynamicData {
public:
    const Type* GetType() const override;
    DataArray<KeyAnyValue>* GetArg();  // made empty on first use

    std::string key;
    Quillet::Ref<DataArray<KeyAnyValue>> arg;
    Quillet::Optional<std::string> message;
};

template <> const Type* GetType<DynamicArray>();
template <> const Type* GetType<DynamicData>();
template <> const Type* GetType<DynamicProperty>();
template <> const Type* GetType<KeyAnyValue>();
template <> const Type* GetType<LocalizableMessage>();

// The core module: versions version2, version1 and version0, newest first.
extern const ModuleDescriptor kPravlModuleDescriptor;
// The core unit's type list: DynamicArray, DynamicData, DynamicProperty,
// KeyAnyValue, LocalizableMessage.
extern const TypeListEntry kCoreTypeList[];
inline constexpr uint32_t kCoreTypeCount = 5;

// Registers the framework's units: "pravl" (core data types), "pravl.fault"
// (the framework faults, same module) and "pravl.infra" (version
// negotiation). The generated RegisterAllSchemaModules calls it first.
void RegisterFrameworkModules();

}  // namespace Ostik
