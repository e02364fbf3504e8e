#include "ostik/typeSystem/Type.h"

#include <algorithm>
#include <string>
#include <typeinfo>

#include "quillet/system/Exception.h"
#include "quillet/system/Panic.h"
#include "quillet/system/DateTime.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"

namespace Ostik {

namespace Detail {

Version* ResolveVersionName(const char* versionName, const std::string& user) {
    VersionMap* map = VersionMap::Get();
    Version* version =
        map && versionName ? map->FindVersionUnlocked(versionName) : nullptr;
    if (!version) {
        Quillet::System::Panic("Unknown version '" + std::string(versionName ? versionName : "") +
                               "' of '" + user + "'");
    }
    return version;
}

void ThrowTypeNameMismatch(const Type* expected, const Type* found) {
    throw Quillet::TypeMismatchException(
        "Type Mismatch: expected: " + (expected ? expected->GetName() : std::string("(null)")) +
        ", found: " + (found ? found->GetName() : std::string("(null)")));
}

std::string Capitalize(const std::string& text) {
    std::string out = text;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
    return out;
}

}  // namespace Detail

// --- Type -----------------------------------------------------------------

Type::Type(const TypeDescriptor& d)
    : _name(d.name),
      _wireName(d.wireName ? d.wireName : ""),
      _kind(d.kind),
      _version(Detail::ResolveVersionName(d.versionName, d.name)) {}

Type::Type(std::string name, std::string wireName, TypeKind kind, Version* version)
    : _name(std::move(name)), _wireName(std::move(wireName)), _kind(kind), _version(version) {}

Type::~Type() { delete _arrayType.load(); }

const ArrayType* Type::GetArrayType() const {
    ArrayType* current = _arrayType.load(std::memory_order_acquire);
    if (current) return current;
    auto* made = new ArrayType(*this);
    if (_arrayType.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread published first
    return current;
}

// --- ArrayType ------------------------------------------------------------

namespace {
std::string ArrayWireName(const std::string& elementWireName) {
    return elementWireName.empty() ? std::string() : "ArrayOf" + Detail::Capitalize(elementWireName);
}

template <class T>
Quillet::Ref<Any> NewArray() {
    return Quillet::Ref<Any>(new Array<T>());
}
}  // namespace

ArrayType::ArrayType(const Type& elementType)
    : Type(elementType.GetName() + "[]", ArrayWireName(elementType.GetWireName()),
           TypeKind::Array, elementType.GetVersion()),
      _elementType(&elementType) {}

Quillet::Ref<Any> ArrayType::CreateArray() const {
    switch (_elementType->GetKind()) {
        case TypeKind::Any:
            return Quillet::Ref<Any>(new DataArray<Any>(_elementType));
        case TypeKind::Boolean: return NewArray<bool>();
        case TypeKind::Byte: return NewArray<signed char>();
        case TypeKind::Short: return NewArray<short>();
        case TypeKind::Int: return NewArray<int>();
        case TypeKind::Long: return NewArray<long>();
        case TypeKind::Float: return NewArray<float>();
        case TypeKind::Double: return NewArray<double>();
        case TypeKind::String: return NewArray<std::string>();
        case TypeKind::DateTime:
            return NewArray<Quillet::System::DateTime>();
        case TypeKind::Uri: return NewArray<Uri>();
        case TypeKind::Binary: return NewArray<std::vector<unsigned char>>();
        case TypeKind::TypeName: return NewArray<TypeName>();
        case TypeKind::MethodName: return NewArray<MethodName>();
        case TypeKind::PropertyPath: return NewArray<PropertyPath>();
        case TypeKind::Enum:
            return AsEnumType(_elementType)->CreateArray();
        case TypeKind::DataObject:
        case TypeKind::Fault:
            return AsDataObjectType(_elementType)->CreateArray();
        case TypeKind::ManagedObject:
            return Quillet::Ref<Any>(new DataArray<MoRef>(Ostik::GetType<MoRef>()));
        default:
            throw Quillet::NotSupportedException();
    }
}

// --- DataObjectType -------------------------------------------------------

DataObjectType::DataObjectType(const DataTypeRecord& record)
    : Type(record.descriptor), _record(record) {
    uint32_t index = 0;
    for (const PropertyRecord* p = record.properties; p && p->name; ++p, ++index) {
        _own.push_back(CreateDataProperty(record, *p, index));
        _properties.push_back(_own.back().get());
        if (!(index == 0 && record.leadingOwnProperty == 1)) ++_ownCount;
    }
}

DataObjectType::~DataObjectType() = default;

Quillet::Ref<DataObject> DataObjectType::CreateInstance() const {
    if (!_record.newInstance) throw Quillet::TypeMismatchException(GetName());
    return Quillet::Ref<DataObject>(_record.newInstance(_record));
}

Quillet::Ref<Any> DataObjectType::CreateArray() const {
    if (!_record.newArray) throw Quillet::TypeMismatchException(GetName());
    return Quillet::Ref<Any>(_record.newArray(_record));
}

DataProperty* DataObjectType::FindProperty(std::string_view name) const {
    for (auto it = _properties.rbegin(); it != _properties.rend(); ++it) {
        if ((*it)->GetName() == name) return *it;
    }
    return nullptr;
}

bool DataObjectType::IsSubtypeOf(const Type* type) const {
    for (const Type* t = this; t; t = t->GetBaseType()) {
        if (t == type) return true;
    }
    return false;
}

void DataObjectType::GetProperties(std::vector<DataProperty*>& out) const {
    out.insert(out.end(), _properties.begin(), _properties.end());
}

DataProperty* DataObjectType::GetOwnProperty(uint32_t memberIndex) const {
    return memberIndex < _own.size() ? _own[memberIndex].get() : nullptr;
}

void DataObjectType::Finalize() {
    if (_finalized) return;
    if (_finalizing) Quillet::System::Panic("Type '" + GetName() + "' is its own base type");
    _finalizing = true;
    if (_record.baseDescriptor) {
        const Type* base = TypeRegistry::Get()->GetType(_record.baseDescriptor->name);
        auto* dataBase = const_cast<DataObjectType*>(AsDataObjectType(base));
        dataBase->Finalize();
        _baseType = dataBase;
        const size_t leading = _record.leadingOwnProperty == 1 && !_own.empty() ? 1 : 0;
        _properties.insert(_properties.begin() + leading, dataBase->_properties.begin(),
                           dataBase->_properties.end());
    }
    _finalizing = false;
    _finalized = true;
}

DataObjectType* CreateDataObjectType(const DataTypeRecord& record) {
    auto* type = new DataObjectType(record);
    if (record.typeSlot && !*record.typeSlot) *record.typeSlot = type;
    TypeRegistry* registry = TypeRegistry::Get();
    if (registry && registry->IsFinalized()) type->Finalize();
    return type;
}

// --- EnumType -------------------------------------------------------------

EnumType::EnumType(const EnumTypeRecord& record, const EnumOps& ops)
    : Type(record.descriptor), _ops(ops) {
    int32_t index = 0;
    for (const char* const* n = record.valueNames; n && *n; ++n, ++index) {
        _byName[*n] = index;  // a repeated name takes the later index
        _names.emplace_back(*n);
    }
    _byName.max_load_factor(1.0f);
}

int32_t EnumType::GetValue(std::string_view name) const {
    auto it = _byName.find(std::string(name));
    if (it == _byName.end()) throw Quillet::InvalidArgumentException(std::string(name));
    return it->second;
}

const std::string& EnumType::GetValueName(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= _names.size()) {
        throw Quillet::InvalidArgumentException(std::to_string(index));
    }
    return _names[index];
}

const std::string& EnumType::GetName(Any* boxed) const {
    return GetValueName(_ops.unbox(*this, boxed));
}

int32_t EnumType::GetIndex(Any* boxed) const { return _ops.unbox(*this, boxed); }

Quillet::Ref<Any> EnumType::CreateValue(std::string_view name) const {
    return Quillet::Ref<Any>(_ops.box(*this, GetValue(name)));
}

Quillet::Ref<Any> EnumType::CreateValueAt(int32_t index) const {
    GetValueName(index);  // range check
    return Quillet::Ref<Any>(_ops.box(*this, index));
}

Quillet::Ref<Any> EnumType::NamesFromArray(Any* array) const {
    Quillet::Ref<Any> out;
    _ops.toNames(*this, array, out);
    return out;
}

Quillet::Ref<Any> EnumType::ArrayFromNames(Any* names) const {
    return Quillet::Ref<Any>(_ops.fromNames(*this, names));
}

Quillet::Ref<Any> EnumType::CreateArray() const { return Quillet::Ref<Any>(_ops.newArray(*this)); }

EnumType* CreateEnumType(const EnumTypeRecord& record, const EnumOps& ops) {
    auto* type = new EnumType(record, ops);
    if (record.typeSlot && !*record.typeSlot) *record.typeSlot = type;
    return type;
}

// --- ManagedObjectType ----------------------------------------------------

ManagedObjectType::ManagedObjectType(const ManagedTypeRecord& record)
    : Type(record.descriptor), _record(record), _propertyIndex(record.propertyIndex) {
    uint32_t member = 0;
    for (const MethodRecord* m = record.methods; m && m->name; ++m, ++member) {
        auto* method = new ManagedMethodImpl(*this, *m, record.dispatch, member);
        Quillet::Ref<ManagedMethod> held(method);
        method->SetIndex(static_cast<int32_t>(member));
        _held.push_back(held);
        _ownMethods.push_back(method);
        _members.emplace(method->GetName(), held);  // the first of a name stays
        if (record.members) record.members[member] = method;
    }
    for (const PropertyRecord* p = record.properties; p && p->name; ++p, ++member) {
        _ownProperties.push_back(
            std::make_unique<ManagedPropertyImpl>(*this, *p, record.dispatch, member));
        ManagedPropertyImpl* property = _ownProperties.back().get();
        _properties.push_back(property);
        ManagedMethod* getter = property->GetGetter();
        _held.emplace_back(getter);
        _members.emplace(getter->GetName(), Quillet::Ref<ManagedMethod>(getter));
        if (record.members) record.members[member] = getter;
    }
}

ManagedObjectType::~ManagedObjectType() = default;

ManagedMethod* ManagedObjectType::FindMember(std::string_view name) const {
    auto it = _members.find(name);
    return it == _members.end() ? nullptr : it->second.GetPtr();
}

ManagedProperty* ManagedObjectType::FindProperty(std::string_view name) const {
    if (_propertyIndex) {
        int32_t index = _propertyIndex(name.data(), name.size());
        if (index < 0 || static_cast<size_t>(index) >= _properties.size()) return nullptr;
        return _properties[index];
    }
    for (ManagedProperty* p : _properties) {
        if (p->GetName() == name) return p;
    }
    return nullptr;
}

ManagedMethod* ManagedObjectType::FindMethodByWireName(std::string_view wireName) const {
    static constexpr std::string_view kTask = "_Task";
    const bool taskSuffix = GetVersion() && (GetVersion()->GetFlags() & VersionFlagTaskSuffix);
    for (const auto& [name, method] : _members) {
        if (method->GetProperty()) continue;
        const std::string& wire = method->GetWireName();
        if (wire == wireName) return method.GetPtr();
        if (taskSuffix && wire.size() > kTask.size() &&
            std::string_view(wire).substr(wire.size() - kTask.size()) == kTask &&
            std::string_view(wire).substr(0, wire.size() - kTask.size()) == wireName) {
            return method.GetPtr();
        }
    }
    return nullptr;
}

void ManagedObjectType::ListMethods(std::vector<ManagedMethod*>& out, bool includeInherited) const {
    const size_t own = _ownMethods.size();
    if (includeInherited) {
        out.assign(_inheritedMethods + own, nullptr);
        for (const auto& [name, method] : _members) {
            if (method->GetProperty()) continue;
            int32_t index = method->GetIndex();
            if (index >= 0 && static_cast<size_t>(index) < out.size()) out[index] = method.GetPtr();
        }
    } else {
        out.assign(own, nullptr);
        for (ManagedMethodImpl* method : _ownMethods) {
            int64_t index = static_cast<int64_t>(method->GetIndex()) - _inheritedMethods;
            if (index >= 0 && static_cast<size_t>(index) < own) out[index] = method;
        }
    }
}

void ManagedObjectType::GetProperties(std::vector<ManagedProperty*>& out) const {
    out.insert(out.end(), _properties.begin(), _properties.end());
}

bool ManagedObjectType::IsSubtypeOf(const Type* type) const {
    for (const Type* t = this; t; t = t->GetBaseType()) {
        if (t == type) return true;
    }
    return false;
}

Quillet::Ref<Quillet::Object> ManagedObjectType::CreateStubObject(MoRef* reference,
                                                                   StubAdapter* adapter,
                                                                   RequestContext* context) const {
    if (!_record.createStub) throw Quillet::NotSupportedException();
    return Quillet::Ref<Quillet::Object>(_record.createStub(reference, adapter, context));
}

Quillet::Ref<Quillet::Object> ManagedObjectType::CreateStub(const std::string& id,
                                                             StubAdapter* adapter) const {
    return CreateStub(id, adapter, nullptr);
}

Quillet::Ref<Quillet::Object> ManagedObjectType::CreateStub(const std::string& id,
                                                             StubAdapter* adapter,
                                                             RequestContext* context) const {
    Quillet::Ref<MoRef> reference =
        MoRef::CreateWithServerGuid(this, id, adapter->GetServerGuid());
    return CreateStubObject(reference.GetPtr(), adapter, context);
}

void ManagedObjectType::Finalize() {
    if (_finalized) return;
    if (_finalizing) Quillet::System::Panic("Type '" + GetName() + "' is its own base type");
    _finalizing = true;
    const ManagedObjectType* base = nullptr;
    if (_record.baseDescriptor) {
        const Type* found = TypeRegistry::Get()->GetType(_record.baseDescriptor->name);
        auto* managedBase = const_cast<ManagedObjectType*>(AsManagedObjectType(found));
        managedBase->Finalize();
        base = managedBase;
        _baseType = base;

        _inheritedMethods = base->GetMemberCount() - static_cast<uint32_t>(base->_properties.size());
        for (size_t i = 0; i < _ownMethods.size(); ++i) {
            _ownMethods[i]->SetIndex(static_cast<int32_t>(i + _inheritedMethods));
        }
        for (const auto& [name, method] : base->_members) _members.emplace(name, method);
    }
    if (base && !base->_properties.empty()) {
        if (!_ownProperties.empty()) {
            std::vector<ManagedProperty*> list = base->_properties;
            for (auto& own : _ownProperties) {
                ManagedProperty* namesake = base->FindProperty(own->GetName());
                if (namesake && namesake->GetIndex() >= 0 &&
                    static_cast<size_t>(namesake->GetIndex()) < list.size()) {
                    own->SetIndex(namesake->GetIndex());
                    list[namesake->GetIndex()] = own.get();
                } else {
                    own->SetIndex(static_cast<int32_t>(list.size()));
                    list.push_back(own.get());
                }
            }
            _properties = std::move(list);
        } else {
            _properties = base->_properties;
            _propertyIndex = base->_propertyIndex;
        }
    } else {
        for (size_t i = 0; i < _ownProperties.size(); ++i) {
            _ownProperties[i]->SetIndex(static_cast<int32_t>(i));
        }
    }
    _finalizing = false;
    _finalized = true;
}

ManagedObjectType* CreateManagedObjectType(const ManagedTypeRecord& record) {
    auto* type = new ManagedObjectType(record);
    if (record.typeSlot && !*record.typeSlot) *record.typeSlot = type;
    return type;
}

// --- Checked casts --------------------------------------------------------

namespace {
template <class To>
const To* CheckedTypeCast(const Type* type) {
    if (!type) return nullptr;
    auto* to = dynamic_cast<const To*>(type);
    if (!to) Quillet::ThrowTypeMismatchException(typeid(To), typeid(*type));
    return to;
}
}  // namespace

const DataObjectType* AsDataObjectType(const Type* type) {
    return CheckedTypeCast<DataObjectType>(type);
}
const EnumType* AsEnumType(const Type* type) { return CheckedTypeCast<EnumType>(type); }
const ManagedObjectType* AsManagedObjectType(const Type* type) {
    return CheckedTypeCast<ManagedObjectType>(type);
}

}  // namespace Ostik
