/*
 * Declares the framework fault classes as a C++ hierarchy below RuntimeFault, so that code can
 * treat a family of faults through its base class. Most classes take their common members from
 * OSTIK_FAULT_MEMBERS, which is given the class and its direct base, and add only their own data.
 * InvalidArgument writes those members out, and its Exception can also be built from a property
 * path. The type list, its count and the GetType specializations at the end connect the classes to
 * the type system and must change together with them.
 */
#pragma once
// The framework faults of "pravl.fault" (module "pravl"), which the type
// system, the SOAP layer and the agent raise.

#include <string>

#include "quillet/system/Optional.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/TextValues.h"

namespace Ostik::Fault {

// Base of the two connection faults below, so code that handles this class also covers
// HostNotConnected and HostNotReachable.
class HostCommunication : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(HostCommunication, RuntimeFault)
};

class HostNotConnected : public HostCommunication {
    OSTIK_FAULT_MEMBERS(HostNotConnected, HostCommunication)
};

class HostNotReachable : public HostCommunication {
    OSTIK_FAULT_MEMBERS(HostNotReachable, HostCommunication)
};

class InvalidArgument : public RuntimeFault {
public:
    class Exception : public RuntimeFault::Exception {
    public:
        // The fault must be an InvalidArgument, because GetFault casts back to that class without
        // a check.
        explicit Exception(InvalidArgument* fault) : RuntimeFault::Exception(fault) {}
        Exception() : RuntimeFault::Exception(new InvalidArgument()) {}
        // A new fault whose invalidProperty is the given path when set.
        explicit Exception(const Quillet::Optional<std::string>& invalidProperty);
        Exception(const Exception& other) = default;
        Exception* Clone() const override { return new Exception(*this); }
        // Being virtual, this throws the full Exception type even when called through a base
        // reference, where a plain throw of the reference would slice it to the base.
        [[noreturn]] void Throw() const override { throw Exception(*this); }
        InvalidArgument* GetFault() const { return static_cast<InvalidArgument*>(fault.GetPtr()); }
    };
    const Type* GetType() const override;
    [[noreturn]] void Throw() const override { Detail::ThrowFault<Exception>(this); }
    MethodFault::Exception* CreateException() const override {
        // The exception is given this very fault, not a copy. The const_cast is needed because the
        // constructor takes a non-const pointer.
        return new Exception(const_cast<InvalidArgument*>(this));
    }

    // Unset means that no property is named, which differs from a path that is set.
    Quillet::Optional<PropertyPath> invalidProperty;
};

class InvalidRequest : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(InvalidRequest, RuntimeFault)
};

class InvalidType : public InvalidRequest {
    OSTIK_FAULT_MEMBERS(InvalidType, InvalidRequest)
public:
    Quillet::Optional<PropertyPath> argument;
};

class ManagedObjectNotFound : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(ManagedObjectNotFound, RuntimeFault)
public:
    Quillet::Ref<MoRef> obj;
};

class MethodNotFound : public InvalidRequest {
    OSTIK_FAULT_MEMBERS(MethodNotFound, InvalidRequest)
public:
    Quillet::Ref<MoRef> receiver;
    std::string method;
};

class NotImplemented : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(NotImplemented, RuntimeFault)
};

class NotSupported : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(NotSupported, RuntimeFault)
};

class RequestCanceled : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(RequestCanceled, RuntimeFault)
};

class SecurityError : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(SecurityError, RuntimeFault)
};

class SystemError : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(SystemError, RuntimeFault)
public:
    // Declaring the constructor below suppresses the implicit default one, so it is asked for
    // here.
    SystemError() = default;
    explicit SystemError(std::string r) : reason(std::move(r)) {}

    std::string reason;
};

class UnexpectedFault : public RuntimeFault {
    OSTIK_FAULT_MEMBERS(UnexpectedFault, RuntimeFault)
public:
    TypeName faultName;
    Quillet::Ref<MethodFault> fault;
};

// The unit's type list: the fourteen faults in schema order.
extern const TypeListEntry kFaultTypeList[];
// The array is declared without a bound, so code that includes this header can't take its size and
// needs this count. A new fault must raise it along with the list.
inline constexpr uint32_t kFaultTypeCount = 14;

}  // namespace Ostik::Fault

namespace Ostik {
// These specializations must be declared before any use of GetType for the classes, or the
// compiler could instantiate the primary template instead.
template <> const Type* GetType<Fault::HostCommunication>();
template <> const Type* GetType<Fault::HostNotConnected>();
template <> const Type* GetType<Fault::HostNotReachable>();
template <> const Type* GetType<Fault::InvalidArgument>();
template <> const Type* GetType<Fault::InvalidRequest>();
template <> const Type* GetType<Fault::InvalidType>();
template <> const Type* GetType<Fault::ManagedObjectNotFound>();
template <> const Type* GetType<Fault::MethodNotFound>();
template <> const Type* GetType<Fault::NotImplemented>();
template <> const Type* GetType<Fault::NotSupported>();
template <> const Type* GetType<Fault::RequestCanceled>();
template <> const Type* GetType<Fault::SecurityError>();
template <> const Type* GetType<Fault::SystemError>();
template <> const Type* GetType<Fault::UnexpectedFault>();
}  // namespace Ostik
