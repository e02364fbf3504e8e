#include "ostik/typeSystem/Values.h"

#include <cstdio>
#include <memory>
#include <typeinfo>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Ostik {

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

const Type* BoxedEnum::GetType() const { return &_type; }

const Type* EnumArray::GetType() const { return _type.GetArrayType(); }

const DataObjectType* DataObject::GetDataType() const {
    return static_cast<const DataObjectType*>(GetType());
}

const Type* DynamicData::GetType() const {
    static std::atomic<const Type*> cached{nullptr};
    const Type* type = cached.load(std::memory_order_acquire);
    if (!type) {
        type = TypeRegistry::Get() ? TypeRegistry::Get()->FindType("pravl.DynamicData") : nullptr;
        if (!type) throw Quillet::TypeMismatchException("pravl.DynamicData");
        cached.store(type, std::memory_order_release);
    }
    return type;
}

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
