#include "ostik/typeSystem/Field.h"

#include <string>
#include <typeinfo>

#include "quillet/system/Exception.h"
#include "quillet/system/Panic.h"
#include "quillet/system/DateTime.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"

namespace Ostik {

// --- FieldImpl ------------------------------------------------------------

template <class T>
FieldImpl<T>::FieldImpl(const PropertyRecord& record)
    : _descriptor(record.type),
      _name(record.name ? record.name : "result"),
      _privilegeId(record.privilegeId ? record.privilegeId : ""),
      _version(Detail::ResolveVersionName(record.versionName,
                                          record.name ? record.name : "result")),
      _flags(static_cast<uint32_t>(record.flags)),
      _isArray((record.flags & PropertyArray) != 0),
      _isSimple(record.type && IsSimpleKind(record.type->kind)) {}

template <class T>
const Type* FieldImpl<T>::GetType() const {
    if (_flags & PropertyLink) {
        const Type* text = Ostik::GetType<std::string>();
        return _isArray ? text->GetArrayType() : text;
    }
    return GetDeclaredType();
}

template <class T>
const Type* FieldImpl<T>::GetDeclaredType() const {
    const Type* resolved = _resolvedType.load(std::memory_order_acquire);
    if (resolved) return resolved;
    const Type* found = TypeRegistry::Get()->GetType(_descriptor->name);
    if (_isArray) found = found->GetArrayType();
    const Type* expected = nullptr;
    if (_resolvedType.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
        return found;
    }
    return expected;
}

template <class T>
bool FieldImpl<T>::IsVisibleIn(const Version* version) const {
    return !version || version->IsCompatible(_version);
}

template class FieldImpl<DataField>;
template class FieldImpl<DataProperty>;
template class FieldImpl<ManagedProperty>;

// --- DataPropertyImpl -----------------------------------------------------

DataPropertyImpl::DataPropertyImpl(const DataTypeRecord& record, const PropertyRecord& property,
                                   uint32_t index)
    : FieldImpl<DataProperty>(property), _record(record), _index(index) {}

void DataPropertyImpl::CheckKind(bool accepted) const {
    if (!accepted) throw Quillet::TypeMismatchException(GetType()->GetName());
}

const void* DataPropertyImpl::ReadAddress(DataObject* object) const {
    const void* address = _record.getAddress(_record, object, _index);
    if (!address) {
        throw Quillet::InvalidStateException("Unset data field: " +
                                             object->GetDataType()->GetName() + ", " + _name);
    }
    return address;
}

void DataPropertyImpl::Store(DataObject* object, const void* location) const {
    _record.set(_record, object, _index, location);
}

namespace {
TypeKind KindOf(const DataField& field) { return field.GetType()->GetKind(); }
bool IsTextKind(TypeKind k) {
    return k == TypeKind::String || k == TypeKind::TypeName || k == TypeKind::MethodName ||
           k == TypeKind::PropertyPath;
}
bool IsObjectKind(TypeKind k) {
    return k == TypeKind::Any || k == TypeKind::DataObject || k == TypeKind::Fault ||
           k == TypeKind::ManagedObject || k == TypeKind::Array;
}
}  // namespace

// A boolean member is a bool, or the byte of an optional boolean (0 or 1 when set).
bool DataPropertyImpl::GetBool(DataObject* object) const {
    CheckKind(KindOf(*this) == TypeKind::Boolean);
    return *static_cast<const unsigned char*>(ReadAddress(object)) != 0;
}
void DataPropertyImpl::SetBool(DataObject* object, bool value) const {
    CheckKind(KindOf(*this) == TypeKind::Boolean);
    Store(object, &value);
}

#define OSTIK_TYPED_PAIR(Name, T, kind)                                     \
    T DataPropertyImpl::Get##Name(DataObject* object) const {               \
        CheckKind(KindOf(*this) == kind);                                   \
        return *static_cast<const T*>(ReadAddress(object));                 \
    }                                                                       \
    void DataPropertyImpl::Set##Name(DataObject* object, T value) const {   \
        CheckKind(KindOf(*this) == kind);                                   \
        Store(object, &value);                                              \
    }
OSTIK_TYPED_PAIR(Byte, int8_t, TypeKind::Byte)
OSTIK_TYPED_PAIR(Short, int16_t, TypeKind::Short)
OSTIK_TYPED_PAIR(Int, int32_t, TypeKind::Int)
OSTIK_TYPED_PAIR(Long, int64_t, TypeKind::Long)
OSTIK_TYPED_PAIR(Float, float, TypeKind::Float)
OSTIK_TYPED_PAIR(Double, double, TypeKind::Double)
#undef OSTIK_TYPED_PAIR

