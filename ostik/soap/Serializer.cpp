/*
 * Walks a framework value depth first and reports it to a SerializationVisitor as a flat run of
 * Begin, Visit and End calls. Serialize and SerializeField first call the visitor's Begin, whose
 * returned version becomes the filter for the walk, then hand the root to Handle and let Run
 * finish. Simple values and arrays of them are reported on the spot, while objects, faults and
 * arrays of composite elements are pushed on an explicit stack that Run drains. Nesting therefore
 * costs heap entries, not thread stack. End comes last, and an exception from the walk leaves it
 * uncalled.
 */
#include "ostik/soap/Serializer.h"

#include <typeinfo>
#include <vector>

#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Panic.h"

namespace Ostik {
namespace {

using Quillet::System::DateTime;

// The string field "msg" that carries a fault's message after its fields.
class MessageField : public DataField {
  public:
    MessageField() : _name("msg"), _type(Ostik::GetType<std::string>()) {}

    const Type* GetType() const override { return _type; }
    const std::string& GetName() const override { return _name; }
    const std::string& GetWireName() const override { return _name; }
    const std::string& GetPrivilegeId() const override { return _empty; }
    bool IsOptional() const override { return true; }
    bool IsSimple() const override { return true; }
    bool IsReadOnly() const override { return false; }
    bool IsLink() const override { return false; }
    const Type* GetDeclaredType() const override { return _type; }
    bool IsLinkable() const override { return false; }
    bool IsArray() const override { return false; }
    bool HasFlagBit6() const override { return false; }
    bool HasFlagBit7() const override { return false; }
    bool HasFlagBit8() const override { return false; }
    Version* GetVersion() const override { return _type->GetVersion(); }
    // The message counts as a plain string, so its visibility follows the version of the string
    // type; a null version means no filtering.
    bool IsVisibleIn(const Version* version) const override {
        return !version || version->IsCompatible(_type->GetVersion());
    }
    bool IsSecret() const override { return false; }
    bool HasFlagBit10() const override { return false; }

  private:
    std::string _name;
    std::string _empty;
    const Type* _type;
};

// One shared instance, built on first use. FieldRef holds only a pointer to its field, so the
// field has to outlive the call that reports it.
const MessageField& GetMessageField() {
    static const MessageField field;
    return field;
}

// A value of another class than its type promises is refused, not trusted.
template <class T>
const T& ValueAs(const Any* value) {
    auto* typed = dynamic_cast<const T*>(value);
    if (!typed) {
        throw Quillet::TypeMismatchException(std::string("Type Mismatch: expected: ") +
                                             typeid(T).name() +
                                             ", found: " + typeid(*value).name());
    }
    return *typed;
}

// Returns a reference into the box, not a copy, so the result is valid only as long as the boxed
// value is.
template <class T>
const T& Unboxed(const Any* value) {
    return ValueAs<Primitive<T>>(value).value;
}

enum class EntryKind : uint8_t { Object, Fault, Array };

// An open container: a data object or fault whose properties are being
// visited, or an array of counted elements.
struct Entry {
    // Borrowed, like the other pointers here: the caller's value tree must stay alive and
    // unchanged until the walk ends.
    const Any* value;
    // The container's own place, not that of its children. Together with index and noField it lets
    // the closing call carry the same reference as the opening one.
    const DataField* field;
    // The position inside an enclosing array, or -1 when the container is a root or a property's
    // value.
    int32_t index;
    // Set for a root that has no field; the visitor then gets a null reference instead of one with
    // a null field.
    bool noField;
    EntryKind kind;
    // The next property or element to visit. It is advanced before the visit, so a container
    // resumes at the right child after a nested one closes.
    uint32_t next;
    uint32_t count;
    // Used by objects and faults, null for arrays; elementType below is the reverse.
    const std::vector<DataProperty*>* properties;
    const Type* elementType;
};

// Holds the state of one walk: the visitor, the version filter, the options and the stack of open
// containers. Handle and VisitProperty both report simple values directly; they differ in that
// Handle takes boxed values and VisitProperty reads a property's storage. Whatever they push has
// been announced but not closed, so Run must follow Handle.
class Driver {
  public:
    Driver(SerializationVisitor& visitor, uint32_t options)
        : _visitor(visitor), _options(options) {}

