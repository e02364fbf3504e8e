#pragma once
// The counted root of every value and the value families that the type
// system itself creates: boxed primitives and enums, arrays of plain values,
// arrays of counted values, and the data-object roots.
//
// Layout rule the table-driven accessors rely on: every value class derives
// from Any through single, non-virtual inheritance, so a pointer to any value
// class and the Any* of the same object have the same address.
//
// Copies: Clone returns a new value with no reference (the caller takes the
// first), or the value itself for the immutable classes (boxed values and
// managed-object references). A value that several threads can see is
// read-only by convention; change a Clone instead.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/Ref.h"
#include "ostik/typeSystem/BuiltinTypes.h"
#include "ostik/typeSystem/Records.h"

namespace Ostik {

class Type;
class DataObjectType;
class EnumType;
struct PropertyDiffSet;

class Any {
public:
    Any() = default;
    Any(const Any&) {}  // a copy starts with no reference
    Any& operator=(const Any&) { return *this; }
    virtual ~Any() = default;

    // "[<encoded class name>:0x<address>]", or "<Unknown Type>".
    virtual std::string ToString() const;
    virtual const Type* GetType() const = 0;
    virtual Any* Clone() const = 0;
    // `other` is of the same type (AreEqual checks that first); with `partial`
    // other is a pattern whose unset optional members match anything.
    virtual bool IsEqual(const Any* other, bool partial) const = 0;
    // Appends the paths below prefix at which this value differs from other.
    virtual void DiffProperties(const Any* other, const std::string& prefix,
                                PropertyDiffSet& diffs) const = 0;

    void IncRef() const { _refCount.fetch_add(1); }
    void DecRef() const {
        if (_refCount.fetch_sub(1) == 1) Destroy();
    }
    uint32_t GetRefCount() const { return _refCount.load(); }

private:
    // Deletes the value; values released while deeply nested releases are
    // under way wait on the thread's list and are deleted by the outermost
    // release, so freeing a value nested however deep needs no deep stack.
    void Destroy() const;

    mutable std::atomic<uint32_t> _refCount{0};
};

// The value's text for log messages, "(null)" for none.
std::string FormatAnyArg(const Any* value);

// The array type of an element type (Type::GetArrayType).
const Type* ArrayTypeOf(const Type* elementType);

// Appends path to the changed list of diffs (defined with the differences).
void AddChangedPath(const std::string& path, PropertyDiffSet& diffs);

class Collection : public Any {
public:
    virtual uint32_t GetLength() const = 0;
};

namespace Detail {
// Equality of two boxed or array elements of one primitive value type.
template <class T>
bool PlainEqual(const T& a, const T& b) {
    return a == b;
}
template <>
bool PlainEqual<PropertyPath>(const PropertyPath& a, const PropertyPath& b);

// The checked cast's failure: the type-mismatch exception naming both classes.
[[noreturn]] void ThrowClassMismatch(const std::type_info& expected, const Any& found);
}  // namespace Detail

// A boxed primitive; immutable once built.
template <class T>
class Primitive : public Any {
public:
    explicit Primitive(T v) : value(std::move(v)) {}
    static Primitive* Create(T v) { return new Primitive(std::move(v)); }

    const Type* GetType() const override { return Ostik::GetType<T>(); }
    Any* Clone() const override { return const_cast<Primitive*>(this); }
    // Another class raises the type-mismatch exception; null is unequal.
    bool IsEqual(const Any* other, bool) const override {
        if (!other) return false;
        auto* same = dynamic_cast<const Primitive*>(other);
        if (!same) Detail::ThrowClassMismatch(typeid(Primitive), *other);
        return Detail::PlainEqual(value, same->value);
    }
    void DiffProperties(const Any* other, const std::string& prefix,
                        PropertyDiffSet& diffs) const override {
        if (!IsEqual(other, false)) AddChangedPath(prefix, diffs);
    }
    const T& GetValue() const { return value; }

    const T value;
};

template <class T>
Primitive<T>* Box(T v) {
    return new Primitive<T>(std::move(v));
}

// An array of plain values of one primitive kind.
template <class T>
class Array : public Collection {
public:
    Array() = default;
    explicit Array(std::vector<T> v) : elements(std::move(v)) {}

