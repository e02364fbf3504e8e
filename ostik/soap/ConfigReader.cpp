// The type-directed reader over a SerializeVisitor (ConfigText.h).

#include <map>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "ostik/soap/ConfigKinds.h"
#include "ostik/soap/ConfigSerializeVisitor.h"
#include "ostik/soap/ConfigText.h"
#include "ostik/soap/ResultFilter.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Ostik {

namespace {

using Quillet::Ref;

// Looked up as it stands, with no root path in front, so reads of different root paths in one view
// share the stored version name.
const char kVersionKey[] = "_ostik_config_serialize_version";

// The fault's msg carries the type name that was refused. ReadReference and ReadLink use the
// looked-up type right after their null test, so this must not return.
[[noreturn]] void ThrowInvalidType(const std::string& name) {
    Ref<Fault::InvalidType> fault(new Fault::InvalidType());
    fault->msg = name;
    throw Fault::InvalidType::Exception(fault.GetPtr());
}

// The data objects reachable from value through properties and arrays.
void CollectReachable(Any* value, std::unordered_set<const Any*>& seen) {
    // An explicit stack instead of recursion, so a deeply nested value costs heap and not call
    // stack. Null entries are dropped when popped, which spares the pushes below a test.
    std::vector<Any*> pending{value};
    while (!pending.empty()) {
        Any* next = pending.back();
        pending.pop_back();
        // The insert doubles as the visited test: an object shared by two parents is expanded
        // once, and the walk ends even if the values form a loop.
        if (!next || !seen.insert(next).second) continue;
        if (auto* array = dynamic_cast<DataArrayBase*>(next)) {
            for (const Ref<Any>& element : array->elements) pending.push_back(element.GetPtr());
            continue;
        }
        auto* object = dynamic_cast<DataObject*>(next);
        if (!object) continue;
        for (const DataProperty* p : object->GetDataType()->GetPropertyList()) {
            // Properties of other kinds are not followed. A new kind whose values can hold data
            // objects must join this list, or CheckNoCycle would miss a loop that runs through it.
            const TypeKind kind = p->GetType()->GetKind();
            if (kind == TypeKind::Any || kind == TypeKind::DataObject ||
                kind == TypeKind::Fault || kind == TypeKind::Array) {
                pending.push_back(p->GetValue(object).GetPtr());
            }
        }
    }
}

// Builds a value tree from the visitor, steered by declared types. ReadValue picks a rule by kind,
// and the rules call back into it for nested values; ReadProperty adds the treatment of required
// values. One instance serves one read, because the keyed objects, the missing properties and the
// open objects belong to that tree. Begin and End calls on the visitor are paired on normal
// return, absent values included. An exception skips the pending End calls, so the visitor is then
// no longer at the root.
class Reader {
  public:
    Reader(SerializeVisitor& visitor, const Version* version, const std::string& guid)
        : _visitor(visitor), _version(version), _defaultServerGuid(guid) {}

    // The result stays as the caller passed it when no root type is stored. The filter runs after
    // the tree is complete, so it gets the gaps in one call and works on finished objects.
    void Run(Ref<Any>& result, ResultFilter* filter) {
        const Type* rootType = nullptr;
        bool present = false;
        _visitor.VisitRootType(nullptr, rootType, present);
        if (present) ReadValue(FieldName::Value(), rootType, result);
        _visitor.EndRoot(nullptr, rootType);
        if (filter && !_missing.empty()) filter->FillProperties(_missing);
    }

  private:
    // Counts one level of nesting for the life of a rule.
    class Level {
      public:
        explicit Level(Reader& reader) : _reader(reader) {
            // With a limit of N, N nested rules pass and the next one throws. The count is taken
            // back by hand first, because the destructor does not run for an object whose
            // constructor throws. The any, data object and array rules take a level each, so an
            // any value holding an array of data objects uses three.
            if (++_reader._depth > kMaxConfigValueDepth) {
                --_reader._depth;
                throw Quillet::FileFormatException(Quillet::FormatString(
                    "Value nesting exceeds the maximum depth %1", kMaxConfigValueDepth));
            }
        }
        ~Level() { --_reader._depth; }

