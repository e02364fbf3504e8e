#include "kvx/common/KvxResultFilter.h"

#include <mutex>

#include "kvx/common/KvxConfig.h"
#include "ostik/soap/Deserializer.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;
using namespace Ostik;

const char kKvxResultFilterDirectory[] = "/opt/tolvex/qel/qel/";

namespace {

const char kFileName[] = "kvxResultFilter.xml";

std::mutex g_lock;
Ref<KvxResultFilter>& Instance() {
    static Ref<KvxResultFilter> instance;
    return instance;
}

bool IsExactly(const DataObject* object, const char* typeName) {
    return object->GetDataType() == TypeRegistry::Get()->FindType(typeName);
}

bool IsA(const DataObject* object, const char* typeName) {
    const Type* type = TypeRegistry::Get()->FindType(typeName);
    return type && object->GetDataType()->IsSubtypeOf(type);
}

// The value of a sibling property of the same object; null when it is unset
// or of another kind.
template <class T>
const Primitive<T>* Sibling(DataObject* object, const char* name, Ref<Any>& held) {
    const DataProperty* property = object->GetDataType()->FindProperty(name);
    held = property ? property->GetValue(object) : nullptr;
    return dynamic_cast<const Primitive<T>*>(held.GetPtr());
}

// The three properties whose default is a value of the object itself: the
// mapped length is the disk's size, an option that can be created can be
// upgraded to, and a datastore's largest memory file is its largest file.
bool FromObject(const DataProperty* property, DataObject* object, Ref<Any>& value) {
    const std::string& name = property->GetName();
    Ref<Any> held;
    if (name == "mapLength" && IsExactly(object, "zund.host.DiskBlockInfo")) {
        if (auto* size = Sibling<long>(object, "size", held)) value = Box(size->value);
        return true;
    }
    if (name == "upgradeSupported" && IsExactly(object, "zund.vm.ConfigOptionDescriptor")) {
        auto* created = Sibling<bool>(object, "createSupported", held);
        value = GetBoxedBool(created && created->value);
        return true;
    }
    if (name == "maxMemoryFileSize" && IsA(object, "zund.Datastore.Info")) {
        if (auto* largest = Sibling<long>(object, "maxFileSize", held)) value = Box(largest->value);
        return true;
    }
    return false;
}

}  // namespace

Ref<Any> KvxResultFilter::FindDefault(const DataProperty* property, DataObject* object) const {
    auto found = _table.find(property);
    if (found != _table.end()) return Ref<Any>(found->second->Clone());
    const std::string& name = property->GetName();
    for (const Type* base = object->GetDataType()->GetBaseType(); base;
         base = base->GetBaseType()) {
        const auto* baseType = dynamic_cast<const DataObjectType*>(base);
        const DataProperty* inherited = baseType ? baseType->FindProperty(name) : nullptr;
        if (!inherited) {
            QUILLET_LOG(KvxLog::ResultFilter(), Level::Error,
                        "[KvxResultFilter] Property %1,%2 not found",
                        object->GetDataType()->GetName(), name);
            continue;
        }
        found = _table.find(inherited);
        if (found != _table.end()) return Ref<Any>(found->second->Clone());
    }
    return nullptr;
}

void KvxResultFilter::FillProperties(const MissingPropertyList& missing) {
    for (const MissingPropertyEntry& entry : missing) {
        const DataProperty* property = entry.property;
        DataObject* object = entry.object.GetPtr();
        Ref<Any> value;
        if (!FromObject(property, object, value)) value = FindDefault(property, object);
        if (!value) continue;
        try {
            if (property->GetType()->GetKind() == TypeKind::TypeName) {
                auto* text = dynamic_cast<Primitive<std::string>*>(value.GetPtr());
                if (!text) {
                    Quillet::ThrowTypeMismatchException(typeid(Primitive<std::string>),
                                                        typeid(*value));
                }
                value = Box(TypeName(text->value));
            }
            property->SetValue(object, value.GetPtr());
        } catch (const Quillet::Exception&) {
            QUILLET_LOG(KvxLog::ResultFilter(), Level::Error,
                        "[KvxResultFilter] Error when setting property %1 on %2",
                        property->GetName(), object->GetDataType()->GetName());
            throw;
        }
    }
}

namespace {

KvxResultFilter::Table LoadTable(const std::string& path) {
    Ref<Quillet::Reader> reader;
    Quillet::System::GetSystemFactory()->CreateFileReader(path, reader);
    Ref<Any> result;
    DeserializeFromReader(reader.GetPtr(), result, nullptr, nullptr, nullptr,
                          &GetServerGuidDefaults());
    const auto* entries = dynamic_cast<const DataArrayBase*>(result.GetPtr());
    const Type* keyAnyValue = GetType<KeyAnyValue>();
    if (!entries || entries->GetLength() == 0 ||
        !AsDataObjectType(entries->GetElementType())->IsSubtypeOf(keyAnyValue)) {
        throw Quillet::NotInitializedException("Cannot read table from file", path);
    }
    KvxResultFilter::Table table;
    for (const Ref<Any>& element : entries->elements) {
        const auto* entry = dynamic_cast<const KeyAnyValue*>(element.GetPtr());
        if (!entry) throw Quillet::NotInitializedException("Cannot read table from file", path);
        // Keys that do not name a property are refused rather than ignored,
        // so that a mistyped entry cannot go unnoticed.
        const size_t slash = entry->key.find('/');
        if (slash == std::string::npos)
            throw Quillet::InvalidArgumentException("Filter key without '/': " + entry->key);
        const std::string typeName = entry->key.substr(0, slash);
        const std::string propertyName = entry->key.substr(slash + 1);
        const DataObjectType* type = AsDataObjectType(TypeRegistry::Get()->GetType(typeName));
        const DataProperty* property = type->FindProperty(propertyName);
        if (!property)
            throw Quillet::NotFoundException("No property " + propertyName + " in " + typeName);
        table[property] = entry->value;
        QUILLET_LOG(KvxLog::ResultFilter(), Level::Verbose,
                    "Found default value for property %1/%2", type->GetName(),
                    property->GetName());
    }
    return table;
}

}  // namespace

bool KvxResultFilter_Init(const std::string& directory) {
    try {
        const std::string path = directory + kFileName;
        QUILLET_LOG(KvxLog::ResultFilter(), Level::Info, "Looking for kvx result filter at %1",
                    path);
        Ref<KvxResultFilter> filter(new KvxResultFilter(LoadTable(path)));
        std::lock_guard<std::mutex> guard(g_lock);
        Instance() = filter;
        return true;
    } catch (const std::exception& e) {
        QUILLET_LOG(KvxLog::ResultFilter(), Level::Error, "KvxResultFilter::Init threw %1", &e);
        std::lock_guard<std::mutex> guard(g_lock);
        Instance() = nullptr;
        return false;
    }
}

Ref<KvxResultFilter> KvxResultFilter_Get() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Instance();
}