void DataPropertyImpl::GetDateTime(DataObject* object, Quillet::System::DateTime& out) const {
    CheckKind(KindOf(*this) == TypeKind::DateTime);
    out = *static_cast<const Quillet::System::DateTime*>(ReadAddress(object));
}

void DataPropertyImpl::SetDateTime(DataObject* object,
                                   const Quillet::System::DateTime& value) const {
    CheckKind(KindOf(*this) == TypeKind::DateTime);
    Store(object, &value);
}

// Text members are std::string or a text class derived from it.
std::string DataPropertyImpl::GetUri(DataObject* object) const {
    CheckKind(KindOf(*this) == TypeKind::Uri);
    return *static_cast<const std::string*>(ReadAddress(object));
}
void DataPropertyImpl::SetUri(DataObject* object, const std::string& value) const {
    CheckKind(KindOf(*this) == TypeKind::Uri);
    Store(object, &value);
}

std::vector<unsigned char> DataPropertyImpl::GetBinary(DataObject* object) const {
    CheckKind(KindOf(*this) == TypeKind::Binary);
    return *static_cast<const std::vector<unsigned char>*>(ReadAddress(object));
}
void DataPropertyImpl::SetBinary(DataObject* object,
                                 const std::vector<unsigned char>& value) const {
    CheckKind(KindOf(*this) == TypeKind::Binary);
    Store(object, &value);
}

std::string DataPropertyImpl::GetString(DataObject* object) const {
    CheckKind(IsTextKind(KindOf(*this)));
    return *static_cast<const std::string*>(ReadAddress(object));
}
void DataPropertyImpl::SetString(DataObject* object, const std::string& value) const {
    CheckKind(IsTextKind(KindOf(*this)));
    Store(object, &value);
}

std::string DataPropertyImpl::GetEnumName(DataObject* object) const {
    CheckKind(KindOf(*this) == TypeKind::Enum);
    const EnumType* type = AsEnumType(GetType());
    ReadAddress(object);  // an unset optional enum has no name
    int32_t index = 0;
    _record.get(_record, object, _index, &index);
    return type->GetValueName(index);
}

void DataPropertyImpl::SetEnumName(DataObject* object, const std::string& value) const {
    CheckKind(KindOf(*this) == TypeKind::Enum);
    int32_t index = AsEnumType(GetType())->GetValue(value);
    Store(object, &index);
}

Quillet::Ref<Any> DataPropertyImpl::GetObject(DataObject* object) const {
    CheckKind(IsObjectKind(KindOf(*this)));
    Quillet::Ref<Any> out;
    _record.get(_record, object, _index, &out);
    return out;
}

void DataPropertyImpl::SetObject(DataObject* object, Any* value) const {
    CheckKind(IsObjectKind(KindOf(*this)));
    Quillet::Ref<Any> in(value);
    Store(object, &in);
}

bool DataPropertyImpl::IsSet(DataObject* object) const {
    return _record.isSet(_record, object, _index);
}

void DataPropertyImpl::Clear(DataObject* object) const {
    if (!IsOptional() || !_record.clear) {
        throw Quillet::TypeMismatchException("Non-optional data field is unset: " +
                                             object->GetDataType()->GetName() + ", " + _name);
    }
    _record.clear(_record, object, _index);
}

Quillet::Ref<Any> DataPropertyImpl::GetValue(DataObject* object) const {
    const Type* type = GetType();
    void* address = _record.getAddress(_record, object, _index);
    if (!address) {
        if (!IsOptional() && IsArray()) {
            Quillet::Ref<Any> out;
            _record.get(_record, object, _index, &out);
            return out;
        }
        return nullptr;
    }
    switch (type->GetKind()) {
        case TypeKind::Any:
        case TypeKind::DataObject:
        case TypeKind::Fault:
        case TypeKind::ManagedObject:
        case TypeKind::Array:
            return Quillet::Ref<Any>(static_cast<Any*>(address));
        case TypeKind::Boolean:
            return Quillet::Ref<Any>(GetBoxedBool(*static_cast<const unsigned char*>(address) != 0));
        case TypeKind::Byte: return Box(*static_cast<const signed char*>(address));
        case TypeKind::Short: return Box(*static_cast<const short*>(address));
        case TypeKind::Int: return Box(*static_cast<const int*>(address));
        case TypeKind::Long: return Box(*static_cast<const long*>(address));
        case TypeKind::Float: return Box(*static_cast<const float*>(address));
        case TypeKind::Double: return Box(*static_cast<const double*>(address));
        case TypeKind::String: return Box(*static_cast<const std::string*>(address));
        case TypeKind::DateTime:
            return Box(*static_cast<const Quillet::System::DateTime*>(address));
        case TypeKind::Uri: return Box(Uri(*static_cast<const std::string*>(address)));
        case TypeKind::Binary:
            return Box(*static_cast<const std::vector<unsigned char>*>(address));
        case TypeKind::TypeName: return Box(TypeName(*static_cast<const std::string*>(address)));
        case TypeKind::MethodName:
            return Box(MethodName(*static_cast<const std::string*>(address)));
        case TypeKind::PropertyPath:
            return Box(PropertyPath(*static_cast<const std::string*>(address)));
        case TypeKind::Enum:
            return AsEnumType(type)->CreateValueAt(*static_cast<const int32_t*>(address));
        default:
            throw Quillet::TypeMismatchException("Type Mismatch");
    }
}