      private:
        Reader& _reader;
    };

    // Maps a declared type to the one the reader's version shows; without a version, types pass
    // unchanged. A type with no visible counterpart ends the read with a mismatch that names it,
    // so callers need no null test of their own.
    const Type* Visible(const Type* declared) const {
        if (!_version) return declared;
        const Type* visible = GetVisibleType(declared, _version);
        if (!visible) throw Quillet::TypeMismatchException(declared->GetName());
        return visible;
    }

    // A plain value boxed as T; null when absent.
    template <class T, class V>
    Ref<Any> ReadPlain(const FieldName& place,
                       void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
        // V is what the visitor moves and T the class to box. For a TypeName the visitor fills a
        // std::string and T(...) wraps it; for an int both are int.
        V value{};
        bool present = false;
        (_visitor.*visit)(&place, value, present);
        if (!present) return nullptr;
        if constexpr (std::is_same_v<T, bool>)
            return GetBoxedBool(value);
        else
            return Box(T(std::move(value)));
    }

    // Reads by kind without judging absence; whether a value is required is settled by the
    // property rules. An absent plain value, data object or reference sets out to null, while an
    // absent enum or any value leaves it as it was, so nested callers pass in a fresh Ref.
    void ReadValue(const FieldName& place, const Type* declared, Ref<Any>& out) {
        const Type* type = Visible(declared);
        // The table reports true for a plain kind even if the value was absent. False means that
        // no rule has run yet and the switch must choose one.
        const bool plain = Detail::DispatchPlainKind(
            type->GetKind(),
            [&]<class T, class V>(void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
                out = ReadPlain<T>(place, visit);
            });
        if (plain) return;
        switch (type->GetKind()) {
            case TypeKind::Enum: {
                std::string name;
                bool present = false;
                _visitor.VisitString(&place, name, present);
                if (present) out = ConvertEnum(AsEnumType(type), name, place.name);
                return;
            }
            case TypeKind::DataObject:
            case TypeKind::Fault:
                return ReadDataObject(place, type, false, out);
            case TypeKind::ManagedObject:
                return ReadReference(place, out);
            case TypeKind::Array:
                return ReadArray(place, static_cast<const ArrayType*>(type)->GetElementType(),
                                 out);
            default:
                return ReadAny(place, type, out);
        }
    }

    // Opens the place, learns the stored type, then reads the content at that same place. With
    // ConfigSerializeVisitor, an int held as an any value at /a is stored as /a/_type and
    // /a/_value. EndAny runs for an absent value too, since BeginAny has already entered the
    // place.
    void ReadAny(const FieldName& place, const Type* type, Ref<Any>& out) {
        Level level(*this);
        bool present = false;
        const Type* found = type;
        _visitor.BeginAny(&place, found, present);
        if (present) {
            // An any value that names anyType again would open itself forever.
            if (found->GetKind() == TypeKind::Any) {
                throw Quillet::InvalidArgumentException(
                    place.name.empty() ? std::string("Invalid argument") : place.name);
            }
            ReadValue(FieldName::Value(), found, out);
        }
        _visitor.EndAny(&place, found);
    }

    static Ref<Any> ConvertEnum(const EnumType* type, const std::string& name,
                                const std::string& placeName) {
        // The error from CreateValue is replaced by one that names the enum type and the place,
        // such as Color.shade for a property called shade.
        try {
            return type->CreateValue(name);
        } catch (const Quillet::InvalidArgumentException&) {
            throw Quillet::InvalidArgumentException(type->GetName() + "." + placeName);
        }
    }

