/*
 * Builds a value tree by asking a DeserializationVisitor for one piece at a time. Driver reads
 * simple values on the spot and keeps every open object, fault, array and any value as a Frame on
 * its own stack, so nesting in the source does not deepen the call stack. RunDeserialize calls
 * Begin, gives the root type to Driver::Value and, if that opened a container, lets Run work on
 * the top frame until the stack is empty. Deliver hands each finished container to the frame
 * below. The text entry points use ObjectParser instead and pass missing properties to a filter.
 */
#include "ostik/soap/Deserializer.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "ostik/soap/parse/ObjectParser.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/Writer.h"

namespace Ostik {
namespace {

using Quillet::Ref;
using Quillet::System::DateTime;

// Room reserved up front for a plain array; a source's count is not trusted
// for more.
constexpr int32_t kReserveLimit = 4096;

enum class FrameKind : uint8_t { Object, Fault, Array, Any };

// An open container: a data object or fault whose properties are being read,
// an array whose elements are, or an any value waiting for its content.
struct Frame {
    // One struct serves all kinds; a frame uses only the group of fields that belongs to its kind.
    // Object and Fault frames are read alike and differ in the message and in the End call that
    // closes them.
    FrameKind kind;
    // The place is kept as a copy, since the FieldRef passed in is often a local of Run that is
    // gone when the container closes. This flag remembers a null place, so that the End call gets
    // null again.
    bool hasRef;
    FieldRef ref;
    // Object and Fault
    Ref<DataObject> object;
    // Points into the list owned by the type, not a copy.
    const std::vector<DataProperty*>* properties = nullptr;
    size_t next = 0;
    const DataProperty* pending = nullptr;  // waits for a nested value
    // The text BeginFault returned, parked here until the fault closes and it can be moved into
    // msg.
    std::string message;
    // Array
    const Type* elementType = nullptr;
    int32_t count = 0;
    int32_t index = 0;
    Ref<DataArrayBase> array;
};

// Has to name every kind for which Value can leave a container open. A kind missing here would go
// to ReadLeaf, whose default reads a string. References are not listed because one call reads them
// whole.
bool IsNested(TypeKind kind) {
    return kind == TypeKind::Any || kind == TypeKind::DataObject ||
           kind == TypeKind::Fault || kind == TypeKind::Array;
}

// Serves a single run, since the stack and the keyed objects belong to one walk. The two list
// pointers may be null, in which case nothing is collected.
class Driver {
  public:
    Driver(DeserializationVisitor& visitor, MissingPropertyList* missing,
           PendingLinkList* links, const ServerGuidDefaults* guids)
        : _visitor(visitor), _missing(missing), _links(links), _guids(guids) {}

    // Must be called before Value, which filters types by it. The version is not known at
    // construction because the visitor's Begin supplies it.
    void SetVersion(const Version* version) { _version = version; }
    // The value rule: true when the value is complete in out (or left as it
    // was), false when a container was opened; Run then completes it into
    // the root.
    bool Value(const FieldRef* ref, const Type* declared, Ref<Any>& out);
    void Run(Ref<Any>& root);

  private:
    bool OpenObject(const FieldRef* ref, const Type* type, FrameKind kind,
                    std::string message, Ref<Any>& out);
    bool ArrayRule(const FieldRef* ref, const ArrayType* type, Ref<Any>& out);
    template <class T>
    using ReadOf = bool (DeserializationVisitor::*)(const FieldRef*, T&);
    template <class Stored, class T>
    bool Boxed(ReadOf<T> read, const FieldRef* ref, Ref<Any>& out);
    template <class Stored, class T>
    bool PlainArray(ReadOf<T> read, const FieldRef* ref, int32_t count, Ref<Any>& out);
    template <class T, class V>
    bool Leaf(ReadOf<T> read, void (DataProperty::*set)(DataObject*, V) const,
              DataObject* object, const DataProperty* property, const FieldRef* ref);
    void Push(FrameKind kind, const FieldRef* ref, Frame&& frame);
    // A finished value goes to the container below it (or the root).
    void Deliver(Ref<Any> value, Ref<Any>& root);
    void StoreProperty(DataObject* object, const DataProperty* property, Any* value);
    bool ReadLeaf(DataObject* object, const DataProperty* property, const FieldRef* ref);
    void Register(Any* value);
    void NoteLink(DataObject* object, const DataProperty* property, std::string key);

