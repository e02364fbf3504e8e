#include "ostik/typeSystem/Values.h"

#include <cstdio>
#include <memory>
#include <typeinfo>
#include <vector>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/PropertyPathText.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Ostik {

namespace {
// Nesting of value deletions on this thread, and the values whose deletion
// waits until the outermost one has finished.
constexpr int kMaxNestedDeletions = 64;
thread_local int t_deletionDepth = 0;
thread_local std::vector<const Any*> t_deferredDeletions;
}  // namespace

void Any::Destroy() const {
    if (t_deletionDepth >= kMaxNestedDeletions) {
        t_deferredDeletions.push_back(this);
        return;
    }
    ++t_deletionDepth;
    delete this;
    if (t_deletionDepth == 1) {
        while (!t_deferredDeletions.empty()) {
            const Any* next = t_deferredDeletions.back();
            t_deferredDeletions.pop_back();
            delete next;
        }
    }
    --t_deletionDepth;
}

std::string Any::ToString() const {
    try {
        const char* name = typeid(*this).name();
        if (*name == '*') ++name;
        char address[32];
        std::snprintf(address, sizeof address, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        return std::string("[") + name + ":0x" + address + "]";
    } catch (...) {
        return "<Unknown Type>";
    }
}

std::string FormatAnyArg(const Any* value) { return value ? value->ToString() : "(null)"; }

const Type* ArrayTypeOf(const Type* elementType) { return elementType->GetArrayType(); }

const Type* DataArrayBase::GetType() const { return _elementType->GetArrayType(); }

DataArrayBase::DataArrayBase(const DataArrayBase& other)
    : Collection(other), _elementType(other._elementType) {
    CopyElementsFrom(other);
}

void DataArrayBase::CopyElementsFrom(const DataArrayBase& other) {
    elements.reserve(elements.size() + other.elements.size());
    for (const Quillet::Ref<Any>& e : other.elements) {
        elements.emplace_back(e ? e->Clone() : nullptr);
    }
}

Any* DataArrayBase::Clone() const {
    std::unique_ptr<DataArrayBase> copy(NewDataArrayOf(_elementType));
    copy->CopyElementsFrom(*this);
    return copy.release();
}

DataArrayBase* NewDataArrayOf(const Type* elementType) {
    switch (elementType->GetKind()) {
        case TypeKind::DataObject:
        case TypeKind::Fault: {
            const DataTypeRecord& record = AsDataObjectType(elementType)->GetRecord();
            if (record.newArray) {
                std::unique_ptr<Any> made(record.newArray(record));
                if (auto* array = dynamic_cast<DataArrayBase*>(made.get())) {
                    made.release();
                    return array;
                }
            }
            break;
        }
        case TypeKind::ManagedObject:
            return new DataArray<MoRef>(Ostik::GetType<MoRef>());
        default:
            break;
    }
    return new DataArray<Any>(elementType);
}

const Type* BoxedEnum::GetType() const { return &_type; }

bool BoxedEnum::IsEqual(const Any* other, bool) const {
    if (!other) return false;
    auto* same = dynamic_cast<const BoxedEnum*>(other);
    if (!same) Detail::ThrowClassMismatch(typeid(BoxedEnum), *other);
    return &same->_type == &_type && same->_index == _index;
}

void BoxedEnum::DiffProperties(const Any* other, const std::string& prefix,
                               PropertyDiffSet& diffs) const {
    if (!IsEqual(other, false)) AddChangedPath(prefix, diffs);
}

const Type* EnumArray::GetType() const { return _type.GetArrayType(); }

bool EnumArray::IsEqual(const Any* other, bool) const {
    auto* same = dynamic_cast<const EnumArray*>(other);
    return same && &same->_type == &_type && same->elements == elements;
}

void EnumArray::DiffProperties(const Any* other, const std::string& prefix,
                               PropertyDiffSet& diffs) const {
    if (!IsEqual(other, false)) AddChangedPath(prefix, diffs);
}

const DataObjectType* DataObject::GetDataType() const {
    return static_cast<const DataObjectType*>(GetType());
}

Any* DataObject::Clone() const { return TableClone(*this); }

bool DataObject::IsEqual(const Any* other, bool partial) const {
    return TableIsEqual(*this, other, partial, nullptr);
}

void DataObject::DiffProperties(const Any* other, const std::string& prefix,
                                PropertyDiffSet& diffs) const {
    TableDiffProperties(*this, other, prefix, diffs, nullptr);
}

const Type* DynamicData::GetType() const {
    if (const Type* type = Ostik::GetType<DynamicData>()) return type;
    // A module that registers its own record for the type leaves the slot empty.
    static std::atomic<const Type*> cached{nullptr};
    const Type* type = cached.load(std::memory_order_acquire);
    if (!type) {
        type = TypeRegistry::Get() ? TypeRegistry::Get()->FindType("pravl.DynamicData") : nullptr;
        if (!type) throw Quillet::TypeMismatchException("pravl.DynamicData");
        cached.store(type, std::memory_order_release);
    }
    return type;
}

namespace Detail {

template <>
bool PlainEqual<PropertyPath>(const PropertyPath& a, const PropertyPath& b) {
    return ComparePropertyPaths(a, b) == 0;
}

void ThrowClassMismatch(const std::type_info& expected, const Any& found) {
    Quillet::ThrowTypeMismatchException(expected, typeid(found));
}

}  // namespace Detail

Primitive<bool>* GetBoxedBool(bool value) {
    // Each holds one reference that is never released.
    static Primitive<bool>* const kTrue = [] {
        auto* p = new Primitive<bool>(true);
        p->IncRef();
        return p;
    }();
    static Primitive<bool>* const kFalse = [] {
        auto* p = new Primitive<bool>(false);
        p->IncRef();
        return p;
    }();
    return value ? kTrue : kFalse;
}

namespace {

// The value as a boxed value of exactly this enum type.
const BoxedEnum& CheckedEnum(const EnumType& type, Any* value) {
    if (!value) throw Quillet::TypeMismatchException("Type Mismatch");
    auto* boxed = dynamic_cast<BoxedEnum*>(value);
    if (!boxed) Quillet::ThrowTypeMismatchException(typeid(BoxedEnum), typeid(*value));
    if (boxed->GetType() != &type) Detail::ThrowTypeNameMismatch(&type, boxed->GetType());
    return *boxed;
}

int32_t SharedUnbox(const EnumType& type, Any* value) {
    return CheckedEnum(type, value).GetIndex();
}

Any* SharedBox(const EnumType& type, int32_t index) { return new BoxedEnum(type, index); }

void SharedToNames(const EnumType& type, Any* array, Quillet::Ref<Any>& out) {
    if (!array) throw Quillet::TypeMismatchException("Type Mismatch");
    auto* values = dynamic_cast<EnumArray*>(array);
    if (!values) Quillet::ThrowTypeMismatchException(typeid(EnumArray), typeid(*array));
    if (&values->GetEnumType() != &type) {
        Detail::ThrowTypeNameMismatch(type.GetArrayType(), values->GetType());
    }
    Quillet::Ref<Array<std::string>> names(new Array<std::string>());
    names->elements.reserve(values->elements.size());
    for (int32_t v : values->elements) names->elements.push_back(type.GetValueName(v));
    out = names;
}

Any* SharedFromNames(const EnumType& type, Any* names) {
    if (!names) throw Quillet::TypeMismatchException("Type Mismatch");
    auto* texts = dynamic_cast<Array<std::string>*>(names);
    if (!texts) Quillet::ThrowTypeMismatchException(typeid(Array<std::string>), typeid(*names));
    std::unique_ptr<EnumArray> values(new EnumArray(type));
    values->elements.reserve(texts->elements.size());
    for (const std::string& n : texts->elements) values->elements.push_back(type.GetValue(n));
    return values.release();
}

Any* SharedNewArray(const EnumType& type) { return new EnumArray(type); }

}  // namespace

const EnumOps kSharedEnumOps = {&SharedUnbox, &SharedBox, &SharedToNames, &SharedFromNames,
                                &SharedNewArray};

}  // namespace Ostik