    void ReadReference(const FieldName& place, Ref<Any>& out) {
        std::string typeName, id, guid;
        bool present = false;
        _visitor.VisitMoRef(&place, typeName, id, guid, present);
        // An absent reference and one with both texts empty read alike, as null. If just one of
        // them is empty, the reference goes on to the type lookup.
        if (!present || (typeName.empty() && id.empty())) {
            out = nullptr;
            return;
        }
        // The cast gives null both for a null lookup result and for a name that belongs to another
        // sort of type, such as a data object.
        const auto* managed =
            dynamic_cast<const ManagedObjectType*>(TypeRegistry::Get()->GetType(typeName));
        if (!managed) ThrowInvalidType(typeName);
        // A stored guid wins. The reader's default stands in for an empty one, as when the visitor
        // is set not to carry guids.
        out = MoRef::CreateWithServerGuid(managed, id, guid.empty() ? _defaultServerGuid : guid)
                  .GetPtr();
    }

    // Refuses to place a keyed object where it would contain itself: a cycle
    // of counted objects is never freed and never ends a later walk.
    void CheckNoCycle(Any* reused, const std::string& mapKey) {
        // A loop would arise if an object still being filled can be reached from the reused one.
        // Say A is open, its child B is open inside it, and B holds an object with A's key: the
        // walk from A starts with A itself, A is in _open, and the read throws before A is stored
        // in B.
        std::unordered_set<const Any*> reachable;
        CollectReachable(reused, reachable);
        for (const DataObject* open : _open) {
            if (reachable.count(open)) {
                throw Quillet::InvalidArgumentException("Keyed object contains itself: " +
                                                        mapKey);
            }
        }
    }

    // Reads one data object or, with keyed set, one that may appear in several places under the
    // same key. The first occurrence creates the object; a later one with the same actual type and
    // key gets the same instance and reads its properties into it again. The object stays in _open
    // while its properties are read, so that CheckNoCycle can see it.
    void ReadDataObject(const FieldName& place, const Type* declared, bool keyed,
                        Ref<Any>& out) {
        Level level(*this);
        const DataObjectType* type = AsDataObjectType(Visible(declared));
        const Type* found = type;
        bool present = false;
        _visitor.BeginDataObject(&place, found, present);
        // Tests against the declared type here as well, so the rule does not rest on the visitor's
        // own check. It runs before the absence branch, so found must be a usable type even when
        // nothing is present.
        if (!AsDataObjectType(found)->IsSubtypeOf(declared))
            throw Quillet::TypeMismatchException(declared->GetName());
        // BeginDataObject has already entered the place, so the absent case must close it as well.
        if (!present) {
            out = nullptr;
            _visitor.EndDataObject(&place, found);
            return;
        }
        // The stored subtype may be one that the version does not show, so the instance is made
        // from its visible type. EndDataObject still gets found, the type that BeginDataObject
        // reported.
        const DataObjectType* actual = AsDataObjectType(Visible(found));
        std::string key;
        bool reused = false;
        if (keyed) {
            // The key is read ahead of the other properties because it decides which object they
            // are read into. An empty key is refused, since objects of one type without a key
            // would all fall on a single map entry.
            const DataProperty* keyProperty = actual->FindProperty("key");
            if (!keyProperty) throw Quillet::TypeMismatchException("Type Mismatch");
            FieldName keyPlace = FieldName::Called("key");
            bool hasKey = false;
            _visitor.VisitString(&keyPlace, key, hasKey);
            if (!hasKey || key.empty()) throw Quillet::NotInitializedException("string", "key");
            // The type name is part of the map key: a Host with key 7 becomes Host:7 and stays
            // apart from Disk:7.
            const std::string mapKey = actual->GetName() + ":" + key;
            auto it = _keyed.find(mapKey);
            if (it != _keyed.end()) {
                CheckNoCycle(it->second.GetPtr(), mapKey);
                out = it->second;
                reused = true;
            } else {
                // Registered before its properties are read, so a nested object with the same key
                // finds this one and is stopped by CheckNoCycle instead of being built anew.
                out = actual->CreateInstance().GetPtr();
                _keyed.emplace(mapKey, out);
            }
        } else {
            out = actual->CreateInstance().GetPtr();
        }
        auto* object = static_cast<DataObject*>(out.GetPtr());
        _open.push_back(object);
        for (const DataProperty* p : actual->GetPropertyList()) {
            // A property that the version does not show is not read. If it is required, it is
            // noted for the filter, which Run calls at the end.
            if (!p->IsVisibleIn(_version)) {
                // An object read again under its key is reported once.
                if (!p->IsOptional() && !reused) _missing.push_back({p, object});
                continue;
            }
            // The key text was read above, so it is set directly and not visited again. A key
            // property that is a link or not a string takes the ordinary path.
            if (keyed && p->GetName() == "key" && p->GetType()->GetKind() == TypeKind::String &&
                !p->IsLink()) {
                p->SetString(object, key);
                continue;
            }
            ReadProperty(place, object, p);
        }
        _open.pop_back();
        // The message is read outside the property list. An absent one clears msg and does not
        // count as missing.
        if (auto* fault = dynamic_cast<MethodFault*>(object)) {
            FieldName msgPlace = FieldName::Called("msg");
            std::string message;
            bool hasMessage = false;
            _visitor.VisitString(&msgPlace, message, hasMessage);
            fault->msg = hasMessage ? message : std::string();
        }
        _visitor.EndDataObject(&place, found);
    }

