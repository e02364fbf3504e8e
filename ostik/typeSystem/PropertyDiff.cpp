#include "ostik/typeSystem/PropertyDiff.h"

#include "quillet/system/Optional.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/PropertyPathText.h"
#include "ostik/typeSystem/Type.h"

namespace Ostik {

namespace {

[[noreturn]] void InvalidPath(const std::string& path) {
    throw Fault::InvalidArgument::Exception(Quillet::Optional<std::string>(path));
}

// The type at the end of the sub-path, which starts with the property's name.
const Type* WalkSubPath(const DataField& property, const std::string& subPath) {
    if (subPath.substr(0, subPath.find_first_of(".[")) != property.GetName()) {
        InvalidPath(subPath);
    }
    const Type* type = property.GetType();
    for (size_t p = PathNextElement(subPath, 0); p != kPathEnd; p = PathNextElement(subPath, p)) {
        if (subPath[p - 1] == '.') {
            const DataObjectType* dataType = AsDataObjectType(type);
            DataProperty* next = dataType->FindProperty(PathElementText(subPath, p));
            if (!next) InvalidPath(PathThrough(subPath, p));
            type = next->GetType();
            continue;
        }
        if (type->GetKind() != TypeKind::Array) InvalidPath(PathThrough(subPath, p));
        type = static_cast<const ArrayType*>(type)->GetElementType();
        auto* elementType = dynamic_cast<const DataObjectType*>(type);
        if (elementType && !elementType->FindProperty("key")) InvalidPath(PathThrough(subPath, p));
    }
    return type;
}

// Arrays of references are arrays of the reference type, whatever managed
// type their property names.
bool IsOfType(const Any* value, const Type* type) {
    const Type* found = value->GetType();
    if (found == type) return true;
    if (type->GetKind() != TypeKind::Array) return false;
    const Type* element = static_cast<const ArrayType*>(type)->GetElementType();
    return element->GetKind() == TypeKind::ManagedObject &&
           found == Ostik::GetType<MoRef>()->GetArrayType();
}

void CheckFits(const DataField& property, const Type* type, const Any* a, const Any* b) {
    if (type->GetKind() == TypeKind::ManagedObject) {
        for (const Any* v : {a, b}) {
            if (v->GetType()->GetKind() != TypeKind::ManagedObject) {
                Detail::ThrowTypeNameMismatch(type, v->GetType());
            }
        }
        return;
    }
    if (IsOfType(a, type) && IsOfType(b, type)) return;
    auto* propertyType = dynamic_cast<const DataObjectType*>(property.GetType());
    if (!propertyType) {
        Detail::ThrowTypeNameMismatch(type, (IsOfType(a, type) ? b : a)->GetType());
    }
    for (const Any* v : {a, b}) {
        auto* valueType = dynamic_cast<const DataObjectType*>(v->GetType());
        if (!valueType || !valueType->IsSubtypeOf(propertyType)) {
            Detail::ThrowTypeNameMismatch(propertyType, v->GetType());
        }
    }
}

}  // namespace

void DiffPropertyValues(const DataField& property, const Any* a, const Any* b,
                        std::vector<std::string>& added, std::vector<std::string>& removed,
                        std::vector<std::string>& changed, const std::string* subPath) {
    added.clear();
    removed.clear();
    changed.clear();
    if (a == b) return;

    const Type* type = property.GetType();
    std::string path = property.GetName();
    if (subPath) {
        type = WalkSubPath(property, *subPath);
        path = *subPath;
    }
    if (!a || !b) {
        changed.push_back(path);
        return;
    }
    CheckFits(property, type, a, b);

    if (a->GetType() != b->GetType()) {
        if (!dynamic_cast<const DataObjectType*>(property.GetType())) {
            Detail::ThrowTypeNameMismatch(property.GetType(), b->GetType());
        }
        changed.push_back(property.GetName());
        return;
    }
    uint64_t flags = 0;
    if (property.IsArray()) flags |= DiffArray;
    if (property.IsLink()) flags |= DiffLink;
    PropertyDiffSet local;
    DiffValues(a, b, path, flags, local);
    added.swap(local.added);
    removed.swap(local.removed);
    changed.swap(local.changed);
}

}  // namespace Ostik