    const Type* GetType() const override { return ArrayTypeOf(Ostik::GetType<T>()); }
    Any* Clone() const override { return new Array(*this); }
    // False (no error) for null or an array of another class.
    bool IsEqual(const Any* other, bool) const override {
        auto* same = dynamic_cast<const Array*>(other);
        if (!same || same->elements.size() != elements.size()) return false;
        for (size_t i = 0; i < elements.size(); ++i) {
            if (!Detail::PlainEqual(elements[i], same->elements[i])) return false;
        }
        return true;
    }
    void DiffProperties(const Any* other, const std::string& prefix,
                        PropertyDiffSet& diffs) const override {
        if (!IsEqual(other, false)) AddChangedPath(prefix, diffs);
    }
    uint32_t GetLength() const override { return static_cast<uint32_t>(elements.size()); }

    std::vector<T> elements;
};

// An array of counted values (data objects, faults, references, any values),
// typed at run time by its element type. Elements may be null. All shared
// operations live here; the typed classes only name their element class.
class DataArrayBase : public Collection {
public:
    explicit DataArrayBase(const Type* elementType) : _elementType(elementType) {}
    // Deep copy: each element's Clone (null stays null), the vector reserved once.
    DataArrayBase(const DataArrayBase& other);
    DataArrayBase& operator=(const DataArrayBase&) = delete;

    const Type* GetType() const override;
    // A new array of the same class (made through the element type's array
    // factory) holding the elements' clones.
    Any* Clone() const override;
    bool IsEqual(const Any* other, bool partial) const override;
    void DiffProperties(const Any* other, const std::string& prefix,
                        PropertyDiffSet& diffs) const override;
    uint32_t GetLength() const override { return static_cast<uint32_t>(elements.size()); }
    const Type* GetElementType() const { return _elementType; }
    void Append(Any* element) { elements.emplace_back(element); }
    Any* GetAt(size_t index) const { return elements[index].GetPtr(); }

    std::vector<Quillet::Ref<Any>> elements;

protected:
    // Appends the clones of the other array's elements.
    void CopyElementsFrom(const DataArrayBase& other);

private:
    const Type* _elementType;
};

// The typed array class of element class T (T may be incomplete here). It
// adds nothing but its class identity, which the checked casts test.
template <class T>
class DataArray : public DataArrayBase {
public:
    explicit DataArray(const Type* elementType) : DataArrayBase(elementType) {}
    // An empty array of T's type (Ostik::GetType<T>).
    static DataArray* CreateEmpty() { return new DataArray(Ostik::GetType<T>()); }
    // The element at index as T (null stays null); no check.
    T* Get(size_t index) const { return static_cast<T*>(elements[index].GetPtr()); }
};

// A new empty data array of the class that the element type's records make;
// the reference count is 0.
DataArrayBase* NewDataArrayOf(const Type* elementType);

// A boxed enum value: the index of the value's name in its enum type.
class BoxedEnum : public Any {
public:
    BoxedEnum(const EnumType& type, int32_t index) : _type(type), _index(index) {}
    const Type* GetType() const override;
    Any* Clone() const override { return const_cast<BoxedEnum*>(this); }
    bool IsEqual(const Any* other, bool partial) const override;
    void DiffProperties(const Any* other, const std::string& prefix,
                        PropertyDiffSet& diffs) const override;
    int32_t GetIndex() const { return _index; }

private:
    const EnumType& _type;
    const int32_t _index;
};

// An array of values of one enum type.
class EnumArray : public Collection {
public:
    explicit EnumArray(const EnumType& type) : _type(type) {}
    const Type* GetType() const override;
    Any* Clone() const override { return new EnumArray(*this); }
    bool IsEqual(const Any* other, bool partial) const override;
    void DiffProperties(const Any* other, const std::string& prefix,
                        PropertyDiffSet& diffs) const override;
    uint32_t GetLength() const override { return static_cast<uint32_t>(elements.size()); }
    const EnumType& GetEnumType() const { return _type; }

    std::vector<int32_t> elements;

private:
    const EnumType& _type;
};

// The enum operations shared by every enum type (BoxedEnum, EnumArray).
extern const EnumOps kSharedEnumOps;

// Structured value with named properties. Clone, IsEqual and DiffProperties
// are driven by the property tables of the value's data type and its bases
// (TableAccessors.h): a data class contributes its members and its records,
// nothing else.
class DataObject : public Any {
public:
    virtual const DataObjectType* GetDataType() const;
    Any* Clone() const override;
    bool IsEqual(const Any* other, bool partial) const override;
    void DiffProperties(const Any* other, const std::string& prefix,
                        PropertyDiffSet& diffs) const override;
};

// Base of every generated data type; its type is "pravl.DynamicData". It has
// no members: two of them are always equal.
class DynamicData : public DataObject {
public:
    const Type* GetType() const override;
};

// The shared boxed booleans; each is held for the life of the process.
Primitive<bool>* GetBoxedBool(bool value);

}  // namespace Ostik