    // Reads one visible property and stores it in object. A link holds the key of an object and
    // not the object, and its own kind is String, so it must be caught before the plain kinds are
    // dispatched or it would be read as ordinary text.
    void ReadProperty(const FieldName& enclosing, DataObject* object, const DataProperty* p) {
        const FieldName place = FieldName::Called(p->GetName());
        const Type* type = p->GetType();
        if (type->GetKind() == TypeKind::String && p->IsLink())
            return ReadLinkProperty(place, object, p);
        // The property rule: a required value must be present.
        const bool plain = Detail::DispatchPlainKind(
            type->GetKind(),
            [&]<class T, class V>(void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
                Ref<Any> value = ReadPlain<T>(place, visit);
                // Null means absent. An optional property is then left as the new object has it.
                if (value)
                    p->SetValue(object, value.GetPtr());
                else if (!p->IsOptional())
                    throw Quillet::NotInitializedException(type->GetName(), p->GetName());
            });
        if (plain) return;
        switch (type->GetKind()) {
            case TypeKind::Enum: {
                std::string name;
                bool present = false;
                try {
                    _visitor.VisitString(&place, name, present);
                    if (present) p->SetEnumName(object, name);
                } catch (const Quillet::InvalidArgumentException&) {
                    throw Quillet::InvalidArgumentException(type->GetName() + "." +
                                                            p->GetName());
                }
                if (!present && !p->IsOptional())
                    throw Quillet::NotInitializedException(type->GetName(), p->GetName());
                return;
            }
            case TypeKind::DataObject: {
                Ref<Any> value;
                // A linkable object can be referred to by its key, so it is read with keyed set
                // and must have one.
                if (p->IsLinkable())
                    ReadDataObject(place, type, true, value);
                else
                    ReadValue(place, type, value);
                return SetComposite(enclosing, object, p, value);
            }
            case TypeKind::Array: {
                Ref<Any> value;
                const Type* element = static_cast<const ArrayType*>(type)->GetElementType();
                if (p->IsLink())
                    ReadLinkArray(place, p, value);
                else if (p->IsLinkable())
                    ReadKeyedArray(place, element, value);
                else
                    ReadValue(place, type, value);
                return SetComposite(enclosing, object, p, value);
            }
            // The remaining kinds, among them references and faults, are read as any values, and
            // the stored type name picks the rule. For a reference at /a/vm, BeginAny takes
            // /a/vm/_type, then ReadReference reads the same _type together with moid.
            default: {
                Ref<Any> value;
                ReadValue(place, GetType<Any>(), value);
                return SetComposite(enclosing, object, p, value);
            }
        }
    }

