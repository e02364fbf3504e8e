/*
 * Parses, builds and resolves property paths made of names, quoted keys and integers in brackets,
 * such as config.files["a"].size. A position is the first character of an element, so a bracketed
 * element starts just after its '[', and the character before it tells names from brackets.
 * PropertyPathBuilder fills a template's brackets from left to right, with escapes that
 * PathParseKey undoes. ResolvePathValue follows a path through actual values and ResolvePathType
 * through declared types; both select array elements by the rules in KeyProperty and raise through
 * Invalid when a path does not fit.
 */
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"

#include "quillet/system/Format.h"
#include "quillet/system/StringUtil.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"

namespace Ostik {

namespace {

bool AfterBracket(std::string_view path, size_t start) {
    return start != 0 && start != kPathEnd && start < path.size() && path[start - 1] == '[';
}

// Being noreturn, it lets functions with a result end in a call to it without a return statement.
[[noreturn]] void Invalid(std::string_view path) { RaiseInvalidProperty(std::string(path)); }

bool IsKeyKind(TypeKind kind) { return kind == TypeKind::String || kind == TypeKind::ManagedObject; }

// The "key" property of a data-object element type that an element of the
// given kind selects by, or null when the element itself is compared.
// Anything else is not a keyed array.
const DataProperty* KeyProperty(const Type* element, bool byKey, std::string_view path,
                                const Version* version, bool* invisible) {
    if (const auto* data = dynamic_cast<const DataObjectType*>(element)) {
        const DataProperty* key = data->FindProperty("key");
        if (!key) Invalid(path);
        const TypeKind kind = key->GetType()->GetKind();
        if (byKey ? !IsKeyKind(kind) : kind != TypeKind::Int) Invalid(path);
        // Only ever set to true, so the caller has to start it at false.
        if (invisible && version && !key->IsVisibleIn(version)) *invisible = true;
        return key;
    }
    const TypeKind kind = element->GetKind();
    if (byKey ? !IsKeyKind(kind) : kind != TypeKind::Int) Invalid(path);
    return nullptr;
}

std::string ReferenceId(Any* value) {
    auto* reference = dynamic_cast<MoRef*>(value);
    return reference ? reference->GetId() : std::string();
}

// The first element of array that the key (or index) selects, or null.
Quillet::Ref<Any> FindElement(Any* array, const Type* element, const DataProperty* key,
                              bool byKey, const std::string& keyText, int32_t index) {
    if (key) {
        auto* elements = dynamic_cast<DataArrayBase*>(array);
        if (!elements) return nullptr;
        for (const Quillet::Ref<Any>& item : elements->elements) {
            auto* object = dynamic_cast<DataObject*>(item.GetPtr());
            // Elements without a key set are passed over; they cannot be selected.
            if (!object || !key->IsSet(object)) continue;
            if (!byKey) {
                if (key->GetInt(object) == index) return item;
            } else if (key->GetType()->GetKind() == TypeKind::String) {
                if (key->GetString(object) == keyText) return item;
            } else {
                Quillet::Ref<Any> reference = key->GetObject(object);
                if (reference && ReferenceId(reference.GetPtr()) == keyText) return item;
            }
        }
        return nullptr;
    }
    // The number in brackets is a value to match, not a position: in an array holding 5 and 9, [9]
    // selects the second element and [1] selects nothing.
    if (!byKey) {
        if (auto* ints = dynamic_cast<Array<int32_t>*>(array)) {
            for (int32_t v : ints->elements) {
                if (v == index) return Quillet::Ref<Any>(Box(v));
            }
        }
        return nullptr;
    }
    if (element->GetKind() == TypeKind::String) {
        if (auto* strings = dynamic_cast<Array<std::string>*>(array)) {
            for (const std::string& s : strings->elements) {
                if (s == keyText) return Quillet::Ref<Any>(Box(s));
            }
        }
        return nullptr;
    }
    if (auto* references = dynamic_cast<DataArrayBase*>(array)) {
        for (const Quillet::Ref<Any>& item : references->elements) {
            if (item && ReferenceId(item.GetPtr()) == keyText) return item;
        }
    }
    return nullptr;
}

bool TypeVisible(const Type* type, const Version* version) {
    // An array is as visible as its elements. No requested version, or a type without one, counts
    // as visible.
    if (type->GetKind() == TypeKind::Array) type = static_cast<const ArrayType*>(type)->GetElementType();
    return !version || !type->GetVersion() || version->IsCompatible(type->GetVersion());
}

uint32_t LengthOf(Any* value) {
    auto* collection = dynamic_cast<Collection*>(value);
    return collection ? collection->GetLength() : 0;
}

}  // namespace

// Gives 0 for a path with a single element, which PathParent takes to mean there is no parent.
size_t PathLastElement(std::string_view path) {
    size_t last = 0;
    for (size_t next = PathNextElement(path, 0); next != kPathEnd; next = PathNextElement(path, next)) {
        last = next;
    }
    return last;
}

std::string PathParent(std::string_view path) {
    const size_t last = PathLastElement(path);
    if (last == 0) Invalid(path);
    // Also drops the '.' or '[' before the last element: both a.b and a["k"] have their last
    // element at 2 and give a.
    return std::string(path.substr(0, last - 1));
}

int32_t PathParseIndex(std::string_view path, size_t start) {
    const size_t close = start < path.size() ? path.find(']', start) : std::string_view::npos;
    // Rejects a missing ']' and empty brackets. For list[12], start is 5 and close is 7, leaving
    // 12 to parse.
    if (close == std::string_view::npos || close == start) Invalid(path);
    try {
        return Quillet::ParseInt(std::string(path.substr(start, close - start)));
    } catch (const Quillet::NumberFormatException&) {
        Invalid(path);
    }
}

// start is the opening quote. A backslash makes the next character literal, so a key may contain
// quotes and brackets; a key without a closing quote is invalid.
std::string PathParseKey(std::string_view path, size_t start) {
    std::string key;
    if (start >= path.size()) Invalid(path);
    key.reserve(path.size() - start);
    for (size_t i = start + 1; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '"') return key;
        if (c == '\\') {
            if (++i >= path.size()) break;
            key.push_back(path[i]);
        } else {
            key.push_back(c);
        }
    }
    Invalid(path);
}

