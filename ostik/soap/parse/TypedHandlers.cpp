// The typed base, the factory, and the handlers of leaf values: booleans,
// integers, floating-point numbers, strings, date-times, URIs, binary data,
// type names, method names, property paths, enums and references.

#include <cstring>
#include <limits>

#include "ostik/soap/FloatText.h"
#include "ostik/soap/parse/ContextHandlers.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Panic.h"
#include "quillet/system/StringUtil.h"

namespace Ostik::Soap::Parse {

using Quillet::FormatString;
using Quillet::System::DateTime;

// --- TypedContextHandler --------------------------------------------------------

ContextHandler* TypedContextHandler::SelectContextHandler(std::string_view qualifiedName,
                                                          std::string_view,
                                                          std::string_view,
                                                          std::string& error) {
    // Default for values without child elements: any nested tag ends in an error. Handlers that do
    // have children override this.
    error += FormatString("\nUnexpected element tag \"%1\" seen", qualifiedName);
    return nullptr;
}

// Adds the declared type to the error text as context. The type may be null here, in which case
// the name stays blank.
void TypedContextHandler::AbortContext(std::string& error) {
    error += FormatString("\nwhile parsing serialized value of type %1",
                          _staticType ? _staticType->GetName() : std::string());
}

// Destroys a tree of handlers without recursion. Each pass takes one handler, moves its children
// to pending and destroys it childless. Its destructor calls Release again, but on an empty
// pointer, so the stack depth stays the same for a chain of three handlers or of ten thousand.
void TypedContextHandler::Release(std::unique_ptr<TypedContextHandler>& handler) {
    std::vector<std::unique_ptr<TypedContextHandler>> pending;
    pending.push_back(std::move(handler));
    while (!pending.empty()) {
        std::unique_ptr<TypedContextHandler> next = std::move(pending.back());
        pending.pop_back();
        if (next) next->TakeChildren(pending);
    }
}

const Type* FindDynamicType(const Version* version, std::string_view wireName,
                            std::string& error) {
    // These two names are resolved before the version is consulted, so they work even with a null
    // version. A LocalizedMethodFault stands for the wrapper around a fault, and its type leads
    // CreateContextHandler to the handler that reads such values.
    if (wireName == "LocalizedMethodFault") return GetType<MethodFault>();
    if (wireName == "anyURI") return GetType<Uri>();
    try {
        // A null version and a name the version does not have end in the same message and a null
        // result. Other exceptions pass to the caller.
        if (version) return version->FindType(std::string(wireName));
    } catch (const Quillet::NotFoundException&) {
    }
    error += FormatString("\nUnable to find specified dynamic type \"%1\"", wireName);
    return nullptr;
}

namespace {

// --- Conversions ----------------------------------------------------------------

struct BoolTraits {
    using Value = bool;
    // Turns on the length limit in LeafContextHandler::OnCharacters at compile time; traits with
    // false have no such limit.
    static constexpr bool kShortText = true;
    // Accepts 1 and 0, and true and false in any letter case. The text is compared as it stands,
    // so an empty element or surrounding spaces give an error.
    static bool Convert(const Version*, const std::string& text, bool& value,
                        std::string& error) {
        if (text == "1" || Quillet::StrCaseCmp(text, "true") == 0) {
            value = true;
            return true;
        }
        if (text == "0" || Quillet::StrCaseCmp(text, "false") == 0) {
            value = false;
            return true;
        }
        // The same format string serves OnCharacters, where the second argument is the chunk that
        // went over the limit. Here the whole text is in the first argument.
        error += FormatString("\nCannot parse \"%1%2\" as a bool value", text, "");
        return false;
    }
    static Any* Box(bool value) { return GetBoxedBool(value); }
    static void Store(const DataProperty* f, DataObject* o, bool v) { f->SetBool(o, v); }
};

// Shared parsing for the types that fit in 32 bits. Derived is the inheriting traits struct and
// supplies kMessage, so each type gets its own error text without a virtual call.
template <class T, class Derived>
struct IntegerTraits {
    using Value = T;
    static constexpr bool kShortText = false;
    static bool Convert(const Version*, const std::string& text, T& value,
                        std::string& error) {
        try {
            const int32_t parsed = Quillet::ParseInt(text);
            // The text is parsed as 32 bits and then narrowed, so the range has to be tested
            // before the cast. For a byte, "200" parses but exceeds 127 and is refused; without
            // the test it would be stored as a different number. Out of range and unreadable text
            // share the message below.
            if (parsed >= std::numeric_limits<T>::min() &&
                parsed <= std::numeric_limits<T>::max()) {
                value = static_cast<T>(parsed);
                return true;
            }
        } catch (const Quillet::Exception&) {
        }
        error += FormatString(Derived::kMessage, text);
        return false;
    }
    static Any* Box(T value) { return Primitive<T>::Create(value); }
};

struct ByteTraits : IntegerTraits<signed char, ByteTraits> {
    static constexpr const char* kMessage = "\nCannot parse \"%1\" as a byte value";
    static void Store(const DataProperty* f, DataObject* o, signed char v) {
        f->SetByte(o, v);
    }
};
struct ShortTraits : IntegerTraits<short, ShortTraits> {
    static constexpr const char* kMessage = "\nCannot parse \"%1\" as a short value";
    static void Store(const DataProperty* f, DataObject* o, short v) {
        f->SetShort(o, v);
    }
};
struct IntTraits : IntegerTraits<int, IntTraits> {
    static constexpr const char* kMessage = "\nCannot parse \"%1\" as an int value";
    static void Store(const DataProperty* f, DataObject* o, int v) { f->SetInt(o, v); }
};

struct LongTraits {
    using Value = long;
    static constexpr bool kShortText = false;
    static bool Convert(const Version*, const std::string& text, long& value,
                        std::string& error) {
        try {
            // Needs its own 64-bit parser: the 32-bit one in IntegerTraits could not take a value
            // such as 3000000000.
            value = Quillet::ParseInt64(text);
            return true;
        } catch (const Quillet::Exception&) {
        }
        error += FormatString("\nCannot parse \"%1\" as a long value", text);
        return false;
    }
    static Any* Box(long value) { return Primitive<long>::Create(value); }
    static void Store(const DataProperty* f, DataObject* o, long v) { f->SetLong(o, v); }
};

struct FloatTraits {
    using Value = float;
    static constexpr bool kShortText = false;
    static bool Convert(const Version*, const std::string& text, float& value,
                        std::string& error) {
        // Reports failure by its return value, not by an exception, so there is no try block as in
        // the integer traits.
        if (ParseFloatText(text, value)) return true;
        error += FormatString("\nCannot parse \"%1\" as a float value", text);
        return false;
    }
    static Any* Box(float value) { return Primitive<float>::Create(value); }
    static void Store(const DataProperty* f, DataObject* o, float v) {
        f->SetFloat(o, v);
    }
};

struct DoubleTraits {
    using Value = double;
    static constexpr bool kShortText = false;
    static bool Convert(const Version*, const std::string& text, double& value,
                        std::string& error) {
        if (ParseDoubleText(text, value)) return true;
        error += FormatString("\nCannot parse \"%1\" as a double value", text);
        return false;
    }
    static Any* Box(double value) { return Primitive<double>::Create(value); }
    static void Store(const DataProperty* f, DataObject* o, double v) {
        f->SetDouble(o, v);
    }
};

// For types that are strings in substance. Conversion takes the text unchanged and cannot be
// refused, so an empty element gives an empty value.
template <class T>
struct TextTraits {
    using Value = T;
    static constexpr bool kShortText = false;
    static bool Convert(const Version*, const std::string& text, T& value, std::string&) {
        value = text;
        return true;
    }
    static Any* Box(const T& value) { return Primitive<T>::Create(value); }
    static void Store(const DataProperty* f, DataObject* o, const T& v) {
        // T is std::string or converts to a reference to it, so types that differ only in meaning
        // share this one setter.
        f->SetString(o, static_cast<const std::string&>(v));
    }
};
using StringTraits = TextTraits<std::string>;
using PropertyPathTraits = TextTraits<PropertyPath>;

// Replaces only the setter. LeafContextHandler calls Traits::Store by name, so this static
// function hides the inherited one while Convert and Box stay in use.
struct UriTraits : TextTraits<Uri> {
    static void Store(const DataProperty* f, DataObject* o, const Uri& v) {
        f->SetUri(o, static_cast<const std::string&>(v));
    }
};

struct DateTimeTraits {
    using Value = DateTime;
    static constexpr bool kShortText = false;
    static bool Convert(const Version*, const std::string& text, DateTime& value,
                        std::string& error) {
        try {
            // Parse signals bad text by throwing. The catch turns that into a false result, so the
            // caller sees the same kind of failure as with the other traits.
            value = DateTime::Parse(text);
            return true;
        } catch (const Quillet::Exception&) {
        }
        error += FormatString("\nCannot parse \"%1\" as a DateTime value", text);
        return false;
    }
    static Any* Box(const DateTime& value) { return Primitive<DateTime>::Create(value); }
    static void Store(const DataProperty* f, DataObject* o, const DateTime& v) {
        f->SetDateTime(o, v);
    }
};

struct BinaryTraits {
    using Value = std::vector<unsigned char>;
    static constexpr bool kShortText = false;
    // Only a base64 error is the handler's; other errors pass to the driver.
    static bool Convert(const Version*, const std::string& text, Value& value,
                        std::string& error) {
        try {
            Quillet::Base64Decode(text, value);
            return true;
        } catch (const Quillet::Base64FormatException&) {
        }
        error += FormatString("\nCannot parse \"%1\" as a Binary value", text);
        return false;
    }
    static Any* Box(const Value& value) { return Primitive<Value>::Create(value); }
    static void Store(const DataProperty* f, DataObject* o, const Value& v) {
        f->SetBinary(o, v);
    }
};

// A type's wire name reads as its framework name; other text as it is.
struct TypeNameTraits : TextTraits<TypeName> {
    static bool Convert(const Version* version, const std::string& text, TypeName& value,
                        std::string&) {
        // Set before the lookup, so the text is kept as the value when there is no version, when
        // the name is not found or when the lookup returns null. An unknown name is therefore not
        // an error.
        value = text;
        if (!version) return true;
        try {
            if (const Type* type = version->FindType(text)) value = type->GetName();
        } catch (const Quillet::NotFoundException&) {
        }
        return true;
    }
};

// A method's wire name reads as its full framework name; other text as it is.
struct MethodNameTraits : TextTraits<MethodName> {
    static bool Convert(const Version* version, const std::string& text,
                        MethodName& value, std::string&) {
        value = text;
        if (!version) return true;
        // Catches the general exception class, whereas TypeNameTraits catches only
        // NotFoundException. Any Quillet exception during the method lookup leaves the text as the
        // value.
        try {
            if (const ManagedMethod* method = version->FindMethod(text)) {
                value = method->GetFullName();
            }
        } catch (const Quillet::Exception&) {
        }
        return true;
    }
};

// --- Leaf handlers ----------------------------------------------------------------

template <class Traits>
class LeafContextHandler final : public TypedContextHandler {
    using T = typename Traits::Value;