    void SetFilter(const Version* filter) { _filter = filter; }
    // Visits a value with the type it is dispatched under; composite values
    // are opened and left on the stack for Run.
    void Handle(const Any* value, const DataField* field, int32_t index, bool noField,
                const Type* type);
    void NullRule(const FieldRef* ref, const DataField* field);
    void Run();

  private:
    // True without a filter; otherwise the filter's version decides whether it is compatible with
    // the version of the type.
    bool Includes(const Type* type) const {
        return !_filter || _filter->IsCompatible(type->GetVersion());
    }
    void OpenData(const Any* value, const DataField* field, int32_t index, bool noField,
                  const Type* type, EntryKind kind);
    void OpenArray(const Any* value, const DataField* field, int32_t index, bool noField,
                   const Type* type);
    void VisitProperty(const DataObject* object, const DataProperty* property);
    // Reuses one FieldRef for the whole array and changes only its index, so a visitor that needs
    // the place after its call returns must copy it.
    template <class T, class F>
    void PlainElements(const FieldRef& ref, const Any* array, F visit) {
        const auto& elements = ValueAs<Array<T>>(array).elements;
        FieldRef element = ref;
        for (size_t i = 0; i < elements.size(); ++i) {
            element.index = static_cast<int32_t>(i);
            visit(&element, elements[i]);
        }
    }

