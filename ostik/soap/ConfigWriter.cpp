// The write-mode walk over a SerializeVisitor (ConfigText.h): the exact
// mirror of the reader, so that everything written reads back.

#include <string>
#include <vector>

#include "ostik/soap/ConfigKinds.h"
#include "ostik/soap/ConfigSerializeVisitor.h"
#include "ostik/soap/ConfigText.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"

namespace Ostik {

namespace {

// The key is used as it stands, without rootPath in front, so two values written into one view
// under different root paths share this one entry.
const char kVersionKey[] = "_ostik_config_serialize_version";

// The value must not be null, because the mismatch branch dereferences it for typeid. The result
// is a reference, which is why callers copy it at once and do not keep it.
template <class T>
const T& Unbox(const Any* value) {
    auto* boxed = dynamic_cast<const Primitive<T>*>(value);
    if (!boxed) Quillet::ThrowTypeMismatchException(typeid(Primitive<T>), typeid(*value));
    return boxed->GetValue();
}

// Hands out the array's own vector without copying, so the array has to stay alive while the
// caller loops over it. As with Unbox, the value must not be null.
template <class T>
const std::vector<T>& Elements(const Any* value) {
    auto* array = dynamic_cast<const Array<T>*>(value);
    if (!array) Quillet::ThrowTypeMismatchException(typeid(Array<T>), typeid(*value));
    return array->elements;
}

// One walk over one value. The declared type picks the visitor call, the version decides what is
// left out, and the method that makes a Begin call also makes the matching End call, with the same
// place and type.
class Writer {
  public:
    Writer(SerializeVisitor& visitor, const Version* version)
        : _visitor(visitor), _version(version) {}

    void Run(const Any* value) {
        if (!value) return;
        const Type* type = GetVisibleType(value->GetType(), _version);
        // A root whose type the version does not know ends the walk before the first visitor call,
        // so not even a root type is written.
        if (!type) return;
        bool present = true;
        _visitor.VisitRootType(nullptr, type, present);
        // The root's type has just been visited without a place; its content follows at the "value
        // itself" place.
        WriteValue(FieldName::Value(), type, value);
        _visitor.EndRoot(nullptr, type);
    }

  private:
    // T is the boxed type and V the type the visitor method takes. A null value is still visited,
    // with a default V and present false: a null int becomes VisitInt with 0 and false, which
    // stores nothing in write mode.
    template <class T, class V = T>
    void Plain(const FieldName& place, const Any* value,
               void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
        bool present = value != nullptr;
        V plain = present ? V(Unbox<T>(value)) : V();
        (_visitor.*visit)(&place, plain, present);
    }

    // Goes by the declared type, so a value that does not match it ends in a type mismatch
    // exception. Any-typed values are the exception: WriteAny takes the type from the value.
    void WriteValue(const FieldName& place, const Type* declared, const Any* value) {
        const Type* type = GetVisibleType(declared, _version);
        if (!type) return;
        // The helper calls the lambda for the kinds that need just one visitor call and returns
        // whether it did; what is left for the switch are enums, containers, references and any
        // values.
        const bool plain = Detail::DispatchPlainKind(
            type->GetKind(),
            [&]<class T, class V>(void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
                Plain<T, V>(place, value, visit);
            });
        if (plain) return;
        switch (type->GetKind()) {
            case TypeKind::Enum: {
                bool present = value != nullptr;
                // GetName wants a non-const pointer, hence the cast. It is called only when there
                // is a value; an absent enum goes out as an empty name with present false.
                std::string name =
                    present ? AsEnumType(type)->GetName(const_cast<Any*>(value)) : std::string();
                _visitor.VisitString(&place, name, present);
                return;
            }
            case TypeKind::DataObject:
            case TypeKind::Fault:
                return WriteDataObject(place, type, value);
            case TypeKind::ManagedObject:
                return WriteReference(place, value);
            case TypeKind::Array:
                return WriteArray(place, static_cast<const ArrayType*>(type)->GetElementType(),
                                  value);
            default:
                return WriteAny(place, value);
        }
    }