  public:
    // One class serves all leaf types; Traits supplies the conversion, the boxing and the setter.
    // The array is created up front, so an array without items still gives an empty array and not
    // null.
    LeafContextHandler(const Version* version, const Type* staticType, bool array,
                       MissingProperties* missing, const ServerGuidDefaults* guids)
        : TypedContextHandler(version, staticType, array, missing, guids) {
        if (array) _values = new Array<T>();
    }

    bool OnCharacters(const char* text, int length, std::string& error) override {
        if constexpr (Traits::kShortText) {
            // A boolean is at most five characters long.
            if (_text.size() + static_cast<size_t>(length) > 5) {
                error +=
                    FormatString("\nCannot parse \"%1%2\" as a bool value", _text,
                                 std::string_view(text, static_cast<size_t>(length)));
                return false;
            }
        }
        // An XML parser may deliver the text of one element in several pieces, so they are
        // collected and converted only in EndContext.
        _text.append(text, static_cast<size_t>(length));
        return true;
    }

    // Ends one value. In array mode it is called per item and appends; otherwise it keeps the
    // value for GetResult or StoreResult.
    bool EndContext(std::string& error) override {
        T value{};
        if (!Traits::Convert(_version, _text, value, error)) return false;
        if (_array) {
            _values->elements.push_back(std::move(value));
            // The next item is read by this same handler, and without the clear its text would be
            // added to this one's: 1 and 2 would become 1 and 12.
            _text.clear();
        } else {
            _value = std::move(value);
        }
        return true;
    }

