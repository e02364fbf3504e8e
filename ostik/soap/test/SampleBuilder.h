/*
 * Fills data objects by walking their type metadata, so the same code serves every data type that
 * can be instantiated. MakeObject creates an instance and asks MakeValue for each property it
 * decides to set; MakeValue returns fixed values for simple kinds and passes arrays to MakeArray,
 * and both return to MakeObject for nested objects with the depth raised by one. A null result
 * travels up this recursion until an optional or array property absorbs it by staying unset. The
 * free functions supply inputs: AllDataTypes lists candidate types, and SampleVersion picks a
 * version, which decides the visible properties.
 */
#pragma once
// A deterministic sample object of any data type: every property that the
// version knows is set (nested objects two levels deep, beyond that only the
// required ones), arrays hold one or two elements. Types without an instance
// factory cannot be built.

#include <string>
#include <vector>

#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Ref.h"

namespace SoapTest {

class SampleBuilder {
  public:
    explicit SampleBuilder(const Ostik::Version* version) : _version(version) {}

    // Null when the type, or a required part of it, cannot be built.
    Quillet::Ref<Ostik::Any> MakeObject(const Ostik::Type* type, int depth = 0) {
        // The cast also turns a null type into a null result, so callers may pass on a failed
        // lookup.
        const auto* dataType = dynamic_cast<const Ostik::DataObjectType*>(type);
        if (!dataType) return nullptr;
        Quillet::Ref<Ostik::DataObject> object;
        try {
            // Only Quillet exceptions from the factory mean "cannot be built"; anything else
            // thrown here reaches the caller.
            object = dataType->CreateInstance();
        } catch (const Quillet::Exception&) {
            return nullptr;
        }
        if (auto* fault = dynamic_cast<Ostik::MethodFault*>(object.GetPtr()))
            fault->msg = "m";
        for (const Ostik::DataProperty* property : dataType->GetPropertyList()) {
            if (!property->IsVisibleIn(_version)) continue;
            const bool optional = property->IsOptional();
            // Take a type with an optional property of its own type: the objects at depths 0 and 1
            // fill it and the one at depth 2 leaves it unset, giving a chain of three. Without
            // this cut such a type would recurse until the hard limit in MakeValue.
            if (optional && depth >= 2) continue;
            Quillet::Ref<Ostik::Any> value =
                MakeValue(property, property->GetType(), depth);
            if (!value) {
                // A missing optional value or array just leaves the property unset. A missing
                // required single value makes the whole object unusable, so the failure passes to
                // the enclosing object, which applies the same rule.
                if (optional || property->IsArray()) continue;
                return nullptr;
            }
            property->SetValue(object.GetPtr(), value.GetPtr());
        }
        return Quillet::Ref<Ostik::Any>(object.GetPtr());
    }

    // A value for a property or parameter, null when it cannot be built.
    Quillet::Ref<Ostik::Any> MakeFieldValue(const Ostik::DataField* field) {
        // Starts at depth 0, as a top-level object does, so an object passed as a parameter is
        // itself built at depth 1.
        return MakeValue(field, field->GetType(), 0);
    }

  private:
    // The field is needed only for its name, which goes into string values; the type alone selects
    // the kind of value. Kinds without a case give null.
    Quillet::Ref<Ostik::Any> MakeValue(const Ostik::DataField* field,
                                       const Ostik::Type* type, int depth) {
        using namespace Ostik;
        switch (type->GetKind()) {
            case TypeKind::Any:
                return Box(17);
            case TypeKind::Boolean:
                return GetBoxedBool(true);
            case TypeKind::Byte:
                return Box(static_cast<signed char>(-7));
            case TypeKind::Short:
                return Box(static_cast<short>(-300));
            case TypeKind::Int:
                return Box(123456);
            case TypeKind::Long:
                return Box(1234567890123L);
            case TypeKind::Float:
                return Box(0.1f);
            case TypeKind::Double:
                return Box(0.1);
            case TypeKind::String:
                // The property name makes each string recognisable in a comparison, and the markup
                // characters force a writer to escape them and a reader to restore them.
                return Box("s-" + field->GetName() + " <&>");
            case TypeKind::DateTime:
                return Box(When());
            case TypeKind::Uri:
                return Box(Uri("http://example.com/a?b=c&d"));
            case TypeKind::Binary:
                return Box(std::vector<unsigned char>{0, 1, 2, 250});
            case TypeKind::TypeName:
                return Box(TypeName("no.such.Type"));
            case TypeKind::MethodName:
                return Box(MethodName("no.such.method"));
            case TypeKind::PropertyPath:
                return Box(PropertyPath("config.name"));
            case TypeKind::Enum: {
                const EnumType* enumType = AsEnumType(type);
                // Picks the last name, so an enum with three names yields index 2. MakeArray uses
                // index 0 instead, so the two together touch both ends of the list.
                return enumType->CreateValueAt(
                    static_cast<int32_t>(enumType->GetValueNames().size()) - 1);
            }
            case TypeKind::DataObject:
            case TypeKind::Fault:
                // Optional objects end at depth 2; required ones go deeper.
                if (depth >= 8) return nullptr;
                // For a type that requires itself, objects are started at depths 0 to 8, the last
                // one gets null for its property, and the failure returns through every required
                // link. The result is null instead of endless recursion.
                return MakeObject(type, depth + 1);
            case TypeKind::ManagedObject:
                // The temporary from Reference lives until the end of the full expression, long
                // enough for the new Ref to take its own hold on the object.
                return Quillet::Ref<Any>(Reference(type).GetPtr());
            case TypeKind::Array:
                return MakeArray(field, static_cast<const ArrayType*>(type), depth);
            default:
                return nullptr;
        }
    }

