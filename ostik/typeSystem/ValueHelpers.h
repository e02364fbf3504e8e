#pragma once
// Small helpers that every binding and caller uses to reach values: checked
// down-casts, array members made on first read, and tests whether an array
// member is set (an empty array reads as unset).

#include <typeinfo>
#include <type_traits>

#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

// Null for null; a value of another class raises the type-mismatch exception
// naming both classes.
template <class T>
T* CheckedCast(Any* value) {
    if constexpr (std::is_same_v<T, Any>) {
        return value;
    } else {
        if (!value) return nullptr;
        T* to = dynamic_cast<T*>(value);
        if (!to) Detail::ThrowClassMismatch(typeid(T), *value);
        return to;
    }
}

template <class T>
const T* CheckedCast(const Any* value) {
    return CheckedCast<T>(const_cast<Any*>(value));
}

template <class T>
T* CheckedCastRef(const Quillet::Ref<Any>& value) {
    return CheckedCast<T>(value.GetPtr());
}

namespace Detail {
template <class A>
struct EmptyArray {
    static A* Make() { return new A(); }
};
template <class E>
struct EmptyArray<DataArray<E>> {
    static DataArray<E>* Make() { return DataArray<E>::CreateEmpty(); }
};
}  // namespace Detail

// The array in the member slot; an empty one is made and installed with one
// compare-and-swap when the slot is null, and the loser of a race drops its
// own. The result is borrowed.
template <class A>
A* GetOrCreateArray(Quillet::Ref<A>& slot) {
    static_assert(sizeof(Quillet::Ref<A>) == sizeof(A*));
    A** cell = reinterpret_cast<A**>(&slot);
    A* held = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    if (held) return held;
    A* made = Detail::EmptyArray<A>::Make();
    made->IncRef();  // the slot's reference
    A* expected = nullptr;
    if (__atomic_compare_exchange_n(cell, &expected, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        return made;
    }
    made->DecRef();
    return expected;
}

template <class A>
bool IsArraySet(const Quillet::Ref<A>& slot) {
    return slot && slot->GetLength() > 0;
}

// The array when it holds at least one element, else null.
template <class A>
A* GetArrayIfSet(const Quillet::Ref<A>& slot) {
    return IsArraySet(slot) ? slot.GetPtr() : nullptr;
}

}  // namespace Ostik