bool IsNameElementStart(std::string_view path, size_t start) {
    return start != kPathEnd && start < path.size() && (start == 0 || path[start - 1] == '.');
}

bool IsKeyElementStart(std::string_view path, size_t start) {
    return AfterBracket(path, start) && path[start] == '"';
}

bool IsIndexElementStart(std::string_view path, size_t start) {
    return AfterBracket(path, start) && path[start] != '"';
}

bool IsSameOrSubPath(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    // The boundary check keeps configIssue from counting as a subpath of config, although the text
    // is a prefix.
    return path.size() == prefix.size() || path[prefix.size()] == '.' || path[prefix.size()] == '[';
}

std::string PathUpperBound(std::string_view path) { return std::string(path) + "A"; }

void PropertyPathBuilder::Begin() {
    // Runs its work on the first append; a non-zero position means the text before the first
    // bracket is already copied.
    if (_position != 0) return;
    _position = _template.find('[');
    if (_position == std::string::npos) {
        _position = kPathEnd;
        return;
    }
    _built.reserve(_template.size() * 2);
    _built.assign(_template, 0, _position);
}

void PropertyPathBuilder::Advance() {
    // Assumes the placeholder is exactly two characters wide, as in list[].name, then copies the
    // text up to the next one.
    const size_t next = _position + 2;
    if (next >= _template.size()) {
        _position = kPathEnd;
        return;
    }
    const size_t bracket = _template.find('[', next);
    _position = bracket == std::string::npos ? kPathEnd : bracket;
    _built.append(_template, next, bracket == std::string::npos ? std::string::npos : bracket - next);
}

PropertyPathBuilder& PropertyPathBuilder::AppendKey(std::string_view key) {
    Begin();
    // More values than the template has brackets is an error of the caller.
    if (_position == kPathEnd) throw Quillet::InvalidArgumentException();
    _built += "[\"";
    for (char c : key) {
        // Quotes and backslashes are escaped so that PathParseKey returns the original key. For
        // list[].name, the key a"b gives list["a\"b"].name.
        if (c == '"' || c == '\\') _built.push_back('\\');
        _built.push_back(c);
    }
    _built += "\"]";
    Advance();
    return *this;
}

PropertyPathBuilder& PropertyPathBuilder::AppendIndex(int32_t index) {
    Begin();
    if (_position == kPathEnd) throw Quillet::InvalidArgumentException();
    _built += Quillet::FormatString("[%1]", index);
    Advance();
    return *this;
}

PropertyPathBuilder& PropertyPathBuilder::AppendMoRefKey(const MoRef& reference) {
    return AppendKey(reference.GetId());
}