    static void SetComposite(const FieldName& enclosing, DataObject* object,
                             const DataProperty* p, const Ref<Any>& value) {
        // Null is refused for a required property and stored for an optional one.
        if (!value && !p->IsOptional()) {
            throw Quillet::NotInitializedException(
                p->GetType()->GetName(),
                enclosing.kind == FieldName::Named ? enclosing.name : std::string());
        }
        p->SetValue(object, value.GetPtr());
    }

    // A link at place, its type checked against the linked type; false when
    // it is absent (or both of its texts are empty).
    bool ReadLink(const FieldName& place, const Type* linked, std::string& key) {
        std::string typeName;
        bool present = false;
        _visitor.VisitLink(&place, typeName, key, present);
        if (!present || (typeName.empty() && key.empty())) return false;
        const auto* dataType =
            dynamic_cast<const DataObjectType*>(TypeRegistry::Get()->GetType(typeName));
        if (!dataType) ThrowInvalidType(typeName);
        if (!dataType->IsSubtypeOf(linked)) throw Quillet::TypeMismatchException(typeName);
        return true;
    }

    void ReadLinkProperty(const FieldName& place, DataObject* object, const DataProperty* p) {
        std::string key;
        // The declared type is the linked object type, although the value itself is a string. An
        // absent link leaves the property untouched.
        if (ReadLink(place, p->GetDeclaredType(), key)) p->SetString(object, key);
    }

    void ReadLinkArray(const FieldName& place, const DataProperty* p, Ref<Any>& out) {
        Level level(*this);
        // The declared type describes an array of the linked objects, while the value built here
        // is an array of their keys.
        const Type* linked =
            Visible(static_cast<const ArrayType*>(p->GetDeclaredType())->GetElementType());
        uint32_t count = 0;
        _visitor.BeginArray(&place, linked, count);
        Ref<Array<std::string>> keys(new Array<std::string>());
        keys->elements.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            std::string key;
            // The result is ignored on purpose of position: an absent link adds an empty key, so
            // that entry i stays entry i.
            ReadLink(FieldName::At(i), linked, key);
            keys->elements.push_back(key);
        }
        _visitor.EndArray(&place, linked);
        out = keys.GetPtr();
    }

