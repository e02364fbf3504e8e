#pragma once
// Managed objects as code sees them: the interface that every generated
// managed-type interface derives from (virtually), the request context that
// travels with client calls, and the base of every generated client stub,
// which turns each call into one invocation through the stub adapter.

#include <string>
#include <vector>

#include "ostik/typeSystem/StubAdapter.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {

class Any;
class ManagedMethod;
class MoRef;
class StubAdapter;
class Type;

class ManagedObject : public virtual Quillet::Object {
public:
    // The managed type of the object: its interface's static type.
    virtual const Type* GetType() const = 0;
    // The reference the object is known by; a stub's own reference.
    virtual MoRef* GetMoRef() const = 0;
    // Told when the object is no longer reachable through its reference.
    virtual void NotifyDestroyed() = 0;

protected:
    ~ManagedObject() = default;
};

// The values a client attaches to its calls. The SOAP layer defines what a
// context holds; here it is only carried.
class RequestContext : public virtual Quillet::Object {
public:
    // A new context: a copy of base with this context's entries and
    // settings written over it.
    virtual void Merge(RequestContext* base, Quillet::Ref<RequestContext>& out) = 0;

protected:
    ~RequestContext() = default;
};

// The calling thread's current context, whose values go with every call the
// thread makes through a stub; null when it has none. Not counted for the
// caller.
RequestContext* GetThreadRequestContext();
// Null clears it.
void SetThreadRequestContext(RequestContext* context);

// The state of a client stub: the remote object's reference, the adapter
// that carries calls to its server and the stub's request context, each
// counted. Generated stubs keep nothing else.
class StubImpl : public virtual ManagedObject, public Quillet::ObjectImpl {
public:
    StubImpl(MoRef* reference, StubAdapter* adapter, RequestContext* context);
    ~StubImpl() override;

    MoRef* GetMoRef() const override;
    void NotifyDestroyed() override {}

    // Runs method (a method of the stub's type or a base type, or a
    // property's getter) on the server in the adapter's version; result
    // gets the returned value or stays null. Faults arrive as the
    // exceptions of their fault classes; nothing is caught here. Every call
    // carries the effective context: the stub's, the thread's, or when both
    // are set the stub's with the thread's values written over it.
    virtual void InvokeBlockingForm(const ManagedMethod& method,
                                    std::vector<Quillet::Ref<Any>>& arguments,
                                    Quillet::Ref<Any>& result);
    virtual void InvokeMethod(const ManagedMethod& method,
                              std::vector<Quillet::Ref<Any>>& arguments,
                              Quillet::Ref<Any>& result);
    virtual void InvokeBlockingFormAsync(const ManagedMethod& method,
                                         std::vector<Quillet::Ref<Any>>& arguments,
                                         StubCallback callback,
                                         Quillet::Ref<Quillet::System::ScheduledItem>& item);
    virtual void InvokeMethodAsync(const ManagedMethod& method,
                                   std::vector<Quillet::Ref<Any>>& arguments,
                                   StubCallback callback,
                                   Quillet::Ref<Quillet::System::ScheduledItem>& item);
    // InvokeMethod with a local result that is dropped.
    static void InvokeMethodNoResult(StubImpl& stub, const ManagedMethod& method,
                                     std::vector<Quillet::Ref<Any>>& arguments);

    StubAdapter* GetStubAdapter() const { return _adapter.GetPtr(); }
    RequestContext* GetRequestContext() const { return _context.GetPtr(); }
    void SetRequestContext(RequestContext* context) { _context = context; }

private:
    Quillet::Ref<RequestContext> EffectiveContext() const;

    Quillet::Ref<MoRef> _reference;
    Quillet::Ref<StubAdapter> _adapter;
    Quillet::Ref<RequestContext> _context;
};

}  // namespace Ostik