namespace {
template <class T>
const T& Unbox(Any* value) {
    auto* boxed = dynamic_cast<Primitive<T>*>(value);
    if (!boxed) Quillet::ThrowTypeMismatchException(typeid(Primitive<T>), typeid(*value));
    return boxed->GetValue();
}
}  // namespace

void DataPropertyImpl::SetValue(DataObject* object, Any* value) const {
    const Type* type = GetType();
    const TypeKind kind = type->GetKind();
    if (!value) {
        if (IsOptional()) return Clear(object);
        if (kind == TypeKind::Any) return SetObject(object, nullptr);
        throw Quillet::TypeMismatchException("Non-optional data field is unset: " +
                                             object->GetDataType()->GetName() + ", " + _name);
    }
    switch (kind) {
        case TypeKind::Any: return SetObject(object, value);
        case TypeKind::Boolean: return SetBool(object, Unbox<bool>(value));
        case TypeKind::Byte: return SetByte(object, Unbox<signed char>(value));
        case TypeKind::Short: return SetShort(object, Unbox<short>(value));
        case TypeKind::Int: return SetInt(object, Unbox<int>(value));
        case TypeKind::Long: return SetLong(object, Unbox<long>(value));
        case TypeKind::Float: return SetFloat(object, Unbox<float>(value));
        case TypeKind::Double: return SetDouble(object, Unbox<double>(value));
        case TypeKind::String: return SetString(object, Unbox<std::string>(value));
        case TypeKind::DateTime:
            return SetDateTime(object, Unbox<Quillet::System::DateTime>(value));
        case TypeKind::Uri: return SetUri(object, Unbox<Uri>(value));
        case TypeKind::Binary: return SetBinary(object, Unbox<std::vector<unsigned char>>(value));
        case TypeKind::TypeName: return SetString(object, Unbox<TypeName>(value));
        case TypeKind::MethodName: return SetString(object, Unbox<MethodName>(value));
        case TypeKind::PropertyPath: return SetString(object, Unbox<PropertyPath>(value));
        case TypeKind::Enum: {
            int32_t index = AsEnumType(type)->GetOps().unbox(*AsEnumType(type), value);
            return Store(object, &index);
        }
        case TypeKind::DataObject:
        case TypeKind::Fault:
        case TypeKind::ManagedObject:
        case TypeKind::Array:
            if (value->GetType()->GetKind() != kind) {
                throw Quillet::TypeMismatchException("Type Mismatch");
            }
            return SetObject(object, value);
        default:
            throw Quillet::TypeMismatchException("Type Mismatch");
    }
}

void* DataPropertyImpl::GetAddress(DataObject* object) const {
    return _record.getAddress(_record, object, _index);
}

void DataPropertyImpl::Swap(DataObject* object, void* location) const {
    _record.swap(_record, object, _index, location);
}

// --- ManagedPropertyImpl --------------------------------------------------

ManagedPropertyImpl::ManagedPropertyImpl(const ManagedObjectType& owner,
                                         const PropertyRecord& property, DispatchFn dispatch,
                                         uint32_t memberIndex)
    : FieldImpl<ManagedProperty>(property), _owner(owner) {
    _getter = new ManagedMethodImpl(owner, property, this, dispatch, memberIndex);
    if (!(property.flags & PropertyReadOnly)) {
        throw Quillet::TypeMismatchException("Managed properties must be read-only");
    }
}

ManagedPropertyImpl::~ManagedPropertyImpl() = default;

ManagedMethod* ManagedPropertyImpl::GetGetter() const { return _getter.GetPtr(); }

// --- CustomDataFieldImpl --------------------------------------------------

const std::string& CustomDataFieldImpl::GetPrivilegeId() const {
    static const std::string kEmpty;
    return kEmpty;
}

bool CustomDataFieldImpl::IsVisibleIn(const Version* version) const {
    return !version || !_version || version->IsCompatible(_version);
}

// --- ManagedMethodImpl ----------------------------------------------------