    // Two elements with the same type and key come out as one shared object at both positions.
    void ReadKeyedArray(const FieldName& place, const Type* element, Ref<Any>& out) {
        Level level(*this);
        const Type* type = Visible(element);
        uint32_t count = 0;
        _visitor.BeginArray(&place, type, count);
        Ref<Any> array = AsDataObjectType(type)->CreateArray();
        auto* items = static_cast<DataArrayBase*>(array.GetPtr());
        // ConfigSerializeVisitor refuses a count above kMaxConfigArrayLength, which keeps this
        // reservation bounded.
        items->elements.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            Ref<Any> item;
            ReadDataObject(FieldName::At(i), type, true, item);
            items->elements.push_back(item);
        }
        _visitor.EndArray(&place, type);
        out = array;
    }

    // Fills an Array<T> directly, without boxing the elements. The enum rule also uses it, with
    // std::string as T, to gather names.
    template <class T, class V = T>
    void ReadPlainArray(const FieldName& place, const Type* element, Ref<Any>& out,
                        void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
        uint32_t count = 0;
        _visitor.BeginArray(&place, element, count);
        Ref<Array<T>> array(new Array<T>());
        array->elements.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            V value{};
            bool present = false;
            FieldName at = FieldName::At(i);
            (_visitor.*visit)(&at, value, present);
            // An absent element becomes a default T so that later ones keep their index: the ints
            // 3, absent, 5 are read as 3, 0, 5.
            array->elements.push_back(present ? T(std::move(value)) : T());
        }
        _visitor.EndArray(&place, element);
        out = array.GetPtr();
    }

    void ReadArray(const FieldName& place, const Type* declaredElement, Ref<Any>& out) {
        Level level(*this);
        const Type* element = Visible(declaredElement);
        const bool plain = Detail::DispatchPlainKind(
            element->GetKind(),
            [&]<class T, class V>(void (SerializeVisitor::*visit)(const FieldName*, V&, bool&)) {
                ReadPlainArray<T, V>(place, element, out, visit);
            });
        if (plain) return;
        switch (element->GetKind()) {
            case TypeKind::Enum: {
                // The names are gathered first and converted in one step, so a bad name is
                // reported with the place of the array and not with an element index.
                Ref<Any> names;
                ReadPlainArray<std::string>(place, element, names,
                                            &SerializeVisitor::VisitString);
                const EnumType* enumType = AsEnumType(element);
                try {
                    out = enumType->ArrayFromNames(names.GetPtr());
                } catch (const Quillet::InvalidArgumentException&) {
                    throw Quillet::InvalidArgumentException(enumType->GetName() + "." +
                                                            place.name);
                }
                return;
            }
            default:
                return ReadValueArray(place, element, out);
        }
    }

    void ReadValueArray(const FieldName& place, const Type* element, Ref<Any>& out) {
        uint32_t count = 0;
        _visitor.BeginArray(&place, element, count);
        Ref<Any> array;
        // The container follows the element type: any values and references have fixed array
        // classes, and a data object type creates its own.
        if (element->GetKind() == TypeKind::Any)
            array = new DataArray<Any>(element);
        else if (element->GetKind() == TypeKind::ManagedObject)
            array = new DataArray<MoRef>(GetType<MoRef>());
        else
            array = AsDataObjectType(element)->CreateArray();
        auto* items = static_cast<DataArrayBase*>(array.GetPtr());
        items->elements.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            Ref<Any> item;
            // An absent element is kept as a null entry, so the indexes match the stored ones.
            ReadValue(FieldName::At(i), element, item);
            items->elements.push_back(item);
        }
        _visitor.EndArray(&place, element);
        out = array;
    }

    SerializeVisitor& _visitor;
    const Version* _version;
    std::string _defaultServerGuid;
    // Maps type name and key to the object and holds a reference to it until the read ends, so a
    // later occurrence finds it alive.
    std::map<std::string, Ref<Any>> _keyed;
    MissingPropertyList _missing;
    // The objects whose properties are being read, outermost first.
    std::vector<const DataObject*> _open;
    int32_t _depth = 0;
};

}  // namespace

void ReadWithSerializeVisitor(Ref<Any>& result, SerializeVisitor& visitor,
                              ResultFilter* filter, const Version* version,
                              const std::string& defaultServerGuid) {
    // A new Reader for each call, so keyed objects are not shared between two reads.
    Reader reader(visitor, version, defaultServerGuid);
    reader.Run(result, filter);
}

void DeserializeFromConfig(Ref<Any>& result, Quillet::Service::Config::View* view,
                           const std::string& rootPath, uint8_t serverGuids,
                           ResultFilter* filter, const Version* defaultVersion,
                           const std::string& defaultServerGuid) {
    // The version is settled before the reader is made, because it decides which types and
    // properties the reader sees. A stored, known name takes precedence over the caller's version.
    const Version* version = defaultVersion;
    std::string name;
    if (view->GetString(kVersionKey, name)) {
        // An unknown name is treated as no name: the caller's version holds.
        VersionMap* versions = VersionMap::Get();
        if (const Version* stored = versions ? versions->FindVersion(name) : nullptr)
            version = stored;
    }
    ConfigSerializeVisitor visitor(ConfigSerializeVisitor::Read, view, rootPath, serverGuids);
    ReadWithSerializeVisitor(result, visitor, filter, version, defaultServerGuid);
}

}  // namespace Ostik