    // Boxes a single value on demand, for callers that need an Any. StoreResult avoids the box.
    void GetResult(Quillet::Ref<Any>& out) override {
        if (_array) {
            out = _values.GetPtr();
        } else {
            out = Traits::Box(_value);
        }
    }

    // A single value goes through the typed setter of its property, so no boxed object is created
    // for it. An array is already an object and is set as such.
    bool StoreResult(DataObject* object, const DataProperty* field) override {
        if (_array) {
            field->SetValue(object, _values.GetPtr());
        } else {
            Traits::Store(field, object, _value);
        }
        return true;
    }

    // The array of array mode belongs to the result.
    bool Recycle() override {
        if (_array) return false;
        // EndContext leaves the text of a single value in place, so it has to go before the
        // handler reads another one.
        _text.clear();
        _value = T{};
        return true;
    }

  private:
    std::string _text;
    T _value{};
    Quillet::Ref<Array<T>> _values;
};

class EnumContextHandler final : public TypedContextHandler {
  public:
    // Single mode keeps the index of the value, while array mode keeps the names, because EnumType
    // builds its arrays from names.
    EnumContextHandler(const Version* version, const Type* staticType, bool array,
                       MissingProperties* missing, const ServerGuidDefaults* guids)
        : TypedContextHandler(version, staticType, array, missing, guids),
          _enumType(AsEnumType(staticType)) {
        if (array) _names = new Array<std::string>();
    }