    DeserializationVisitor& _visitor;
    MissingPropertyList* _missing;
    PendingLinkList* _links;
    const ServerGuidDefaults* _guids;
    const Version* _version = nullptr;
    std::map<std::string, DataObject*> _keyed;
    // Only the last frame is worked on. Pushing may reallocate the vector, so a reference to a
    // frame must not be used after a call that can push, such as Value.
    std::vector<Frame> _stack;
};

void Driver::Push(FrameKind kind, const FieldRef* ref, Frame&& frame) {
    frame.kind = kind;
    frame.hasRef = ref != nullptr;
    frame.ref = ref ? *ref : FieldRef{nullptr, -1};
    _stack.push_back(std::move(frame));
}

bool Driver::Value(const FieldRef* ref, const Type* declared, Ref<Any>& out) {
    // The declared type wins; without one the property's own type is used. With neither, or with a
    // type the version hides, the visitor is not asked at all.
    const Type* type =
        declared ? declared : (ref && ref->field ? ref->field->GetType() : nullptr);
    if (!type) return true;
    type = GetVisibleType(type, _version);
    if (!type) return true;
    switch (type->GetKind()) {
        case TypeKind::Any: {
            const Type* found = _visitor.BeginAny(ref);
            // No type means no value. The any is still closed, and out keeps what it held.
            if (!found) {
                _visitor.EndAny(ref);
                return true;
            }
            // An any directly inside an any is refused. This also limits the recursive call below
            // to one level.
            if (found->GetKind() == TypeKind::Any) {
                if (ref && ref->field)
                    throw Quillet::InvalidArgumentException(ref->field->GetName());
                throw Quillet::InvalidArgumentException();
            }
            // Pushed before the content is read, so that a container opened by the content lies
            // above it. Deliver later closes this frame when the finished content passes through.
            Push(FrameKind::Any, ref, Frame{});
            const size_t depth = _stack.size();
            Ref<Any> inner;
            if (!Value(ref, found, inner)) return false;
            // Complete at once: no container was left open above the any frame.
            if (_stack.size() != depth) QEL_NOT_REACHED();
            _stack.pop_back();
            _visitor.EndAny(ref);
            out = inner;
            return true;
        }
        case TypeKind::Boolean: {
            bool value;
            // The variable is read only when ReadBool reports a value, so it needs no initial one.
            // An absent value sets out to null.
            out = _visitor.ReadBool(ref, value) ? GetBoxedBool(value) : nullptr;
            return true;
        }
        case TypeKind::Byte:
            return Boxed<signed char>(&DeserializationVisitor::ReadByte, ref, out);
        case TypeKind::Short:
            return Boxed<short>(&DeserializationVisitor::ReadShort, ref, out);
        case TypeKind::Int:
            return Boxed<int>(&DeserializationVisitor::ReadInt, ref, out);
        case TypeKind::Long:
            return Boxed<long>(&DeserializationVisitor::ReadLong, ref, out);
        case TypeKind::Float:
            return Boxed<float>(&DeserializationVisitor::ReadFloat, ref, out);
        case TypeKind::Double:
            return Boxed<double>(&DeserializationVisitor::ReadDouble, ref, out);
        case TypeKind::String:
            return Boxed<std::string>(&DeserializationVisitor::ReadString, ref, out);
        case TypeKind::DateTime:
            return Boxed<DateTime>(&DeserializationVisitor::ReadDateTime, ref, out);
        case TypeKind::Uri:
            return Boxed<Uri>(&DeserializationVisitor::ReadUri, ref, out);
        case TypeKind::Binary:
            return Boxed<std::vector<unsigned char>>(&DeserializationVisitor::ReadBinary,
                                                     ref, out);
        case TypeKind::TypeName:
            return Boxed<TypeName>(&DeserializationVisitor::ReadTypeName, ref, out);
        case TypeKind::MethodName:
            return Boxed<MethodName>(&DeserializationVisitor::ReadMethodName, ref, out);
        case TypeKind::PropertyPath:
            return Boxed<PropertyPath>(&DeserializationVisitor::ReadPropertyPath, ref,
                                       out);
        case TypeKind::Enum: {
            std::string name;
            // An absent enum leaves out untouched, whereas Boxed sets it to null. This shows only
            // at the root, where out starts as the caller's value.
            if (_visitor.ReadEnum(ref, name)) out = AsEnumType(type)->CreateValue(name);
            return true;
        }
        case TypeKind::DataObject:
            // The visitor names the type to create; the declared type only led to this case.
            return OpenObject(ref, _visitor.BeginDataObject(ref), FrameKind::Object, {},
                              out);
        case TypeKind::Fault: {
            std::string message;
            const Type* found = _visitor.BeginFault(ref, message);
            return OpenObject(ref, found, FrameKind::Fault, std::move(message), out);
        }
        case TypeKind::ManagedObject: {
            Ref<MoRef> value;
            if (_visitor.ReadMoRef(ref, value, _guids)) out = value.GetPtr();
            return true;
        }
        case TypeKind::Array:
            return ArrayRule(ref, static_cast<const ArrayType*>(type), out);
        default:
            QEL_NOT_REACHED();
    }
}

// Three outcomes: no type gives null, a type the version hides leaves out as it was, and otherwise
// an empty instance goes on the stack for Run to fill. The first two close the container here,
// because no frame exists to do it later.
bool Driver::OpenObject(const FieldRef* ref, const Type* type, FrameKind kind,
                        std::string message, Ref<Any>& out) {
    auto close = [&] {
        if (kind == FrameKind::Fault) {
            _visitor.EndFault(ref);
        } else {
            _visitor.EndDataObject(ref);
        }
    };
    if (!type) {
        out = nullptr;
        close();
        return true;
    }
    const Type* visible = GetVisibleType(type, _version);
    if (!visible) {
        close();
        return true;
    }
    const DataObjectType* dataType = AsDataObjectType(visible);
    Frame frame;
    frame.object = dataType->CreateInstance();
    frame.properties = &dataType->GetPropertyList();
    frame.message = std::move(message);
    Push(kind, ref, std::move(frame));
    return false;
}

// T is deduced from the read method, so callers name only the stored type; the value read is
// converted to it as it is boxed.
template <class Stored, class T>
bool Driver::Boxed(ReadOf<T> read, const FieldRef* ref, Ref<Any>& out) {
    T value{};
    out = (_visitor.*read)(ref, value) ? new Primitive<Stored>(Stored(std::move(value)))
                                       : nullptr;
    return true;
}

// Reads the whole array without a frame, because no element can open a container. It therefore
// makes the EndArray call itself and always reports completion.
template <class Stored, class T>
bool Driver::PlainArray(ReadOf<T> read, const FieldRef* ref, int32_t count,
                        Ref<Any>& out) {
    Ref<Array<Stored>> array(new Array<Stored>());
    // A count of -1 reserves 0, 10 reserves 10 and 1000000 reserves 4096. The limit concerns only
    // the reservation; the vector grows further as elements are really read.
    array->elements.reserve(static_cast<size_t>(std::clamp(count, 0, kReserveLimit)));
    FieldRef element{ref ? ref->field : nullptr, 0};
    for (int32_t i = 0; i < count; ++i) {
        element.index = i;
        // An absent element is the zero value.
        T value{};
        (_visitor.*read)(&element, value);
        array->elements.push_back(Stored(std::move(value)));
    }
    out = array.GetPtr();
    _visitor.EndArray(ref);
    return true;
}

// Reads one value and stores it unboxed through the typed setter. When it is absent the object is
// not touched and false is returned; the caller decides whether that is an error.
template <class T, class V>
bool Driver::Leaf(ReadOf<T> read, void (DataProperty::*set)(DataObject*, V) const,
                  DataObject* object, const DataProperty* property, const FieldRef* ref) {
    T value{};
    if (!(_visitor.*read)(ref, value)) return false;
    (property->*set)(object, value);
    return true;
}

bool Driver::ArrayRule(const FieldRef* ref, const ArrayType* type, Ref<Any>& out) {
    const int32_t count = _visitor.BeginArray(ref);
    // With a count of 0, a property declared as an array becomes null, while at the root or under
    // an any property an empty array object is built, since there the value alone carries the
    // type.
    if (ref && ref->field && ref->field->GetType()->GetKind() != TypeKind::Any &&
        count < 1) {
        // An empty typed array reads as unset.
        out = nullptr;
        _visitor.EndArray(ref);
        return true;
    }
    const Type* element = type->GetElementType();
    switch (element->GetKind()) {
        case TypeKind::Boolean:
            return PlainArray<bool>(&DeserializationVisitor::ReadBool, ref, count, out);
        case TypeKind::Byte:
            return PlainArray<signed char>(&DeserializationVisitor::ReadByte, ref, count,
                                           out);
        case TypeKind::Short:
            return PlainArray<short>(&DeserializationVisitor::ReadShort, ref, count, out);
        case TypeKind::Int:
            return PlainArray<int>(&DeserializationVisitor::ReadInt, ref, count, out);
        case TypeKind::Long:
            return PlainArray<long>(&DeserializationVisitor::ReadLong, ref, count, out);
        case TypeKind::Float:
            return PlainArray<float>(&DeserializationVisitor::ReadFloat, ref, count, out);
        case TypeKind::Double:
            return PlainArray<double>(&DeserializationVisitor::ReadDouble, ref, count,
                                      out);
        case TypeKind::String:
            return PlainArray<std::string>(&DeserializationVisitor::ReadString, ref,
                                           count, out);
        case TypeKind::DateTime:
            return PlainArray<DateTime>(&DeserializationVisitor::ReadDateTime, ref, count,
                                        out);
        case TypeKind::Uri:
            return PlainArray<Uri>(&DeserializationVisitor::ReadUri, ref, count, out);
        case TypeKind::Binary:
            return PlainArray<std::vector<unsigned char>>(
                &DeserializationVisitor::ReadBinary, ref, count, out);
        case TypeKind::TypeName:
            return PlainArray<TypeName>(&DeserializationVisitor::ReadTypeName, ref, count,
                                        out);
        case TypeKind::MethodName:
            return PlainArray<MethodName>(&DeserializationVisitor::ReadMethodName, ref,
                                          count, out);
        case TypeKind::PropertyPath:
            return PlainArray<PropertyPath>(&DeserializationVisitor::ReadPropertyPath,
                                            ref, count, out);
        case TypeKind::Enum: {
            // Names are read as plain strings first and then converted in one step by the enum
            // type. PlainArray has already closed the array, and an absent element counts as an
            // empty name.
            Ref<Any> names;
            PlainArray<std::string>(&DeserializationVisitor::ReadEnum, ref, count, names);
            out = AsEnumType(element)->ArrayFromNames(names.GetPtr());
            return true;
        }
        case TypeKind::Any:
        case TypeKind::DataObject:
        case TypeKind::Fault:
        case TypeKind::ManagedObject: {
            // These elements may open containers of their own, so the array becomes a frame and
            // Run reads them one by one. References share this path because they too go into a
            // DataArrayBase.
            Frame frame;
            if (element->GetKind() == TypeKind::Any) {
                frame.array = DataArray<Any>::CreateEmpty();
            } else if (element->GetKind() == TypeKind::ManagedObject) {
                frame.array = new DataArray<MoRef>(GetType<MoRef>());
            } else {
                Ref<Any> made = AsDataObjectType(element)->CreateArray();
                frame.array = CheckedCast<DataArrayBase>(made.GetPtr());
            }
            frame.array->elements.reserve(
                static_cast<size_t>(std::clamp(count, 0, kReserveLimit)));
            frame.elementType = element;
            frame.count = count;
            Push(FrameKind::Array, ref, std::move(frame));
            return false;
        }
        // Kinds without a rule of their own, an array of arrays among them, are logged and raised
        // as a system error. The field is logged only when the place has one.
        default: {
            Quillet::Service::Logger* logger = Detail::GetLogger();
            if (logger->IsEnabled(Quillet::Service::Level::Error)) {
                Quillet::Service::Log(logger, Quillet::Service::Level::Error,
                                      "Failed to deserialize an array: type=%1",
                                      static_cast<uint32_t>(element->GetKind()));
            }
            if (ref && ref->field) {
                Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
                if (root->IsEnabled(Quillet::Service::Level::Error)) {
                    Quillet::Service::Log(root, Quillet::Service::Level::Error,
                                          "Field name: %1 Field type: %2 Array type: %3",
                                          ref->field->GetName(),
                                          ref->field->GetType()->GetName(),
                                          element->GetName());
                }
            }
            Ref<Fault::SystemError> fault(new Fault::SystemError("internal error"));
            fault->Raise();
        }
    }
}

void Driver::Register(Any* value) {
    auto add = [&](Any* element) {
        auto* object = dynamic_cast<DataObject*>(element);
        if (!object) return;
        const DataProperty* key = object->GetDataType()->FindProperty("key");
        // A data object that can be linked to must have a "key" property in its type, otherwise
        // the run ends with a type mismatch.
        if (!key) throw Quillet::TypeMismatchException("Type Mismatch");
        // An object whose optional key is unset has nothing to be found by.
        if (key->IsSet(object)) _keyed.emplace(key->GetString(object), object);
    };
    // An array registers each of its elements, anything else just itself; values that are not data
    // objects are passed over.
    if (auto* array = dynamic_cast<DataArrayBase*>(value)) {
        for (auto& element : array->elements) add(element.GetPtr());
    } else {
        add(value);
    }
}

void Driver::NoteLink(DataObject* object, const DataProperty* property, std::string key) {
    // A null list means the caller did not ask for links. The entry holds a reference to the
    // object, so the object stays alive until the caller has dealt with the list.
    if (_links && !key.empty()) {
        _links->push_back(PendingLink{Ref<DataObject>(object), property, std::move(key)});
    }
}

// Used both for values complete at once and for containers delivered later, so the check for
// required properties applies to both.
void Driver::StoreProperty(DataObject* object, const DataProperty* property, Any* value) {
    if (value) {
        property->SetValue(object, value);
        if (property->IsLinkable()) Register(value);
        if (property->IsLink()) {
            // An array of links adds one entry per key, all with the same property. Keys "a", ""
            // and "b" give two entries, because NoteLink drops empty ones.
            if (auto* keys = dynamic_cast<Array<std::string>*>(value)) {
                for (const std::string& key : keys->elements) NoteLink(object, property, key);
            }
        }
    }
    // An empty array is written as no element at all, so a required array may
    // be absent and reads as empty, as the streaming parser reads it.
    if (!value && !property->IsOptional() && !property->IsArray()) {
        // The exception names the place as type name, dot, property name.
        throw Quillet::InvalidArgumentException(object->GetDataType()->GetName() + "." +
                                                property->GetName());
    }
}

// Reads a property that cannot open a container straight into the object. Returns whether a value
// was there and leaves the check for required properties to Run.
bool Driver::ReadLeaf(DataObject* object, const DataProperty* property,
                      const FieldRef* ref) {
    using V = DeserializationVisitor;
    using P = DataProperty;
    switch (property->GetType()->GetKind()) {
        case TypeKind::Boolean:
            return Leaf(&V::ReadBool, &P::SetBool, object, property, ref);
        case TypeKind::Byte:
            return Leaf(&V::ReadByte, &P::SetByte, object, property, ref);
        case TypeKind::Short:
            return Leaf(&V::ReadShort, &P::SetShort, object, property, ref);
        case TypeKind::Int:
            return Leaf(&V::ReadInt, &P::SetInt, object, property, ref);
        case TypeKind::Long:
            return Leaf(&V::ReadLong, &P::SetLong, object, property, ref);
        case TypeKind::Float:
            return Leaf(&V::ReadFloat, &P::SetFloat, object, property, ref);
        case TypeKind::Double:
            return Leaf(&V::ReadDouble, &P::SetDouble, object, property, ref);
        case TypeKind::DateTime:
            return Leaf(&V::ReadDateTime, &P::SetDateTime, object, property, ref);
        case TypeKind::Uri:
            return Leaf(&V::ReadUri, &P::SetUri, object, property, ref);
        case TypeKind::Binary:
            return Leaf(&V::ReadBinary, &P::SetBinary, object, property, ref);
        case TypeKind::Enum:
            return Leaf(&V::ReadEnum, &P::SetEnumName, object, property, ref);
        case TypeKind::TypeName:
            return Leaf(&V::ReadTypeName, &P::SetString, object, property, ref);
        case TypeKind::MethodName:
            return Leaf(&V::ReadMethodName, &P::SetString, object, property, ref);
        case TypeKind::PropertyPath:
            return Leaf(&V::ReadPropertyPath, &P::SetString, object, property, ref);
        case TypeKind::ManagedObject: {
            Ref<MoRef> value;
            if (!_visitor.ReadMoRef(ref, value, _guids)) return false;
            property->SetValue(object, value.GetPtr());
            return true;
        }
        // Everything not listed above is read as a string. For a link that string is the key,
        // which is noted once it has been stored.
        default:
            if (!Leaf(&V::ReadString, &P::SetString, object, property, ref)) return false;
            if (property->IsLink()) NoteLink(object, property, property->GetString(object));
            return true;
    }
}

// Gives a finished value to the frame that waits for it. It loops because any frames are only
// passed through: an object inside an any property first closes the any, then is stored in the
// outer object.
void Driver::Deliver(Ref<Any> value, Ref<Any>& root) {
    while (!_stack.empty()) {
        Frame& top = _stack.back();
        switch (top.kind) {
            case FrameKind::Object:
            case FrameKind::Fault:
                // Run set the pending property before it asked for the nested value, so it still
                // names the property this value belongs to.
                StoreProperty(top.object.GetPtr(), top.pending, value.GetPtr());
                return;
            case FrameKind::Array:
                top.array->Append(value.GetPtr());
                return;
            case FrameKind::Any: {
                // Copied out first, since popping destroys the frame that holds them.
                const FieldRef ref = top.ref;
                const bool hasRef = top.hasRef;
                _stack.pop_back();
                _visitor.EndAny(hasRef ? &ref : nullptr);
                break;  // the value goes on to the container below
            }
        }
    }
    // Reached only when no container is left, so this value is the root.
    root = std::move(value);
}

// Each turn takes one step on the top frame: read one element, read one property, or close the
// frame. Whatever a step opens lies on top and is finished before this frame goes on.
void Driver::Run(Ref<Any>& root) {
    while (!_stack.empty()) {
        Frame& top = _stack.back();
        if (top.kind == FrameKind::Array) {
            if (top.index < top.count) {
                // The index moves on before the read, because Value may push a frame and leave top
                // dangling. The type and the array pointer are copied out for the same reason; the
                // array itself stays owned by its frame.
                const FieldRef element{top.hasRef ? top.ref.field : nullptr, top.index++};
                const Type* type = top.elementType;
                DataArrayBase* array = top.array.GetPtr();
                Ref<Any> value;
                // A null is appended too, so an absent element keeps its position. When Value
                // returns false, Deliver appends the element once its container is complete.
                if (Value(&element, type, value)) array->Append(value.GetPtr());
                continue;
            }
            const FieldRef ref = top.ref;
            const bool hasRef = top.hasRef;
            // Keeps the array alive once its frame is gone. The frame must be popped before
            // Deliver, which takes the top of the stack as the receiver.
            Ref<Any> array(top.array.GetPtr());
            _stack.pop_back();
            _visitor.EndArray(hasRef ? &ref : nullptr);
            Deliver(std::move(array), root);
            continue;
        }
        // An object or fault.
        if (top.next < top.properties->size()) {
            // Advanced before the read, so that this frame goes on with the following property
            // after a nested value has been completed.
            const DataProperty* property = (*top.properties)[top.next++];
            // The visitor is not asked for a property the version does not have. A required one is
            // noted with its object so that the caller can fill it; an optional one just stays
            // unset.
            if (_version && !property->IsVisibleIn(_version)) {
                if (_missing && !property->IsOptional())
                    _missing->push_back({property, top.object});
                continue;
            }
            const FieldRef ref{property, -1};
            // A separate reference, because top must not be used once Value has pushed a frame.
            Ref<DataObject> object(top.object);
            if (IsNested(property->GetType()->GetKind())) {
                // Has to be set before Value is called: if a container opens, Deliver finds the
                // property here, and top may by then be invalid.
                top.pending = property;
                Ref<Any> value;
                // A value complete at once is stored here, and a null one is checked against the
                // required rule. On false the store happens in Deliver.
                if (Value(&ref, nullptr, value))
                    StoreProperty(object.GetPtr(), property, value.GetPtr());
                continue;
            }
            if (!ReadLeaf(object.GetPtr(), property, &ref) && !property->IsOptional()) {
                throw Quillet::InvalidArgumentException(object->GetDataType()->GetName() +
                                                        "." + property->GetName());
            }
            continue;
        }
        // All properties are done. What closing needs is taken out of the frame before it is
        // popped.
        const FieldRef ref = top.ref;
        const bool hasRef = top.hasRef;
        const FrameKind kind = top.kind;
        Ref<Any> object(top.object.GetPtr());
        std::string message = std::move(top.message);
        _stack.pop_back();
        if (kind == FrameKind::Fault) {
            // The message is not part of the property list, so it is set here, after all
            // properties and before the fault is delivered.
            CheckedCast<MethodFault>(object.GetPtr())->msg = std::move(message);
            _visitor.EndFault(hasRef ? &ref : nullptr);
        } else {
            _visitor.EndDataObject(hasRef ? &ref : nullptr);
        }
        Deliver(std::move(object), root);
    }
}

void RunDeserialize(DeserializationVisitor* visitor, MissingPropertyList* missing,
                    PendingLinkList* links, Ref<Any>& result,
                    const ServerGuidDefaults* guids) {
    // Holds the visitor for the whole run, also when an exception leaves it early.
    Ref<DeserializationVisitor> held(visitor);
    Driver driver(*visitor, missing, links, guids);
    const Version* version = nullptr;
    // Begin must come first: it yields the root type and the version that all later type lookups
    // filter by.
    const Type* type = visitor->Begin(version);
    driver.SetVersion(version);
    // Starts from the caller's value so that rules which leave out untouched preserve it. The
    // result is assigned only after the walk, so an exception leaves it unchanged.
    Ref<Any> value = result;
    if (!driver.Value(nullptr, type, value)) driver.Run(value);
    result = value;
    visitor->End();
}

}  // namespace

const ServerGuidDefaults& GetServerGuidDefaults() {
    // Built on the first call and shared from then on; the language makes this initialization safe
    // between threads.
    static const ServerGuidDefaults defaults;
    return defaults;
}

void Deserialize(DeserializationVisitor* visitor, Ref<Any>& result,
                 const ServerGuidDefaults* guids) {
    // Null lists switch collecting off: required properties the version hides are skipped without
    // a record, and link keys stay plain strings in their objects.
    RunDeserialize(visitor, nullptr, nullptr, result, guids);
}

void Deserialize(DeserializationVisitor* visitor, MissingPropertyList* missing,
                 Ref<Any>& result, const ServerGuidDefaults* guids) {
    RunDeserialize(visitor, missing, nullptr, result, guids);
}

void Deserialize(DeserializationVisitor* visitor, MissingPropertyList* missing,
                 PendingLinkList* links, Ref<Any>& result, const ServerGuidDefaults* guids) {
    RunDeserialize(visitor, missing, links, result, guids);
}

void DeserializeFromString(const std::string& text, Ref<Any>& result,
                           const Version* version, const Type* expected,
                           ResultFilter* filter, const ServerGuidDefaults* guids) {
    Ref<Quillet::StringReader> reader;
    Quillet::CreateStringReader(text, reader);
    DeserializeFromReader(reader.GetPtr(), result, version, expected, filter, guids);
}

void DeserializeFromReader(Quillet::Reader* reader, Ref<Any>& result,
                           const Version* version, const Type* expected,
                           ResultFilter* filter, const ServerGuidDefaults* guids) {
    Soap::Parse::ObjectParser parser;
    std::string error;
    Ref<Any> value;
    bool parsed;
    try {
        // A parse can fail by returning false or by an XML exception. Both end in the same branch
        // below, with the exception's text added to whatever error text was already there; other
        // exceptions pass through.
        parsed = parser.ParseObject(reader, expected, version, value, error, guids);
    } catch (const Quillet::Xml::XMLParseException& e) {
        parsed = false;
        error += "\n";
        error += e.what();
    }
    if (!parsed) {
        Quillet::Service::Logger* logger = Detail::GetLogger();
        if (logger->IsEnabled(Quillet::Service::Level::Error))
            Quillet::Service::Log(logger, Quillet::Service::Level::Error, "%1", error);
        // The caller learns only that the request was invalid; the detail goes to the log, if
        // errors are logged.
        throw Fault::InvalidRequest::Exception();
    }
    // Assigned only after a successful parse, and before the filter runs.
    result = value;
    MissingPropertyList missing;
    for (const auto& entry : parser.GetMissingProperties()) {
        // The parser records fields in general, while the filter takes data properties, so other
        // kinds of field are dropped.
        if (const auto* property = dynamic_cast<const DataProperty*>(entry.field))
            missing.push_back({property, entry.object});
    }
    if (filter && !missing.empty()) filter->FillProperties(missing);
}

// Creates the pool on first use without a lock. Several threads may each build one at the same
// time, but a single one is published and all callers get that one.
void GetXmlParserPool(Ref<Quillet::Xml::XMLParserPool>& out) {
    static std::atomic<Quillet::Xml::XMLParserPool*> pool{nullptr};
    // The acquire pairs with the release in the exchange below, so a thread that sees the pointer
    // also sees the finished pool.
    Quillet::Xml::XMLParserPool* current = pool.load(std::memory_order_acquire);
    if (!current) {
        Ref<Quillet::Xml::XMLParserPool> made;
        Quillet::Xml::CreateXMLParserPool(made);
        // Taken before the pool is published; otherwise the local reference would be the only one,
        // and its end would free a pool other threads can already reach.
        made->IncRef();  // the process's reference
        // On failure the exchange loads the winner's pointer into current, so the assignment at
        // the end is right in either case.
        if (pool.compare_exchange_strong(current, made.GetPtr(),
                                         std::memory_order_acq_rel)) {
            current = made.GetPtr();
        } else {
            made->DecRef();  // another thread's pool won
        }
    }
    out = current;
}

}  // namespace Ostik