ManagedMethodImpl::ManagedMethodImpl(const ManagedObjectType& owner, const MethodRecord& record,
                                     DispatchFn dispatch, uint32_t memberIndex)
    : _owner(owner),
      _name(record.name),
      _wireName(record.wireName ? record.wireName : record.name),
      _privilegeId(record.privilegeId ? record.privilegeId : ""),
      _flags(record.flags),
      _dispatchIndex(memberIndex),
      _faultDescriptors(record.faults),
      _dispatch(dispatch),
      _fullName(owner.GetName() + "." + record.name),
      _version(Detail::ResolveVersionName(record.versionName, _fullName)) {
    if (record.privilegeOverrides) {
        _privilegeOverrides = std::make_unique<std::unordered_map<std::string, std::string>>();
        for (const PrivilegeOverride* o = record.privilegeOverrides; o->typeName; ++o) {
            (*_privilegeOverrides)[o->typeName] = o->privilegeId ? o->privilegeId : "";
        }
    }
    for (const PropertyRecord* p = record.parameters; p && p->name; ++p) {
        _parameters.push_back(CreateParameterField(*p));
        _parameterList.push_back(_parameters.back().get());
    }
    if (record.result.type) _result = CreateParameterField(record.result);
}

ManagedMethodImpl::ManagedMethodImpl(const ManagedObjectType& owner,
                                     const PropertyRecord& property, ManagedProperty* ofProperty,
                                     DispatchFn dispatch, uint32_t memberIndex)
    : _owner(owner),
      _property(ofProperty),
      _name((property.type && property.type->kind == TypeKind::Boolean ? "Is" : "Get") +
            Detail::Capitalize(property.name)),
      _wireName(_name),
      _privilegeId(property.privilegeId ? property.privilegeId : ""),
      _flags(0),
      _dispatchIndex(memberIndex),
      _result(CreateParameterField(property)),
      _dispatch(dispatch),
      _fullName(owner.GetName() + "." + _name),
      _version(ofProperty->GetVersion()) {}

ManagedMethodImpl::~ManagedMethodImpl() { delete _faults.load(); }

const std::string& ManagedMethodImpl::GetPrivilegeId(const Type* type) const {
    if (_privilegeOverrides && type) {
        auto it = _privilegeOverrides->find(type->GetName());
        if (it != _privilegeOverrides->end()) return it->second;
    }
    return _privilegeId;
}

void ManagedMethodImpl::GetFaults(std::vector<const DataObjectType*>& out) const {
    std::vector<const DataObjectType*>* faults = _faults.load(std::memory_order_acquire);
    if (!faults) {
        auto made = std::make_unique<std::vector<const DataObjectType*>>();
        for (const TypeDescriptor* const* d = _faultDescriptors; d && *d; ++d) {
            made->push_back(AsDataObjectType(TypeRegistry::Get()->GetType((*d)->name)));
        }
        std::vector<const DataObjectType*>* expected = nullptr;
        if (_faults.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
            faults = made.release();
        } else {
            faults = expected;
        }
    }
    out = *faults;
}

void ManagedMethodImpl::Invoke(Quillet::Object* object, std::vector<Quillet::Ref<Any>>& arguments,
                               Quillet::Ref<Any>& result) const {
    if (auto* mixin = dynamic_cast<InvokeMixin*>(object)) {
        mixin->Invoke(*this, arguments, result);
        return;
    }
    InvokeDispatch(object, arguments, result);
}

void ManagedMethodImpl::InvokeDispatch(Quillet::Object* object,
                                       std::vector<Quillet::Ref<Any>>& arguments,
                                       Quillet::Ref<Any>& result) const {
    if (!_dispatch) throw Quillet::NotSupportedException();
    _dispatch(object, _dispatchIndex, arguments, result);
}

bool ManagedMethodImpl::IsVisibleIn(const Version* version) const {
    return !version || version->IsCompatible(_version);
}

const Type* ManagedMethodImpl::GetTaskType() const { return _version->GetTaskType(); }

// --- Factories ------------------------------------------------------------

std::unique_ptr<DataPropertyImpl> CreateDataProperty(const DataTypeRecord& record,
                                                     const PropertyRecord& property,
                                                     uint32_t index) {
    return std::make_unique<DataPropertyImpl>(record, property, index);
}

std::unique_ptr<FieldImpl<DataField>> CreateParameterField(const PropertyRecord& property) {
    return std::make_unique<FieldImpl<DataField>>(property);
}

std::unique_ptr<CustomDataFieldImpl> CreateCustomDataField(const std::string& name,
                                                           const Type* type, Version* version) {
    return std::make_unique<CustomDataFieldImpl>(name, type, version);
}

void GetPropertyObject(const DataProperty& property, DataObject* object, Quillet::Ref<Any>& out) {
    Quillet::Ref<Any> value = property.GetObject(object);
    out = value;
}

}  // namespace Ostik