    // Writes the value's own type first and then the value under it. An int 5 in an any property
    // gives BeginAny with the int type, VisitInt of 5 at the "value itself" place, then EndAny.
    void WriteAny(const FieldName& place, const Any* value) {
        const Type* type = value ? GetVisibleType(value->GetType(), _version) : nullptr;
        bool present = type != nullptr;
        // A null value, or one whose type the version does not know, is announced as absent. The
        // any type stands in so that BeginAny and EndAny still receive a type.
        if (!type) type = GetType<Any>();
        _visitor.BeginAny(&place, type, present);
        if (present) WriteValue(FieldName::Value(), type, value);
        _visitor.EndAny(&place, type);
    }

    void WriteReference(const FieldName& place, const Any* value) {
        const auto* reference = dynamic_cast<const MoRef*>(value);
        // The cast yields null both for a null value and for a wrong type; only the wrong type is
        // an error, so the value is tested as well.
        if (value && !reference)
            Quillet::ThrowTypeMismatchException(typeid(MoRef), typeid(*value));
        bool present = reference != nullptr;
        std::string typeName, id, guid;
        if (reference) {
            typeName = reference->GetManagedType()->GetName();
            id = reference->GetId();
            // The guid is handed over in every case; whether it is stored is the visitor's choice,
            // set by its serverGuids argument.
            guid = reference->GetServerGuid();
        }
        _visitor.VisitMoRef(&place, typeName, id, guid, present);
    }

    void WriteDataObject(const FieldName& place, const Type* declared, const Any* value) {
        const auto* object = dynamic_cast<const DataObject*>(value);
        if (value && !object)
            Quillet::ThrowTypeMismatchException(typeid(DataObject), typeid(*value));
        // The object's own type chooses the property list, so an object of a derived type keeps
        // the properties its declared type lacks. The declared type is used only when nothing is
        // written.
        const Type* type = object ? GetVisibleType(object->GetType(), _version) : nullptr;
        bool present = type != nullptr;
        if (!type) type = declared;
        _visitor.BeginDataObject(&place, type, present);
        if (present) {
            // The cast is there because the property getter takes a non-const object; the walk
            // itself changes nothing in it.
            auto* target = const_cast<DataObject*>(object);
            for (const DataProperty* p : AsDataObjectType(type)->GetPropertyList()) {
                if (p->IsVisibleIn(_version)) WriteProperty(target, p);
            }
            // The message is read from the fault directly and not through a property, so it is
            // visited separately, after the properties. It is marked present even when empty.
            if (auto* fault = dynamic_cast<const MethodFault*>(object)) {
                FieldName msgPlace = FieldName::Called("msg");
                std::string message = fault->msg;
                bool hasMessage = true;
                _visitor.VisitString(&msgPlace, message, hasMessage);
            }
        }
        _visitor.EndDataObject(&place, type);
    }

    void WriteProperty(DataObject* object, const DataProperty* p) {
        const FieldName place = FieldName::Called(p->GetName());
        const Type* type = p->GetType();
        // This reference keeps the value alive while the calls below work on its raw pointer.
        Quillet::Ref<Any> value = p->GetValue(object);
        switch (type->GetKind()) {
            case TypeKind::String:
                // A link is held as a string key: the property's type is String, while its
                // declared type is that of the object linked to.
                if (p->IsLink()) return WriteLink(place, p->GetDeclaredType(), value.GetPtr());
                return WriteValue(place, type, value.GetPtr());
            case TypeKind::Array:
                if (p->IsLink()) return WriteLinkArray(place, p, value.GetPtr());
                [[fallthrough]];
            case TypeKind::Boolean:
            case TypeKind::Byte:
            case TypeKind::Short:
            case TypeKind::Int:
            case TypeKind::Long:
            case TypeKind::Float:
            case TypeKind::Double:
            case TypeKind::DateTime:
            case TypeKind::Uri:
            case TypeKind::Binary:
            case TypeKind::TypeName:
            case TypeKind::MethodName:
            case TypeKind::PropertyPath:
            case TypeKind::Enum:
            // A data object needs no any layer, since BeginDataObject already carries its type. A
            // fault held by a property does get one, while a fault in an array is written by
            // WriteValue without it.
            case TypeKind::DataObject:
                return WriteValue(place, type, value.GetPtr());
            default:
                // Faults, references and any values carry their own type.
                return WriteAny(place, value.GetPtr());
        }
    }

    void WriteLink(const FieldName& place, const Type* linked, const Any* key) {
        bool present = key != nullptr;
        std::string typeName = linked->GetName();
        std::string text = present ? Unbox<std::string>(key) : std::string();
        _visitor.VisitLink(&place, typeName, text, present);
    }

