#pragma once
// Faults: data objects of fault types that a remote method returns, each
// paired with an exception class that carries the fault object. The
// exception tree mirrors the fault tree, so a handler for a base fault's
// exception catches every derived fault, and its `fault` member is the very
// object that was thrown.
//
// A fault class X derives from its base fault and declares its part with
// OSTIK_FAULT_MEMBERS(X, Base); its cpp defines X::GetType and gives X a data
// type record whose accessors are the table ones. Copy, equality and the
// (empty) difference are shared.

#include <string>

#include "quillet/system/Exception.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

class LocalizableMessage;

class MethodFault : public DynamicData {
public:
    class Exception : public Quillet::Exception {
    public:
        // "Fault cause: <pravl name of the fault's type>\n"; holds the fault.
        explicit Exception(MethodFault* fault);
        Exception(const Exception& other) = default;
        Exception* Clone() const override { return new Exception(*this); }
        [[noreturn]] void Throw() const override { throw Exception(*this); }

        MethodFault* GetFault() const { return fault.GetPtr(); }

        Quillet::Ref<MethodFault> fault;
    };

    MethodFault() = default;
    MethodFault(const MethodFault& other);  // clones faultCause and faultMessage

    const Type* GetType() const override;
    // The shared table copy, plus msg.
    Any* Clone() const override;
    // msg, faultCause (flags 0), faultMessage (as arrays), then the members of
    // the derived fault types.
    bool IsEqual(const Any* other, bool partial) const override;
    // Faults of one type never produce paths.
    void DiffProperties(const Any*, const std::string&, PropertyDiffSet&) const override {}

    // Throws the exception of the fault's own class around this fault.
    [[noreturn]] virtual void Throw() const;
    [[noreturn]] void Raise() const;
    // The exception of the fault's own class around this fault; the caller owns it.
    virtual Exception* CreateException() const;

    std::string msg;  // not a schema property; the SOAP fault string
    Quillet::Ref<MethodFault> faultCause;
    Quillet::Ref<DataArray<LocalizableMessage>> faultMessage;
};

namespace Detail {
// Throwing lives apart from the normal paths.
template <class E, class F>
[[noreturn, gnu::cold, gnu::noinline]] void ThrowFault(const F* fault) {
    throw E(const_cast<F*>(fault));
}
}  // namespace Detail

}  // namespace Ostik

// The nested exception class and the throwing operations of fault class Name
// whose base fault class is Base.
#define OSTIK_FAULT_MEMBERS(Name, Base)                                                     \
public:                                                                                    \
    class Exception : public Base::Exception {                                             \
    public:                                                                                \
        explicit Exception(Name* fault) : Base::Exception(fault) {}                        \
        /* A new default fault. */                                                         \
        Exception() : Base::Exception(new Name()) {}                                       \
        Exception(const Exception& other) = default;                                       \
        Exception* Clone() const override { return new Exception(*this); }                 \
        [[noreturn]] void Throw() const override { throw Exception(*this); }               \
        Name* GetFault() const { return static_cast<Name*>(this->fault.GetPtr()); }        \
    };                                                                                     \
    const ::Ostik::Type* GetType() const override;                                         \
    [[noreturn]] void Throw() const override {                                             \
        ::Ostik::Detail::ThrowFault<Exception>(this);                                      \
    }                                                                                      \
    ::Ostik::MethodFault::Exception* CreateException() const override {                    \
        return new Exception(const_cast<Name*>(this));                                     \
    }

namespace Ostik {

// "pravl.RuntimeFault": the base of the framework faults.
class RuntimeFault : public MethodFault {
    OSTIK_FAULT_MEMBERS(RuntimeFault, MethodFault)
};

}  // namespace Ostik