    bool OnCharacters(const char* text, int length, std::string&) override {
        _text.append(text, static_cast<size_t>(length));
        return true;
    }

    bool EndContext(std::string& error) override {
        int32_t index;
        try {
            // Throws for a name the enum does not have. In array mode the index is not kept, but
            // the call still checks the name, and GetResult relies on that.
            index = _enumType->GetValue(_text);
        } catch (const Quillet::Exception&) {
            error += FormatString("\nError parsing string %1 as enum type %2", _text,
                                  _enumType->GetWireName());
            return false;
        }
        if (_array) {
            _names->elements.push_back(std::move(_text));
            // A string that has been moved from is valid but its content is unspecified, so it is
            // cleared before the next item is added to it.
            _text.clear();
        } else {
            _index = index;
        }
        return true;
    }

    void GetResult(Quillet::Ref<Any>& out) override {
        if (!_array) {
            out = _enumType->CreateValueAt(_index);
            return;
        }
        // EndContext let only known names into the list, so a failure here would be a broken
        // invariant and not bad input. That is why it stops the program and does not report an
        // error.
        try {
            out = _enumType->ArrayFromNames(_names.GetPtr());
        } catch (const Quillet::Exception&) {
            QEL_NOT_REACHED();  // every name was checked
        }
    }

    bool StoreResult(DataObject* object, const DataProperty* field) override {
        Quillet::Ref<Any> value;
        GetResult(value);
        field->SetValue(object, value.GetPtr());
        return true;
    }

    bool Recycle() override {
        if (_array) return false;
        _text.clear();
        // Puts back the starting value, so a recycled handler does not carry the index of the
        // previous value.
        _index = 0;
        return true;
    }

  private:
    const EnumType* _enumType;
    std::string _text;
    int32_t _index = 0;
    Quillet::Ref<Array<std::string>> _names;
};

class MoRefContextHandler final : public TypedContextHandler {
  public:
    // A property declared as a plain MoRef says nothing about the kind of object, so ManagedObject
    // takes its place; EndContext needs a managed object type to build the reference. _currentType
    // is set from _staticType, not from the parameter, to pick up this replacement.
    MoRefContextHandler(const Version* version, const Type* staticType, bool array,
                        MissingProperties* missing, const ServerGuidDefaults* guids)
        : TypedContextHandler(
              version,
              staticType == GetType<MoRef>() ? GetType<ManagedObject>() : staticType,
              array, missing, guids),
          _currentType(_staticType) {
        if (array) _values = new DataArray<MoRef>(GetType<MoRef>());
    }

