/*
 * Does the checking and converting between boxed schema values and plain C++ values on behalf of
 * the generated bindings. On the serving side, arguments are unboxed here, and a wrong class, a
 * missing value or a disabled member ends in an exception. On the calling side, a Call collects
 * boxed arguments, checks the member, passes both to the stub and keeps the reply alive for the
 * caller. Enums go through the same steps but carry their type at run time, since one boxed class
 * serves them all.
 */
#include "bindings/BindingSupport.h"

#include <typeinfo>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"

namespace Bindings::Detail {

namespace {

// Accepts null, so a mismatch message can still be put together when a type is absent.
std::string NameOf(const Ostik::Type* type) { return type ? type->GetName() : "(null)"; }

}  // namespace

void ThrowTypeMismatch(const Ostik::Type* expected, const Ostik::Any& found) {
    throw Quillet::TypeMismatchException("Type Mismatch: expected: " + NameOf(expected) +
                                         ", found: " + NameOf(found.GetType()));
}

// A managed object is named by its schema type, another object by its C++ class, and null as
// "(null)".
void ThrowInterfaceMismatch(const Ostik::Type* expected, Quillet::Object* found) {
    std::string foundName = "(null)";
    if (auto* managed = dynamic_cast<Ostik::ManagedObject*>(found)) {
        foundName = NameOf(managed->GetType());
    } else if (found) {
        foundName = Quillet::TypeName(typeid(*found));
    }
    throw Quillet::TypeMismatchException("Type Mismatch: expected: " + NameOf(expected) +
                                         ", found: " + foundName);
}

void ThrowMissingArgument(const char* parameter) {
    throw Ostik::Fault::InvalidArgument::Exception(
        Quillet::Optional<std::string>(std::string(parameter)));
}

// With three parameters and two arguments the message reads "Expected 3 arguments, found 2".
void ThrowArgumentCount(size_t expected, size_t found) {
    Quillet::Ref<Ostik::Fault::InvalidArgument> fault(new Ostik::Fault::InvalidArgument());
    fault->msg = "Expected " + std::to_string(expected) + " arguments, found " +
                 std::to_string(found);
    throw Ostik::Fault::InvalidArgument::Exception(fault.GetPtr());
}

void ThrowUnknownMember(uint32_t index) {
    throw Quillet::InvalidArgumentException("No member " + std::to_string(index));
}

void RefuseMember(const char* member) {
    Quillet::Ref<Ostik::Fault::NotSupported> fault(new Ostik::Fault::NotSupported());
    fault->msg = std::string(member) + " is not supported";
    throw Ostik::Fault::NotSupported::Exception(fault.GetPtr());
}

void CheckArguments(const Arguments& arguments, size_t count) {
    if (arguments.size() != count) ThrowArgumentCount(count, arguments.size());
}

Ostik::Any* BoxBool(bool value) { return Ostik::GetBoxedBool(value); }

Ostik::Any* BoxOptionalBool(signed char value) {
    // A negative value means absent and gives null; 0 gives the false box and 1 the true box.
    return value < 0 ? nullptr : Ostik::GetBoxedBool(value != 0);
}

void CheckEnabled(const Ostik::ManagedMethod* member) {
    // A null member passes here; the constructor of Call is what rejects it for stubs.
    if (!member) return;
    const Ostik::Version* version = member->GetVersion();
    if (version && (version->IsDisabled() || version->GetKind() == Ostik::VersionDisabled)) {
        RefuseMember(member->GetName().c_str());
    }
}

signed char UnboxOptionalBool(Ostik::Any* value) {
    if (!value) return -1;
    return As<Ostik::Primitive<bool>>(value)->value ? 1 : 0;
}

namespace {

// Needs a value that is not null, since the mismatch branch dereferences it; both callers test for
// null first. The cast alone would accept a value of any enum, so the type is compared by address
// as well.
const Ostik::BoxedEnum& CheckedEnum(Ostik::Any* value, const Ostik::Type* enumType) {
    auto* boxed = dynamic_cast<Ostik::BoxedEnum*>(value);
    if (!boxed || boxed->GetType() != enumType) ThrowTypeMismatch(enumType, *value);
    return *boxed;
}

}  // namespace

int32_t UnboxEnum(Ostik::Any* value, const Ostik::Type* enumType, const char* parameter) {
    if (!value) ThrowMissingArgument(parameter);
    return CheckedEnum(value, enumType).GetIndex();
}

Quillet::Optional<int32_t> UnboxOptionalEnum(Ostik::Any* value, const Ostik::Type* enumType) {
    if (!value) return {};
    return Quillet::Optional<int32_t>(CheckedEnum(value, enumType).GetIndex());
}

Ostik::EnumArray* AsEnumArray(Ostik::Any* value, const Ostik::Type* enumType) {
    if (!value) return nullptr;
    auto* array = dynamic_cast<Ostik::EnumArray*>(value);
    if (!array || &array->GetEnumType() != enumType) {
        ThrowTypeMismatch(Ostik::ArrayTypeOf(enumType), *value);
    }
    return array;
}

Ostik::Any* BoxEnum(int32_t index, const Ostik::Type* enumType) {
    const Ostik::EnumType* type = Ostik::AsEnumType(enumType);
    type->GetValueName(index);  // an index outside the enum throws here
    return new Ostik::BoxedEnum(*type, index);
}

// Unlike AsEnumArray, which hands null back, an absent value becomes a new empty array here.
Ostik::EnumArray* EnumArrayResult(Ostik::Any* value, const Ostik::Type* enumType) {
    if (value) return AsEnumArray(value, enumType);
    return new Ostik::EnumArray(*Ostik::AsEnumType(enumType));
}

Call::Call(Ostik::StubImpl& stub, const Ostik::ManagedMethod* member, size_t count)
    : _stub(stub), _member(member), _arguments(count) {
    if (!member) {
        // Invoke and InvokeNoResult dereference the member without another test, so a null one has
        // to stop here.
        throw Quillet::InvalidStateException("Stub called before the type system was initialised");
    }
}

Call::~Call() = default;

// The list has its full length from the constructor, and at() throws for an index beyond it. Slots
// that are not set stay null.
void Call::Set(size_t index, Ostik::Any* value) { _arguments.at(index) = value; }

Ostik::Any* Call::Invoke() {
    CheckEnabled(_member);
    Quillet::Ref<Ostik::Any> reply;
    _stub.InvokeMethod(*_member, _arguments, reply);
    // The reply is stored only after the stub has returned, so a call that throws leaves the
    // earlier one in place. The returned pointer is borrowed and lasts until the next Invoke
    // replaces it or the Call is destroyed.
    _reply = std::move(reply);
    return _reply.GetPtr();
}

void Call::InvokeNoResult() {
    CheckEnabled(_member);
    Ostik::StubImpl::InvokeMethodNoResult(_stub, *_member, _arguments);
}

// Several threads may find the slot empty and each make an array, but one exchange succeeds. If A
// stores first, B's exchange fails, B drops its own array and returns A's.
Ostik::EnumArray* GetOrCreateEnumArray(Quillet::Ref<Ostik::EnumArray>& slot,
                                       const Ostik::Type* enumType) {
    // The slot is handled below as one raw pointer, which requires Ref to have exactly the size of
    // a pointer.
    static_assert(sizeof(Quillet::Ref<Ostik::EnumArray>) == sizeof(Ostik::EnumArray*));
    auto** cell = reinterpret_cast<Ostik::EnumArray**>(&slot);
    Ostik::EnumArray* held = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    if (held) return held;
    auto* made = new Ostik::EnumArray(*Ostik::AsEnumType(enumType));
    // Taken before the exchange, because other threads can use the array from the moment it is
    // stored.
    made->IncRef();  // the slot's reference
    Ostik::EnumArray* expected = nullptr;
    if (__atomic_compare_exchange_n(cell, &expected, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        return made;
    }
    made->DecRef();
    // A failed exchange has written the pointer found in the slot into expected.
    return expected;
}

bool AlwaysSet(const Ostik::DataTypeRecord&, Ostik::DataObject*, uint32_t) { return true; }

}  // namespace Bindings::Detail

namespace Bindings {

const std::string& EnumValueName(const Ostik::Type* enumType, int32_t index) {
    return Ostik::AsEnumType(enumType)->GetValueName(index);
}

int32_t EnumValueIndex(const Ostik::Type* enumType, std::string_view name) {
    return Ostik::AsEnumType(enumType)->GetValue(name);
}

}  // namespace Bindings
