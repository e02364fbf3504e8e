#pragma once
// The code that every generated binding shares, so that the generated code
// per type stays a class, its tables and one line per member: checked casts
// that name the schema types involved, boxing and unboxing of arguments and
// results, empty arrays for absent array results, and the refusals of the
// dispatchers. Generated code calls these; other code may use the enum
// helpers at the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/system/DateTime.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/BuiltinTypes.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {
class ManagedMethod;
}

namespace Bindings::Detail {

using Arguments = std::vector<Quillet::Ref<Ostik::Any>>;

// "Type Mismatch: expected: <schema name>, found: <schema name>".
[[noreturn]] void ThrowTypeMismatch(const Ostik::Type* expected, const Ostik::Any& found);
// The same for a served object that is not of the dispatcher's interface.
[[noreturn]] void ThrowInterfaceMismatch(const Ostik::Type* expected, Quillet::Object* found);
// A required argument that is absent: InvalidArgument naming the parameter.
[[noreturn]] void ThrowMissingArgument(const char* parameter);
// An argument list of another length: InvalidArgument.
[[noreturn]] void ThrowArgumentCount(size_t expected, size_t found);
// A member index the type does not have.
[[noreturn]] void ThrowUnknownMember(uint32_t index);
// A member declared at a disabled version: the NotSupported fault.
[[noreturn]] void RefuseMember(const char* member);

void CheckArguments(const Arguments& arguments, size_t count);

// Refuses a member whose version is disabled (declared so, or a feature
// version whose feature is switched off).
void CheckEnabled(const Ostik::ManagedMethod* member);

// The type object of a value class, for the messages of the checks.
template <class C>
struct ClassType {
    static const Ostik::Type* Get() { return Ostik::GetType<C>(); }
};
template <class T>
struct ClassType<Ostik::DataArray<T>> {
    static const Ostik::Type* Get() { return Ostik::ArrayTypeOf(ClassType<T>::Get()); }
};
template <class P>
struct ClassType<Ostik::Array<P>> {
    static const Ostik::Type* Get() { return Ostik::ArrayTypeOf(Ostik::GetType<P>()); }
};
template <class P>
struct ClassType<Ostik::Primitive<P>> {
    static const Ostik::Type* Get() { return Ostik::GetType<P>(); }
};

// The value as class C (a data class, an array class, MoRef, a boxed
// primitive); null stays null, another class raises the type mismatch.
template <class C>
[[gnu::noinline]] C* As(Ostik::Any* value) {
    if (!value) return nullptr;
    if (C* c = dynamic_cast<C*>(value)) return c;
    ThrowTypeMismatch(ClassType<C>::Get(), *value);
}

// The served object as interface X.
template <class X>
[[gnu::noinline]] X* Self(Quillet::Object* object) {
    if (X* x = dynamic_cast<X*>(object)) return x;
    ThrowInterfaceMismatch(Ostik::GetType<X>(), object);
}

// --- arguments on the server side -----------------------------------------

template <class P>
[[gnu::noinline]] P Unbox(Ostik::Any* value, const char* parameter) {
    if (!value) ThrowMissingArgument(parameter);
    return Detail::As<Ostik::Primitive<P>>(value)->value;
}
template <class P>
[[gnu::noinline]] Quillet::Optional<P> UnboxOptional(Ostik::Any* value) {
    if (!value) return {};
    return Quillet::Optional<P>(Detail::As<Ostik::Primitive<P>>(value)->value);
}
// -1 for an absent value, else 0 or 1.
signed char UnboxOptionalBool(Ostik::Any* value);

int32_t UnboxEnum(Ostik::Any* value, const Ostik::Type* enumType, const char* parameter);
Quillet::Optional<int32_t> UnboxOptionalEnum(Ostik::Any* value, const Ostik::Type* enumType);
Ostik::EnumArray* AsEnumArray(Ostik::Any* value, const Ostik::Type* enumType);

template <class E>
[[gnu::noinline]] E UnboxEnumAs(Ostik::Any* value, const char* parameter) {
    return static_cast<E>(Detail::UnboxEnum(value, Ostik::GetType<E>(), parameter));
}
template <class E>
[[gnu::noinline]] Quillet::Optional<E> UnboxOptionalEnumAs(Ostik::Any* value) {
    Quillet::Optional<int32_t> v = Detail::UnboxOptionalEnum(value, Ostik::GetType<E>());
    if (!v.IsSet()) return {};
    return Quillet::Optional<E>(static_cast<E>(v.GetValue()));
}

// --- boxing ------------------------------------------------------------------

template <class P>
[[gnu::noinline]] Ostik::Any* Box(P value) {
    return new Ostik::Primitive<P>(std::move(value));
}
Ostik::Any* BoxBool(bool value);
template <class P>
[[gnu::noinline]] Ostik::Any* BoxOptional(const Quillet::Optional<P>& value) {
    return value.IsSet() ? Detail::Box<P>(value.GetValue()) : nullptr;
}
Ostik::Any* BoxOptionalBool(signed char value);
Ostik::Any* BoxEnum(int32_t index, const Ostik::Type* enumType);
template <class E>
[[gnu::noinline]] Ostik::Any* BoxEnumAs(E value) {
    return Detail::BoxEnum(static_cast<int32_t>(value), Ostik::GetType<E>());
}
template <class E>
[[gnu::noinline]] Ostik::Any* BoxOptionalEnumAs(const Quillet::Optional<E>& value) {
    return value.IsSet() ? Detail::BoxEnumAs<E>(value.GetValue()) : nullptr;
}

// --- results on the client side -----------------------------------------------

// A required scalar whose reply carries no value reads as the type's default.
template <class P>
[[gnu::noinline]] P UnboxResult(Ostik::Any* value) {
    return value ? Detail::As<Ostik::Primitive<P>>(value)->value : P();
}
template <class E>
[[gnu::noinline]] E UnboxEnumResult(Ostik::Any* value) {
    return value ? static_cast<E>(Detail::UnboxEnum(value, Ostik::GetType<E>(), "result")) : E();
}

template <class A>
struct NewEmpty {
    static A* Make() { return new A(); }
};
template <class T>
struct NewEmpty<Ostik::DataArray<T>> {
    static Ostik::DataArray<T>* Make() { return Ostik::DataArray<T>::CreateEmpty(); }
};

// An array result: an absent one becomes a new empty array of its class.
template <class A>
[[gnu::noinline]] A* ArrayResult(Ostik::Any* value) {
    return value ? Detail::As<A>(value) : NewEmpty<A>::Make();
}
Ostik::EnumArray* EnumArrayResult(Ostik::Any* value, const Ostik::Type* enumType);

// One call of a stub: its argument list, its invocation through the stub
// base and the reply, which the call holds until it goes. Out of line, so
// that a stub operation compiles to a few calls.
class Call {
public:
    Call(Ostik::StubImpl& stub, const Ostik::ManagedMethod* member, size_t count);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Argument index takes a reference on value; null stands for an absent one.
    void Set(size_t index, Ostik::Any* value);
    // The reply (borrowed), or null when it carries no value.
    Ostik::Any* Invoke();
    void InvokeNoResult();

private:
    Ostik::StubImpl& _stub;
    const Ostik::ManagedMethod* _member;
    Arguments _arguments;
    Quillet::Ref<Ostik::Any> _reply;
};

// --- data classes ----------------------------------------------------------------

// The enum array member, made empty on first use (compare-and-swap).
Ostik::EnumArray* GetOrCreateEnumArray(Quillet::Ref<Ostik::EnumArray>& slot,
                                       const Ostik::Type* enumType);

// Record functions of a type without own properties.
bool AlwaysSet(const Ostik::DataTypeRecord& record, Ostik::DataObject* object, uint32_t index);

}  // namespace Bindings::Detail

namespace Bindings {

// The name of a value of a generated enum, and the value of a name (an
// unknown name raises InvalidArgumentException naming it).
const std::string& EnumValueName(const Ostik::Type* enumType, int32_t index);
int32_t EnumValueIndex(const Ostik::Type* enumType, std::string_view name);

template <class E>
const std::string& EnumName(E value) {
    return EnumValueName(Ostik::GetType<E>(), static_cast<int32_t>(value));
}
template <class E>
E EnumValue(std::string_view name) {
    return static_cast<E>(EnumValueIndex(Ostik::GetType<E>(), name));
}

}  // namespace Bindings