    // The type and server guid of a reference arrive as attributes. AnyContextHandler asks this
    // before it passes attributes on, so without true here they would be lost for a reference held
    // in an Any.
    bool WantsAttributes() const override { return true; }

    // Handles type and serverGuid and accepts other attributes without effect. Names are compared
    // without their prefix.
    bool SetAttribute(std::string_view, std::string_view, std::string_view localName,
                      std::string_view value, std::string& error) override {
        if (localName == "type") {
            const size_t colon = value.rfind(':');
            const std::string wire(
                colon == std::string_view::npos ? value : value.substr(colon + 1));
            const Type* type = nullptr;
            try {
                // A null version and an unknown name both leave type null and give the one error
                // below.
                if (_version) type = _version->FindType(wire);
            } catch (const Quillet::NotFoundException&) {
            }
            if (!type) {
                error +=
                    FormatString("\nError processing attribute \"%1\" with value \"%2\"",
                                 localName, value);
                return false;
            }
            // Other types, such as data objects, can also be found by name, but a reference can
            // only point to a managed object. EndContext hands this type to AsManagedObjectType,
            // so it has to be checked first.
            if (type->GetKind() != TypeKind::ManagedObject ||
                !dynamic_cast<const ManagedObjectType*>(type)) {
                error += FormatString(
                    "\nAttribute \"%1\" with value \"%2\" does not refer to a "
                    "ManagedObjectType",
                    localName, value);
                return false;
            }
            _currentType = type;
        } else if (localName == "serverGuid" && !value.empty()) {
            _guid.assign(value);
            _explicitGuid = true;
        }
        return true;
    }

    bool OnCharacters(const char* text, int length, std::string&) override {
        _id.append(text, static_cast<size_t>(length));
        return true;
    }

    bool EndContext(std::string& error) override {
        static const std::string kNoGuid;
        // A guid from the attribute wins; next comes the default, but only if _guids is set and
        // its flag is on; otherwise the reference is made with kNoGuid. With an attribute of A and
        // a default of B the result is A, and without the attribute it is B.
        const std::string& guid = _explicitGuid              ? _guid
                                  : (_guids && _guids->flag) ? _guids->guid
                                                             : kNoGuid;
        // Creating the reference can throw for an id that cannot be used. The catch reports it
        // together with the type, and no item is added to the array.
        try {
            Quillet::Ref<MoRef> reference =
                MoRef::CreateWithServerGuid(AsManagedObjectType(_currentType), _id, guid);
            if (_array) {
                _values->Append(reference.GetPtr());
            } else {
                _value = reference;
            }
        } catch (const Quillet::Exception&) {
            error += FormatString("\nError parsing string \"%1\" as MoId for type %2",
                                  _id, _currentType->GetWireName());
            return false;
        }
        if (_array) {
            // All state of one item is dropped. Otherwise an item without attributes would take
            // over the type and guid of the one before it, and its id would be added to the
            // previous id.
            _id.clear();
            _guid.clear();
            _explicitGuid = false;
            _currentType = _staticType;
        }
        return true;
    }

    // Names the type from the attribute if one was accepted, otherwise the declared one.
    void AbortContext(std::string& error) override {
        error += FormatString("\nwhile parsing MoRef for ManagedObject of type %1",
                              _currentType->GetName());
    }

    void GetResult(Quillet::Ref<Any>& out) override {
        if (_array) {
            out = _values.GetPtr();
        } else {
            out = _value.GetPtr();
        }
    }

    bool StoreResult(DataObject* object, const DataProperty* field) override {
        Quillet::Ref<Any> value;
        GetResult(value);
        field->SetValue(object, value.GetPtr());
        return true;
    }

