#include "ostik/typeSystem/Equality.h"

#include <algorithm>
#include <typeinfo>
#include <unordered_map>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/PropertyPathText.h"
#include "ostik/typeSystem/Type.h"

namespace Ostik {

namespace {

const Collection& AsCollection(const Any& value) {
    auto* collection = dynamic_cast<const Collection*>(&value);
    if (!collection) Detail::ThrowClassMismatch(typeid(Collection), value);
    return *collection;
}

const Array<std::string>* AsStringArray(const Any* value) {
    if (!value) return nullptr;
    auto* strings = dynamic_cast<const Array<std::string>*>(value);
    if (!strings) Detail::ThrowClassMismatch(typeid(Array<std::string>), *value);
    return strings;
}

uint32_t LengthOf(const DataArrayBase* a) { return a ? a->GetLength() : 0; }

// The keyed elements of one array in first-seen key order; a later element
// with a key already seen replaces the earlier one.
struct KeyedElements {
    struct Entry {
        std::string key;
        const Any* element;
        bool matched = false;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> byKey;
    ArrayKeyKind kind = ArrayKeyKind::String;

    // False when an element has no key.
    bool Fill(const DataArrayBase* array, const Type* elementType,
              const DataProperty* keyProperty) {
        if (!array) return true;
        entries.reserve(array->elements.size());
        byKey.reserve(array->elements.size());
        std::string key;
        for (const Quillet::Ref<Any>& e : array->elements) {
            if (!GetArrayElementKey(e.GetPtr(), elementType, keyProperty, key, kind)) return false;
            auto [it, inserted] = byKey.emplace(key, entries.size());
            if (inserted) {
                entries.push_back(Entry{key, e.GetPtr()});
            } else {
                entries[it->second].element = e.GetPtr();
            }
        }
        return true;
    }
};

void AppendEscapedQuoted(std::string& out, const std::string& text) {
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace

void AddChangedPath(const std::string& path, PropertyDiffSet& diffs) {
    diffs.changed.push_back(path);
}

void PropertyDiffSet::AddPath(const std::string& prefix, const char* suffix,
                              PropertyDiffSet& diffs) {
    diffs.changed.push_back(prefix + suffix);
}

void AppendKeyElement(std::string& path, const std::string& key, ArrayKeyKind kind) {
    path.push_back('[');
    if (kind == ArrayKeyKind::Integer) {
        path += key;
    } else {
        AppendEscapedQuoted(path, key);
    }
    path.push_back(']');
}

// --- Equality -------------------------------------------------------------

bool AreEqual(const Any* a, const Any* b, uint64_t flags, bool partial) {
    if (a == b) return true;
    if (!b && partial && (flags & DiffOptional)) return true;
    if (!a || !b) {
        if (!(flags & DiffArray)) return false;
        return AsCollection(a ? *a : *b).GetLength() == 0;
    }
    const Type* type = a->GetType();
    if (type != b->GetType()) return false;
    if ((flags & DiffArray) || type->GetKind() == TypeKind::Array) {
        if (auto* array = dynamic_cast<const DataArrayBase*>(a)) {
            return ArraysEqual(array, dynamic_cast<const DataArrayBase*>(b), flags, partial);
        }
    }
    return a->IsEqual(b, partial);
}

bool ArraysEqual(const DataArrayBase* a, const DataArrayBase* b, uint64_t flags, bool partial) {
    const uint32_t length = LengthOf(a);
    if (length != LengthOf(b)) return false;
    const uint64_t elementFlags = flags & ~static_cast<uint64_t>(DiffArray);
    for (uint32_t i = 0; i < length; ++i) {
        if (!AreEqual(a->GetAt(i), b->GetAt(i), elementFlags, partial)) return false;
    }
    return true;
}

bool DataArrayBase::IsEqual(const Any* other, bool partial) const {
    auto* array = dynamic_cast<const DataArrayBase*>(other);
    return array && ArraysEqual(this, array, 0, partial);
}

void DataArrayBase::DiffProperties(const Any* other, const std::string& prefix,
                                   PropertyDiffSet& diffs) const {
    auto* array = dynamic_cast<const DataArrayBase*>(other);
    if (other && !array) {
        AddChangedPath(prefix, diffs);
        return;
    }
    DiffArrays(this, array, prefix, 0, diffs);
}

// --- Differences ----------------------------------------------------------

void DiffProperty(const Any* a, const Any* b, const std::string& prefix, const char* suffix,
                  uint64_t flags, PropertyDiffSet& diffs) {
    if (a == b) return;
    DiffValues(a, b, prefix + suffix, flags, diffs);
}

void DiffValues(const Any* a, const Any* b, const std::string& path, uint64_t flags,
                PropertyDiffSet& diffs) {
    if (a && b) {
        const Type* type = a->GetType();
        if (type != b->GetType()) {
            AddChangedPath(path, diffs);
            return;
        }
        if ((flags & DiffArray) || type->GetKind() == TypeKind::Array) {
            if (auto* array = dynamic_cast<const DataArrayBase*>(a)) {
                DiffArrays(array, dynamic_cast<const DataArrayBase*>(b), path, flags, diffs);
            } else if (flags & DiffLink) {
                DiffStringSets(AsStringArray(a), AsStringArray(b), path, diffs);
            } else if (!a->IsEqual(b, false)) {
                AddChangedPath(path, diffs);
            }
            return;
        }
        a->DiffProperties(b, path, diffs);
        return;
    }
    if (!a && !b) return;
    const Any* v = a ? a : b;
    if (!(flags & DiffArray)) {
        AddChangedPath(path, diffs);
        return;
    }
    if (auto* array = dynamic_cast<const DataArrayBase*>(v)) {
        DiffArrays(a ? array : nullptr, b ? array : nullptr, path, flags, diffs);
    } else if (flags & DiffLink) {
        const Array<std::string>* strings = AsStringArray(v);
        DiffStringSets(a ? strings : nullptr, b ? strings : nullptr, path, diffs);
    } else if (AsCollection(*v).GetLength() > 0) {
        AddChangedPath(path, diffs);
    }
}

void DiffArrays(const DataArrayBase* a, const DataArrayBase* b, const std::string& path,
                uint64_t flags, PropertyDiffSet& diffs) {
    const DataArrayBase* either = a ? a : b;
    if (!either) return;
    const Type* elementType = either->GetElementType();
    const DataProperty* keyProperty = nullptr;
    bool keyed = false;
    if (elementType->GetKind() == TypeKind::ManagedObject) {
        keyed = true;
    } else if (elementType->GetKind() == TypeKind::DataObject) {
        keyProperty = AsDataObjectType(elementType)->FindProperty("key");
        keyed = keyProperty != nullptr;
    }

    if (keyed) {
        KeyedElements first, second;
        if (first.Fill(a, elementType, keyProperty) && second.Fill(b, elementType, keyProperty)) {
            std::string elementPath;
            elementPath.reserve(path.size() + 128);
            elementPath = path;
            const uint64_t elementFlags = flags & ~static_cast<uint64_t>(DiffArray);
            for (const KeyedElements::Entry& e : first.entries) {
                elementPath.resize(path.size());
                AppendKeyElement(elementPath, e.key, first.kind);
                auto it = second.byKey.find(e.key);
                if (it == second.byKey.end()) {
                    diffs.removed.push_back(elementPath);
                    continue;
                }
                KeyedElements::Entry& match = second.entries[it->second];
                match.matched = true;
                if (e.element != match.element) {
                    DiffValues(e.element, match.element, elementPath, elementFlags, diffs);
                }
            }
            for (const KeyedElements::Entry& e : second.entries) {
                if (e.matched) continue;
                elementPath.resize(path.size());
                AppendKeyElement(elementPath, e.key, second.kind);
                diffs.added.push_back(elementPath);
            }
            return;
        }
    }
    if (!ArraysEqual(a, b, flags, false)) AddChangedPath(path, diffs);
}

void DiffStringSets(const Array<std::string>* a, const Array<std::string>* b,
                    const std::string& path, PropertyDiffSet& diffs) {
    auto sorted = [](const Array<std::string>* array) {
        std::vector<const std::string*> out;
        if (!array) return out;
        out.reserve(array->elements.size());
        for (const std::string& s : array->elements) out.push_back(&s);
        std::sort(out.begin(), out.end(),
                  [](const std::string* x, const std::string* y) { return *x < *y; });
        return out;
    };
    const std::vector<const std::string*> first = sorted(a), second = sorted(b);
    std::string elementPath;
    elementPath.reserve(path.size() + 128);
    auto record = [&](std::vector<std::string>& list, const std::string& key) {
        elementPath = path;
        AppendKeyElement(elementPath, key, ArrayKeyKind::String);
        list.push_back(elementPath);
    };
    // Moves past every copy of the string at i.
    auto skip = [](const std::vector<const std::string*>& v, size_t i) {
        const std::string& s = *v[i];
        while (i < v.size() && *v[i] == s) ++i;
        return i;
    };
    size_t i = 0, j = 0;
    while (i < first.size() && j < second.size()) {
        const int order = first[i]->compare(*second[j]);
        if (order < 0) {
            record(diffs.removed, *first[i]);
            i = skip(first, i);
        } else if (order > 0) {
            record(diffs.added, *second[j]);
            j = skip(second, j);
        } else {
            i = skip(first, i);
            j = skip(second, j);
        }
    }
    while (i < first.size()) {
        record(diffs.removed, *first[i]);
        i = skip(first, i);
    }
    while (j < second.size()) {
        record(diffs.added, *second[j]);
        j = skip(second, j);
    }
}

bool GetArrayElementKey(const Any* element, const Type* elementType,
                        const DataProperty* keyProperty, std::string& key, ArrayKeyKind& kind) {
    if (!element) return false;
    if (elementType->GetKind() == TypeKind::ManagedObject) {
        auto* reference = dynamic_cast<const MoRef*>(element);
        if (!reference) Detail::ThrowClassMismatch(typeid(MoRef), *element);
        key = reference->GetId();
        kind = ArrayKeyKind::Reference;
        return true;
    }
    auto* object = const_cast<DataObject*>(dynamic_cast<const DataObject*>(element));
    if (!object) Detail::ThrowClassMismatch(typeid(DataObject), *element);
    if (!keyProperty) return false;
    if (keyProperty->IsOptional() && !keyProperty->IsSet(object)) return false;
    // Each key is read by its own kind; a kind without a text that a path
    // can name (a data object, a value of any type) has no key, so such an
    // array is compared whole.
    switch (keyProperty->GetType()->GetKind()) {
        case TypeKind::String:
        case TypeKind::TypeName:
        case TypeKind::MethodName:
        case TypeKind::PropertyPath:
            key = keyProperty->GetString(object);
            kind = ArrayKeyKind::String;
            return true;
        case TypeKind::Uri:
            key = keyProperty->GetUri(object);
            kind = ArrayKeyKind::String;
            return true;
        case TypeKind::Enum:
            key = keyProperty->GetEnumName(object);
            kind = ArrayKeyKind::String;
            return true;
        case TypeKind::ManagedObject: {
            auto* held = static_cast<Any*>(keyProperty->GetAddress(object));
            auto* reference = dynamic_cast<const MoRef*>(held);
            if (!reference) return false;  // a reference key left null
            key = reference->GetId();
            kind = ArrayKeyKind::Reference;
            return true;
        }
        case TypeKind::Byte:
            key = std::to_string(keyProperty->GetByte(object));
            break;
        case TypeKind::Short:
            key = std::to_string(keyProperty->GetShort(object));
            break;
        case TypeKind::Int:
            key = std::to_string(keyProperty->GetInt(object));
            break;
        case TypeKind::Long:
            key = std::to_string(keyProperty->GetLong(object));
            break;
        default:
            return false;
    }
    kind = ArrayKeyKind::Integer;
    return true;
}

template <>
void DiffProperty<PropertyPath>(const PropertyPath& a, const PropertyPath& b,
                                const std::string& prefix, const char* suffix,
                                PropertyDiffSet& diffs) {
    if (ComparePropertyPaths(a, b) != 0) PropertyDiffSet::AddPath(prefix, suffix, diffs);
}

template <>
void DiffProperty<Quillet::Optional<PropertyPath>>(const Quillet::Optional<PropertyPath>& a,
                                                   const Quillet::Optional<PropertyPath>& b,
                                                   const std::string& prefix, const char* suffix,
                                                   PropertyDiffSet& diffs) {
    const bool equal = a.IsSet() == b.IsSet() &&
                       (!a.IsSet() || ComparePropertyPaths(a.GetValue(), b.GetValue()) == 0);
    if (!equal) PropertyDiffSet::AddPath(prefix, suffix, diffs);
}

}  // namespace Ostik