    void WriteLinkArray(const FieldName& place, const DataProperty* p, const Any* value) {
        if (!value) return;
        // The declared type is an array of the linked objects while the value holds their keys, so
        // the element type comes from the property and the elements from a string array.
        const Type* linked = GetVisibleType(
            static_cast<const ArrayType*>(p->GetDeclaredType())->GetElementType(), _version);
        if (!linked) return;
        const std::vector<std::string>& keys = Elements<std::string>(value);
        uint32_t count = static_cast<uint32_t>(keys.size());
        _visitor.BeginArray(&place, linked, count);
        for (uint32_t i = 0; i < count; ++i) {
            // WriteLink takes a boxed key, so each string is boxed for the length of one turn.
            Quillet::Ref<Any> key(Box(keys[i]));
            WriteLink(FieldName::At(i), linked, key.GetPtr());
        }
        _visitor.EndArray(&place, linked);
    }

    template <class T, class V = T>
    void PlainArray(const FieldName& place, const Type* element, const Any* value,
                    void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
        const std::vector<T>& elements = Elements<T>(value);
        uint32_t count = static_cast<uint32_t>(elements.size());
        _visitor.BeginArray(&place, element, count);
        for (uint32_t i = 0; i < count; ++i) {
            // A copy, because the visitor takes a non-const reference and the array's elements are
            // const. Every element is marked present, zero values and empty strings included.
            V plain(elements[i]);
            bool present = true;
            FieldName at = FieldName::At(i);
            (_visitor.*visit)(&at, plain, present);
        }
        _visitor.EndArray(&place, element);
    }

    void WriteArray(const FieldName& place, const Type* declaredElement, const Any* value) {
        // An absent array and an empty one read back alike.
        if (!value) return;
        const Type* element = GetVisibleType(declaredElement, _version);
        if (!element) return;
        const bool plain = Detail::DispatchPlainKind(
            element->GetKind(),
            [&]<class T, class V>(void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
                PlainArray<T, V>(place, element, value, visit);
            });
        if (plain) return;
        switch (element->GetKind()) {
            case TypeKind::Enum: {
                const auto* enums = dynamic_cast<const EnumArray*>(value);
                if (!enums) Quillet::ThrowTypeMismatchException(typeid(EnumArray), typeid(*value));
                const EnumType* enumType = AsEnumType(element);
                uint32_t count = static_cast<uint32_t>(enums->elements.size());
                _visitor.BeginArray(&place, element, count);
                for (uint32_t i = 0; i < count; ++i) {
                    // Enum arrays hold values, not names, so each one is turned into its name
                    // before it is visited.
                    std::string name = enumType->GetValueName(enums->elements[i]);
                    bool present = true;
                    FieldName at = FieldName::At(i);
                    _visitor.VisitString(&at, name, present);
                }
                _visitor.EndArray(&place, element);
                return;
            }
            default: {
                const auto* items = dynamic_cast<const DataArrayBase*>(value);
                if (!items)
                    Quillet::ThrowTypeMismatchException(typeid(DataArrayBase), typeid(*value));
                uint32_t count = items->GetLength();
                _visitor.BeginArray(&place, element, count);
                // A null object or reference is still visited under its own index, as absent. With
                // three items and the second null, the count is 3 and the third keeps index 2.
                for (uint32_t i = 0; i < count; ++i)
                    WriteValue(FieldName::At(i), element, items->GetAt(i));
                _visitor.EndArray(&place, element);
                return;
            }
        }
    }

    SerializeVisitor& _visitor;
    // May be null, which means nothing is filtered.
    const Version* _version;
};

}  // namespace

void WriteWithSerializeVisitor(const Any* value, SerializeVisitor& visitor,
                               const Version* version) {
    Writer(visitor, version).Run(value);
}

void SerializeToConfig(const Any* value, Quillet::Service::Config::View* view,
                       const std::string& rootPath, uint8_t serverGuids,
                       const Version* version) {
    // Written before the walk starts, so the version name is stored even when the value is null
    // and nothing else is.
    if (version) view->Set(kVersionKey, version->GetName());
    ConfigSerializeVisitor visitor(ConfigSerializeVisitor::Write, view, rootPath, serverGuids);
    WriteWithSerializeVisitor(value, visitor, version);
}

}  // namespace Ostik