    // Resets the same fields as the array branch of EndContext and also drops the finished
    // reference. Array mode refuses, as in the other leaf handlers, because _values is handed out
    // as the result.
    bool Recycle() override {
        if (_array) return false;
        _currentType = _staticType;
        _explicitGuid = false;
        _guid.clear();
        _id.clear();
        _value = nullptr;
        return true;
    }

  private:
    // Type for the reference being read: the declared one until a type attribute replaces it.
    const Type* _currentType;
    // Tells whether _guid came from the document, which decides if the default guid may be used.
    bool _explicitGuid = false;
    std::string _guid;
    std::string _id;
    Quillet::Ref<MoRef> _value;
    Quillet::Ref<DataArray<MoRef>> _values;
};

// Shortens the factory's switch. The caller owns the returned handler.
template <class Traits>
TypedContextHandler* Leaf(const Version* v, const Type* t, bool a, MissingProperties* m,
                          const ServerGuidDefaults* g) {
    return new LeafContextHandler<Traits>(v, t, a, m, g);
}

}  // namespace

// Picks the handler for a type and returns it to the caller, who owns it; the callers here put it
// straight into a unique_ptr. Null means there is no handler for the type. The pointers passed in
// are shared by the handlers, not owned, and have to outlive them.
TypedContextHandler* CreateContextHandler(const Version* version, const Type* type,
                                          bool forceAny, MissingProperties* missing,
                                          const ServerGuidDefaults* guids) {
    // The type is passed on whole, even if it is an array. AnyContextHandler then creates the
    // array handler itself through a second call here, with forceAny false.
    if (forceAny) return new AnyContextHandler(version, type, false, missing, guids);
    bool array = false;
    // An array is read by the handler of its element type in array mode: an array of int becomes
    // Leaf<IntTraits> with array true. Only one level is unwrapped, so an array whose elements are
    // arrays reaches the default case and gives null.
    if (type->GetKind() == TypeKind::Array) {
        type = static_cast<const ArrayType*>(type)->GetElementType();
        array = true;
    }
    const Version* v = version;
    auto* m = missing;
    auto* g = guids;
    switch (type->GetKind()) {
        case TypeKind::Any:
            return new AnyContextHandler(v, type, array, m, g);
        case TypeKind::Boolean:
            return Leaf<BoolTraits>(v, type, array, m, g);
        case TypeKind::Byte:
            return Leaf<ByteTraits>(v, type, array, m, g);
        case TypeKind::Short:
            return Leaf<ShortTraits>(v, type, array, m, g);
        case TypeKind::Int:
            return Leaf<IntTraits>(v, type, array, m, g);
        case TypeKind::Long:
            return Leaf<LongTraits>(v, type, array, m, g);
        case TypeKind::Float:
            return Leaf<FloatTraits>(v, type, array, m, g);
        case TypeKind::Double:
            return Leaf<DoubleTraits>(v, type, array, m, g);
        case TypeKind::String:
            return Leaf<StringTraits>(v, type, array, m, g);
        case TypeKind::DateTime:
            return Leaf<DateTimeTraits>(v, type, array, m, g);
        case TypeKind::Uri:
            return Leaf<UriTraits>(v, type, array, m, g);
        case TypeKind::Binary:
            return Leaf<BinaryTraits>(v, type, array, m, g);
        case TypeKind::TypeName:
            return Leaf<TypeNameTraits>(v, type, array, m, g);
        case TypeKind::MethodName:
            return Leaf<MethodNameTraits>(v, type, array, m, g);
        case TypeKind::PropertyPath:
            return Leaf<PropertyPathTraits>(v, type, array, m, g);
        case TypeKind::Enum:
            return new EnumContextHandler(v, type, array, m, g);
        case TypeKind::DataObject:
            return new DataObjectContextHandler(v, type, array, m, g);
        case TypeKind::Fault:
            return new FaultContextHandler(v, type, array, m, g);
        case TypeKind::ManagedObject:
            return new MoRefContextHandler(v, type, array, m, g);
        // Not a failure by itself: the caller adds the error text, since it knows the property or
        // dynamic type concerned.
        default:
            return nullptr;
    }
}

}  // namespace Ostik::Soap::Parse
