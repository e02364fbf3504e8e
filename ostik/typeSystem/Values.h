#pragma once
// The counted root of every value and the value families that the type
// system itself creates: boxed primitives and enums, arrays of plain values,
// arrays of counted values, and the data-object roots.
//
// Layout rule the table-driven accessors rely on: every value class derives
// from Any through single, non-virtual inheritance, so a pointer to any value
// class and the Any* of the same object have the same address.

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

class Any {
public:
    Any() = default;
    Any(const Any&) {}  // a copy starts with no reference
    Any& operator=(const Any&) { return *this; }
    virtual ~Any() = default;

    // "[<encoded class name>:0x<address>]", or "<Unknown Type>".
    virtual std::string ToString() const;
    virtual const Type* GetType() const = 0;

    void IncRef() { _refCount.fetch_add(1); }
    void DecRef() {
        if (_refCount.fetch_sub(1) == 1) delete this;
    }
    uint32_t GetRefCount() const { return _refCount.load(); }

private:
    std::atomic<uint32_t> _refCount{0};
};

// The value's text for log messages, "(null)" for none.
std::string FormatAnyArg(const Any* value);

// The array type of an element type (Type::GetArrayType).
const Type* ArrayTypeOf(const Type* elementType);

class Collection : public Any {
public:
    virtual uint32_t GetLength() const = 0;
};

// A boxed primitive; immutable once built.
template <class T>
class Primitive : public Any {
public:
    explicit Primitive(T v) : value(std::move(v)) {}
    const Type* GetType() const override { return Ostik::GetType<T>(); }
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
    uint32_t GetLength() const override { return static_cast<uint32_t>(elements.size()); }

    std::vector<T> elements;
};

// An array of counted values (data objects, faults, references, any values),
// typed at run time by its element type.
class DataArrayBase : public Collection {
public:
    explicit DataArrayBase(const Type* elementType) : _elementType(elementType) {}
    const Type* GetType() const override;
    uint32_t GetLength() const override { return static_cast<uint32_t>(elements.size()); }
    const Type* GetElementType() const { return _elementType; }
    void Append(Any* element) { elements.emplace_back(element); }

    std::vector<Quillet::Ref<Any>> elements;

private:
    const Type* _elementType;
};

// The typed array class of element class T (T may be incomplete here).
template <class T>
class DataArray : public DataArrayBase {
public:
    explicit DataArray(const Type* elementType) : DataArrayBase(elementType) {}
};

// A boxed enum value: the index of the value's name in its enum type.
class BoxedEnum : public Any {
public:
    BoxedEnum(const EnumType& type, int32_t index) : _type(type), _index(index) {}
    const Type* GetType() const override;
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
    uint32_t GetLength() const override { return static_cast<uint32_t>(elements.size()); }
    const EnumType& GetEnumType() const { return _type; }

    std::vector<int32_t> elements;

private:
    const EnumType& _type;
};

// The enum operations shared by every enum type (BoxedEnum, EnumArray).
extern const EnumOps kSharedEnumOps;

// Structured value with named properties.
class DataObject : public Any {
public:
    virtual const DataObjectType* GetDataType() const;
};

// Base of every generated data type; its type is "pravl.DynamicData".
class DynamicData : public DataObject {
public:
    const Type* GetType() const override;
};

// The shared boxed booleans; each is held for the life of the process.
Primitive<bool>* GetBoxedBool(bool value);

}  // namespace Ostik