    // Each array class must match the element kind, because the elements are stored as that C++
    // type. The numeric arrays mix positive and negative or ordinary and tiny values, so that
    // signs and exponents are exercised.
    Quillet::Ref<Ostik::Any> MakeArray(const Ostik::DataField* field,
                                       const Ostik::ArrayType* type, int depth) {
        using namespace Ostik;
        const Type* element = type->GetElementType();
        switch (element->GetKind()) {
            case TypeKind::Boolean:
                return new Array<bool>({true, false});
            case TypeKind::Byte:
                return new Array<signed char>({1, -1});
            case TypeKind::Short:
                return new Array<short>({2, -2});
            case TypeKind::Int:
                return new Array<int>({3, -3});
            case TypeKind::Long:
                return new Array<long>({4, -4});
            case TypeKind::Float:
                return new Array<float>({0.5f, 1e-30f});
            case TypeKind::Double:
                return new Array<double>({0.2, 1e-300});
            case TypeKind::String:
                return new Array<std::string>({"a-" + field->GetName(), "b"});
            case TypeKind::DateTime:
                return new Array<Quillet::System::DateTime>({When()});
            case TypeKind::Uri:
                return new Array<Uri>({Uri("urn:x")});
            case TypeKind::Binary:
                return new Array<std::vector<unsigned char>>(
                    {std::vector<unsigned char>{9}});
            case TypeKind::TypeName:
                return new Array<TypeName>({TypeName("t")});
            case TypeKind::MethodName:
                return new Array<MethodName>({MethodName("m")});
            case TypeKind::PropertyPath:
                return new Array<PropertyPath>({PropertyPath("p")});
            case TypeKind::Enum: {
                auto* array = new EnumArray(*AsEnumType(element));
                array->elements = {0};
                return array;
            }
            case TypeKind::ManagedObject: {
                // The array is typed by MoRef whatever managed type the element declares; that
                // type is recorded only in the reference itself.
                auto* array = new DataArray<MoRef>(GetType<MoRef>());
                array->Append(Reference(element).GetPtr());
                return array;
            }
            case TypeKind::Any: {
                auto* array = new DataArray<Any>(element);
                array->Append(Box(std::string("any")));
                return array;
            }
            case TypeKind::DataObject:
            case TypeKind::Fault: {
                // This limit holds for required arrays too: MakeObject then leaves the array unset
                // and does not fail. Items are therefore never built deeper than depth 2.
                if (depth >= 2) return nullptr;
                Quillet::Ref<Any> item = MakeObject(element, depth + 1);
                if (!item) return nullptr;
                // The element type creates the array, so it carries the declared type and not a
                // general one. The item is built first, so a failure leaves no empty array behind.
                Quillet::Ref<Any> array = AsDataObjectType(element)->CreateArray();
                static_cast<DataArrayBase*>(array.GetPtr())->Append(item.GetPtr());
                return array;
            }
            default:
                return nullptr;
        }
    }

    // A constant instead of the clock keeps samples identical between runs.
    static Quillet::System::DateTime When() {
        return Quillet::System::DateTime(1715000000123456LL, false);
    }

    static Quillet::Ref<Ostik::MoRef> Reference(const Ostik::Type* type) {
        const auto* managed = dynamic_cast<const Ostik::ManagedObjectType*>(type);
        // Falls back to the base managed type when the given type is not a managed object type, so
        // a reference always has a type to name.
        if (!managed)
            managed = Ostik::AsManagedObjectType(Ostik::GetType<Ostik::ManagedObject>());
        return Ostik::MoRef::Create(managed, "mo-1");
    }

    // Held as a plain pointer and not owned, so the version must outlive the builder.
    const Ostik::Version* _version;
};

// Every registered data-object and fault type.
inline std::vector<const Ostik::DataObjectType*> AllDataTypes() {
    // Types that cannot be instantiated are listed as well; MakeObject returns null for them, so
    // callers must expect that. The order is the registry's.
    std::vector<const Ostik::DataObjectType*> types;
    for (const Ostik::Type* type : Ostik::TypeRegistry::Get()->GetTypes()) {
        if (type->GetKind() != Ostik::TypeKind::DataObject &&
            type->GetKind() != Ostik::TypeKind::Fault) {
            continue;
        }
        if (auto* dataType = dynamic_cast<const Ostik::DataObjectType*>(type))
            types.push_back(dataType);
    }
    return types;
}

// The newest served version of the type's module when it knows the type,
// else the type's own.
inline const Ostik::Version* SampleVersion(const Ostik::Type* type) {
    // A null result, when the lookup finds no current version, also leads to the type's own
    // version below.
    Quillet::Ref<Ostik::Version> newest =
        Ostik::GetCurrentVersion(type->GetVersion()->GetNamespaceIndex(), false);
    if (newest && newest->IsCompatible(type->GetVersion())) return newest.GetPtr();
    return type->GetVersion();
}

}  // namespace SoapTest