    SerializationVisitor& _visitor;
    const Version* _filter = nullptr;
    uint32_t _options;
    std::vector<Entry> _stack;
};

void Driver::NullRule(const FieldRef* ref, const DataField* field) {
    // A required array is always announced, empty; an element is just unset.
    if (ref && field && ref->index < 0 && field->IsArray() && !field->IsOptional()) {
        // The null value tells the visitor that there is no array behind the call. For a null
        // required array property the visitor sees BeginArray and EndArray; with index 2, as an
        // element, the same field would give VisitUnset.
        _visitor.BeginArray(ref, nullptr);
        _visitor.EndArray(ref);
    } else {
        _visitor.VisitUnset(ref);
    }
}

void Driver::Handle(const Any* value, const DataField* field, int32_t index, bool noField,
                    const Type* type) {
    // The reference lives in this frame, so the pointer handed to the visitor is valid only during
    // the call.
    FieldRef ref{field, index};
    const FieldRef* r = noField ? nullptr : &ref;
    if (!value) return NullRule(r, field);
    TypeKind kind = type->GetKind();
    bool dynamic = false;
    // A declared type of Any says nothing about the content, so the value's own type takes over.
    // The dynamic flag remembers this for the enum case below.
    if (kind == TypeKind::Any) {
        type = value->GetType();
        kind = type->GetKind();
        dynamic = true;
        // Relies on the order of TypeKind: a value's own type must be concrete and no kind past
        // Array may appear here.
        if (kind == TypeKind::Any || kind > TypeKind::Array) QEL_NOT_REACHED();
    }
    switch (kind) {
        case TypeKind::Boolean:
            return _visitor.VisitBool(r, Unboxed<bool>(value));
        case TypeKind::Byte:
            return _visitor.VisitByte(r, Unboxed<signed char>(value));
        case TypeKind::Short:
            return _visitor.VisitShort(r, Unboxed<short>(value));
        case TypeKind::Int:
            return _visitor.VisitInt(r, Unboxed<int>(value));
        case TypeKind::Long:
            return _visitor.VisitLong(r, Unboxed<long>(value));
        case TypeKind::Float:
            return _visitor.VisitFloat(r, Unboxed<float>(value));
        case TypeKind::Double:
            return _visitor.VisitDouble(r, Unboxed<double>(value));
        case TypeKind::String:
            return _visitor.VisitString(r, Unboxed<std::string>(value));
        case TypeKind::DateTime:
            return _visitor.VisitDateTime(r, Unboxed<DateTime>(value));
        case TypeKind::Uri:
            // A type the version does not know drops the value without any visitor call, not even
            // VisitUnset. The same holds for the other Includes checks in this switch.
            if (!Includes(type)) return;
            return _visitor.VisitUri(r, Unboxed<Uri>(value));
        case TypeKind::Binary:
            if (!Includes(type)) return;
            return _visitor.VisitBinary(r, Unboxed<std::vector<unsigned char>>(value));
        case TypeKind::TypeName:
            return _visitor.VisitTypeName(r, Unboxed<TypeName>(value));
        case TypeKind::MethodName:
            return _visitor.VisitMethodName(r, Unboxed<MethodName>(value));
        case TypeKind::PropertyPath:
            return _visitor.VisitPropertyPath(r, Unboxed<PropertyPath>(value));
        case TypeKind::Enum: {
            // An enum is reported by name, and the lookup throws for a value without one. Only a
            // value that arrived as Any may take that path quietly; under a declared enum type it
            // counts as a broken invariant.
            if (!Includes(type)) return;
            const EnumType* enumType = AsEnumType(type);
            const std::string* name;
            try {
                name = &enumType->GetName(const_cast<Any*>(value));
            } catch (const Quillet::InvalidArgumentException&) {
                if (dynamic) return;  // an unnamed value held as Any is dropped
                QEL_NOT_REACHED();
            }
            return _visitor.VisitEnum(r, enumType, *name);
        }
        case TypeKind::DataObject:
            return OpenData(value, field, index, noField, type, EntryKind::Object);
        case TypeKind::Fault:
            return OpenData(value, field, index, noField, type, EntryKind::Fault);
        case TypeKind::ManagedObject:
            return _visitor.VisitMoRef(r, &ValueAs<MoRef>(value));
        case TypeKind::Array:
            if (!Includes(type)) return;
            return OpenArray(value, field, index, noField, type);
        default:
            QEL_NOT_REACHED();
    }
}

void Driver::OpenData(const Any* value, const DataField* field, int32_t index,
                      bool noField, const Type* type, EntryKind kind) {
    // A type that neither the version nor any base of it knows is left out.
    if (!GetVisibleType(type, _filter)) return;
    const auto& object = ValueAs<DataObject>(value);
    // Initialized by position, so the order of Entry's members matters here. The properties come
    // from the object's own type and not from the type passed in, so a subtype held in an array of
    // its base is written with its additional properties too.
    Entry entry{value,  field, index, noField,
                kind,   0,     0,     &object.GetDataType()->GetPropertyList(),
                nullptr};
    entry.count = static_cast<uint32_t>(entry.properties->size());
    _stack.push_back(entry);
    FieldRef ref{field, index};
    const FieldRef* r = noField ? nullptr : &ref;
    // Only the opening is reported here. The properties follow from Run, which also makes the
    // matching End call with an equal reference.
    if (kind == EntryKind::Fault) {
        _visitor.BeginFault(r, &ValueAs<MethodFault>(value));
    } else {
        _visitor.BeginDataObject(r, &object);
    }
}

void Driver::OpenArray(const Any* value, const DataField* field, int32_t index,
                       bool noField, const Type* type) {
    FieldRef ref{field, index};
    const FieldRef* r = noField ? nullptr : &ref;
    const Type* elementType = static_cast<const ArrayType*>(type)->GetElementType();
    const TypeKind elementKind = elementType->GetKind();
    // Also relies on the order of TypeKind: an array directly inside an array is not a valid
    // element type.
    if (elementKind >= TypeKind::Array) QEL_NOT_REACHED();
    _visitor.BeginArray(r, value);
    // Elements carry the array's field (null for a root array) and their index.
    FieldRef elements{field, -1};
    switch (elementKind) {
        case TypeKind::Any:
        case TypeKind::DataObject:
        case TypeKind::Fault:
        case TypeKind::ManagedObject: {
            const auto& array = ValueAs<DataArrayBase>(value);
            // The length is taken once, at opening, and Run compares against it to know when to
            // close the array. The entry keeps the array's own index, because the elements get
            // theirs from the running counter.
            _stack.push_back(Entry{value, field, index, noField, EntryKind::Array, 0,
                                   array.GetLength(), nullptr, elementType});
            return;  // EndArray when the entry is done
        }
        case TypeKind::Boolean:
            // From here on the elements are simple values, reported in one go without touching the
            // stack. Their types are not checked against the filter one by one; the check of the
            // array type in Handle covers them.
            PlainElements<bool>(elements, value, [&](const FieldRef* e, bool v) {
                _visitor.VisitBool(e, v);
            });
            break;
        case TypeKind::Byte:
            PlainElements<signed char>(
                elements, value,
                [&](const FieldRef* e, signed char v) { _visitor.VisitByte(e, v); });
            break;
        case TypeKind::Short:
            PlainElements<short>(elements, value, [&](const FieldRef* e, short v) {
                _visitor.VisitShort(e, v);
            });
            break;
        case TypeKind::Int:
            PlainElements<int>(elements, value, [&](const FieldRef* e, int v) {
                _visitor.VisitInt(e, v);
            });
            break;
        case TypeKind::Long:
            PlainElements<long>(elements, value, [&](const FieldRef* e, long v) {
                _visitor.VisitLong(e, v);
            });
            break;
        case TypeKind::Float:
            PlainElements<float>(elements, value, [&](const FieldRef* e, float v) {
                _visitor.VisitFloat(e, v);
            });
            break;
        case TypeKind::Double:
            PlainElements<double>(elements, value, [&](const FieldRef* e, double v) {
                _visitor.VisitDouble(e, v);
            });
            break;
        case TypeKind::String:
            PlainElements<std::string>(elements, value,
                                       [&](const FieldRef* e, const std::string& v) {
                                           _visitor.VisitString(e, v);
                                       });
            break;
        case TypeKind::DateTime:
            PlainElements<DateTime>(elements, value,
                                    [&](const FieldRef* e, const DateTime& v) {
                                        _visitor.VisitDateTime(e, v);
                                    });
            break;
        case TypeKind::Uri:
            PlainElements<Uri>(elements, value, [&](const FieldRef* e, const Uri& v) {
                _visitor.VisitUri(e, v);
            });
            break;
        case TypeKind::Binary:
            PlainElements<std::vector<unsigned char>>(
                elements, value,
                [&](const FieldRef* e, const std::vector<unsigned char>& v) {
                    _visitor.VisitBinary(e, v);
                });
            break;
        case TypeKind::TypeName:
            PlainElements<TypeName>(elements, value,
                                    [&](const FieldRef* e, const TypeName& v) {
                                        _visitor.VisitTypeName(e, v);
                                    });
            break;
        case TypeKind::MethodName:
            PlainElements<MethodName>(elements, value,
                                      [&](const FieldRef* e, const MethodName& v) {
                                          _visitor.VisitMethodName(e, v);
                                      });
            break;
        case TypeKind::PropertyPath:
            PlainElements<PropertyPath>(elements, value,
                                        [&](const FieldRef* e, const PropertyPath& v) {
                                            _visitor.VisitPropertyPath(e, v);
                                        });
            break;
        case TypeKind::Enum: {
            // Enum arrays hold plain numbers instead of boxed values, so the name is looked up by
            // number and not through the value as in Handle.
            const auto& array = ValueAs<EnumArray>(value);
            const EnumType* enumType = AsEnumType(elementType);
            FieldRef element = elements;
            for (size_t i = 0; i < array.elements.size(); ++i) {
                const std::string* name;
                try {
                    name = &enumType->GetValueName(array.elements[i]);
                } catch (const Quillet::InvalidArgumentException&) {
                    // An unnamed number in an array is raised as a fault that carries the enum
                    // type's name. BeginArray and the elements before it have already reached the
                    // visitor by then, so its output is incomplete.
                    Quillet::Ref<Fault::SystemError> fault(
                        new Fault::SystemError(enumType->GetName()));
                    fault->Raise();
                }
                element.index = static_cast<int32_t>(i);
                _visitor.VisitEnum(&element, enumType, *name);
            }
            break;
        }
        default:
            QEL_NOT_REACHED();
    }
    // Reached by the arrays of simple elements only; those with composite elements returned above
    // and are closed by Run.
    _visitor.EndArray(r);
}

// Reports one property by reading its storage in place, which avoids boxing simple values. The
// casts below depend on the kind matching what GetAddress points to: a bool is read as one byte
// and an enum as a 32-bit number.
void Driver::VisitProperty(const DataObject* object, const DataProperty* property) {
    FieldRef ref{property, -1};
    const Type* type = property->GetType();
    const void* address = property->GetAddress(const_cast<DataObject*>(object));
    // A null address means the property is unset. NullRule then decides between an empty array and
    // VisitUnset.
    if (!address) return NullRule(&ref, property);
    switch (type->GetKind()) {
        case TypeKind::Boolean:
            return _visitor.VisitBool(&ref,
                                      *static_cast<const unsigned char*>(address) != 0);
        case TypeKind::Byte:
            return _visitor.VisitByte(&ref, *static_cast<const int8_t*>(address));
        case TypeKind::Short:
            return _visitor.VisitShort(&ref, *static_cast<const int16_t*>(address));
        case TypeKind::Int:
            return _visitor.VisitInt(&ref, *static_cast<const int32_t*>(address));
        case TypeKind::Long:
            return _visitor.VisitLong(&ref, *static_cast<const int64_t*>(address));
        case TypeKind::Float:
            return _visitor.VisitFloat(&ref, *static_cast<const float*>(address));
        case TypeKind::Double:
            return _visitor.VisitDouble(&ref, *static_cast<const double*>(address));
        case TypeKind::String:
            return _visitor.VisitString(&ref, *static_cast<const std::string*>(address));
        case TypeKind::DateTime:
            return _visitor.VisitDateTime(&ref, *static_cast<const DateTime*>(address));
        case TypeKind::Uri:
            if (!Includes(type)) return;
            return _visitor.VisitUri(&ref, *static_cast<const Uri*>(address));
        case TypeKind::Binary:
            if (!Includes(type)) return;
            return _visitor.VisitBinary(
                &ref, *static_cast<const std::vector<unsigned char>*>(address));
        case TypeKind::TypeName:
            return _visitor.VisitTypeName(&ref, *static_cast<const TypeName*>(address));
        case TypeKind::MethodName:
            return _visitor.VisitMethodName(&ref,
                                            *static_cast<const MethodName*>(address));
        case TypeKind::PropertyPath:
            return _visitor.VisitPropertyPath(&ref,
                                              *static_cast<const PropertyPath*>(address));
        case TypeKind::Enum: {
            if (!Includes(type)) return;
            const EnumType* enumType = AsEnumType(type);
            const std::string* name;
            try {
                name = &enumType->GetValueName(*static_cast<const int32_t*>(address));
            } catch (const Quillet::InvalidArgumentException&) {
                QEL_NOT_REACHED();
            }
            return _visitor.VisitEnum(&ref, enumType, *name);
        }
        case TypeKind::Any:
            // Passing the declared Any on, instead of the value's type, makes Handle treat the
            // value as dynamic, so an enum without a name is dropped here as well.
            return Handle(static_cast<const Any*>(address), property, -1, false, type);
        case TypeKind::DataObject:
        case TypeKind::Fault:
        case TypeKind::Array: {
            // A property may hold a subtype, and an array of a subtype.
            const Any* value = static_cast<const Any*>(address);
            // Using the value's type means the version check applies to what is stored, not to
            // what the property declares.
            return Handle(value, property, -1, false, value->GetType());
        }
        case TypeKind::ManagedObject:
            return _visitor.VisitMoRef(&ref,
                                       &ValueAs<MoRef>(static_cast<const Any*>(address)));
        default:
            QEL_NOT_REACHED();
    }
}

// Does one step per turn on the innermost container: visit one child or close it. A child that
// opens a container lands on top and is completed before its parent goes on, which gives
// depth-first order. For an object with an int and an array of two objects, the order is the int,
// BeginArray, both objects in full, EndArray, EndDataObject.
void Driver::Run() {
    while (!_stack.empty()) {
        // This reference dies as soon as a visit pushes an entry, because the vector may move its
        // storage. Hence the counter is advanced before the visit, and top is not touched after
        // it.
        Entry& top = _stack.back();
        if (top.kind == EntryKind::Array) {
            if (top.next == top.count) {
                // Copied out before the pop, which destroys the entry that top refers to.
                FieldRef ref{top.field, top.index};
                const FieldRef* r = top.noField ? nullptr : &ref;
                _stack.pop_back();
                _visitor.EndArray(r);
                continue;
            }
            const uint32_t i = top.next++;
            // A static cast is enough, since OpenArray checked the class before it pushed the
            // entry.
            const Any* element = static_cast<const DataArrayBase*>(top.value)->GetAt(i);
            // The noField flag is false even below a root array, so its elements get a reference
            // with a null field and their index. A null element ends in VisitUnset, as its index
            // is not negative.
            Handle(element, top.field, static_cast<int32_t>(i), false, top.elementType);
            continue;
        }
        const auto& properties = *top.properties;
        // Properties hidden from the version are passed over without a call. With next at 1 and
        // properties 1 and 2 hidden, next becomes 3; property 3 is then visited and the counter
        // left at 4.
        while (top.next < top.count && !properties[top.next]->IsVisibleIn(_filter))
            ++top.next;
        if (top.next < top.count) {
            const DataProperty* property = properties[top.next++];
            VisitProperty(static_cast<const DataObject*>(top.value), property);
            continue;
        }
        FieldRef ref{top.field, top.index};
        const FieldRef* r = top.noField ? nullptr : &ref;
        if (top.kind == EntryKind::Fault) {
            const auto* fault = static_cast<const MethodFault*>(top.value);
            // The message follows the last property and precedes EndFault. It is sent whenever the
            // option is set, even if it is empty, and the filter is not consulted.
            if (_options & kSerializeFaultMessage) {
                FieldRef message{&GetMessageField(), -1};
                _visitor.VisitString(&message, fault->msg);
            }
            _stack.pop_back();
            _visitor.EndFault(r);
        } else {
            _stack.pop_back();
            _visitor.EndDataObject(r);
        }
    }
}

}  // namespace

void Serialize(const Any* value, SerializationVisitor& visitor, uint32_t options) {
    // A null root produces no calls at all, not even Begin and End. A null value under a field is
    // different: SerializeField still reports it.
    if (!value) return;
    Driver driver(visitor, options);
    driver.SetFilter(visitor.Begin(nullptr, value));
    // Starting from Any makes Handle use the root's own type, and noField gives the visitor a null
    // reference for it.
    driver.Handle(value, nullptr, -1, true, GetType<Any>());
    driver.Run();
    visitor.End(nullptr);
}

void SerializeField(const DataField* field, const Any* value,
                    SerializationVisitor& visitor, uint32_t options) {
    if (!field) return Serialize(value, visitor, options);
    FieldRef ref{field, -1};
    Driver driver(visitor, options);
    const Version* filter = visitor.Begin(&ref, value);
    driver.SetFilter(filter);
    // A field the version does not know still gets Begin and End, with nothing between them. Begin
    // has to come first in any case, since it supplies the filter.
    if (!filter || field->IsVisibleIn(filter)) {
        if (value) {
            driver.Handle(value, field, -1, false, GetType<Any>());
            driver.Run();
        } else {
            // Only the null rule applies here: a required array field is announced as empty, and
            // other fields are reported as unset.
            driver.NullRule(&ref, field);
        }
    }
    visitor.End(&ref);
}

}  // namespace Ostik