// Returns true with result set when the whole path resolves. With removed set it returns false on
// every normal exit and leaves result alone, so the call just checks that the path fits.
bool ResolvePathValue(Any* value, const ManagedProperty* property, std::string_view path,
                      const Version* version, Quillet::Ref<Any>& result, bool removed) {
    Quillet::Ref<Any> v = value;
    const Type* type = property->GetType();
    size_t p = 0;
    for (;;) {
        // The first pass skips the top-level name, since value is already that property's value.
        p = PathNextElement(path, p);
        const bool isArray = type->GetKind() == TypeKind::Array;
        if (p == kPathEnd) {
            if (removed) return false;
            // An unset array is handed out as an empty one, not as null.
            if (!v && isArray) v = static_cast<const ArrayType*>(type)->CreateArray();
            result = v;
            return true;
        }
        // The path goes on but there is nothing to descend into; result carries the empty array or
        // null where the walk stopped.
        if (!v) {
            if (removed) return false;
            if (isArray) v = static_cast<const ArrayType*>(type)->CreateArray();
            result = v;
            return false;
        }
        if (isArray) {
            if (IsNameElementStart(path, p)) {
                if (PathElementText(path, p) != "length") Invalid(path);
                v = Box(static_cast<int32_t>(LengthOf(v.GetPtr())));
                type = Ostik::GetType<int>();
                continue;
            }
            const Type* element = static_cast<const ArrayType*>(type)->GetElementType();
            const bool byKey = IsKeyElementStart(path, p);
            const DataProperty* key = KeyProperty(element, byKey, path, nullptr, nullptr);
            std::string keyText;
            int32_t index = 0;
            if (byKey) {
                keyText = PathParseKey(path, p);
            } else {
                index = PathParseIndex(path, p);
            }
            // The removed element is no longer in the array, so the last selector is parsed but
            // not looked up.
            if (removed && PathNextElement(path, p) == kPathEnd) {
                type = element;
                continue;
            }
            Quillet::Ref<Any> match = FindElement(v.GetPtr(), element, key, byKey, keyText, index);
            if (!match) return false;
            v = match;
            type = element;
            continue;
        }
        auto* object = dynamic_cast<DataObject*>(v.GetPtr());
        if (!IsNameElementStart(path, p) || !object ||
            (type->GetKind() != TypeKind::DataObject && type->GetKind() != TypeKind::Fault)) {
            Invalid(path);
        }
        // Searches the object's actual type, so a member added by a subtype is found here, while
        // ResolvePathType sees just declared types.
        const DataProperty* member = object->GetDataType()->FindProperty(PathElementText(path, p));
        if (!member) Invalid(path);
        if (version && !member->IsVisibleIn(version)) {
            throw InvisiblePropertyException(std::string(path));
        }
        // An unset member becomes null, which the next pass handles at the top of the loop.
        v = member->IsSet(object) ? member->GetValue(object) : Quillet::Ref<Any>();
        type = member->GetType();
    }
}

// Returns null when something on the way is not visible in version, where ResolvePathValue throws
// for an invisible member; a path that does not fit raises in both.
const Type* ResolvePathType(const ManagedProperty* property, std::string_view path,
                            const Version* version) {
    if (!property) Invalid(path);
    const Type* type = property->GetType();
    size_t p = 0;
    for (;;) {
        if (!TypeVisible(type, version)) return nullptr;
        p = PathNextElement(path, p);
        if (p == kPathEnd) return type;
        if (type->GetKind() == TypeKind::Array) {
            if (IsNameElementStart(path, p)) {
                if (PathElementText(path, p) != "length") Invalid(path);
                type = Ostik::GetType<int>();
                continue;
            }
            const Type* element = static_cast<const ArrayType*>(type)->GetElementType();
            const bool byKey = IsKeyElementStart(path, p);
            bool invisible = false;
            KeyProperty(element, byKey, path, version, &invisible);
            if (invisible) return nullptr;
            // Parsed just to reject malformed selectors; the results are not needed, as the
            // element type is the same for each of them.
            if (byKey) {
                PathParseKey(path, p);
            } else {
                PathParseIndex(path, p);
            }
            type = element;
            continue;
        }
        const auto* data = dynamic_cast<const DataObjectType*>(type);
        if (!IsNameElementStart(path, p) || !data) Invalid(path);
        const DataProperty* member = data->FindProperty(PathElementText(path, p));
        if (!member) Invalid(path);
        if (version && !member->IsVisibleIn(version)) return nullptr;
        type = member->GetType();
    }
}

}  // namespace Ostik
