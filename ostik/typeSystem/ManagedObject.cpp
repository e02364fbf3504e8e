/*
 * Gives client stubs their call path and gives each thread a current request context. Each invoke
 * method works out the effective context on the calling thread, then hands the stub's reference,
 * the method and the arguments to the adapter. The thread's context sits in a thread-local slot
 * whose key is shared by the whole process, and it is read anew for each call.
 */
#include "ostik/typeSystem/ManagedObject.h"

#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Thread.h"

namespace Ostik {
namespace {

// Allocated once per process and freed at exit.
class ContextKey {
public:
    ContextKey() : _key(Quillet::System::AllocThreadLocalKey()) {}
    ~ContextKey() { Quillet::System::FreeThreadLocalKey(_key); }
    Quillet::System::ThreadLocalKey Get() const { return _key; }

private:
    Quillet::System::ThreadLocalKey _key;
};

Quillet::System::ThreadLocalKey ThreadContextKey() {
    // The key is allocated on first use, so a setter or getter called during the start-up of other
    // statics still finds a valid one.
    static const ContextKey key;
    return key.Get();
}

}  // namespace

RequestContext* GetThreadRequestContext() {
    // Gives null both for an empty slot and for a stored object that is not a RequestContext.
    return dynamic_cast<RequestContext*>(
        Quillet::System::GetCurrentThread()->GetLocal(ThreadContextKey()));
}

void SetThreadRequestContext(RequestContext* context) {
    Quillet::System::GetCurrentThread()->SetLocal(ThreadContextKey(), context);
}

StubImpl::StubImpl(MoRef* reference, StubAdapter* adapter, RequestContext* context)
    : _reference(reference), _adapter(adapter), _context(context) {}

StubImpl::~StubImpl() = default;

MoRef* StubImpl::GetMoRef() const { return _reference.GetPtr(); }

// With only one context set, that one is returned itself, not a copy; with neither, the result is
// null.
Quillet::Ref<RequestContext> StubImpl::EffectiveContext() const {
    RequestContext* thread = GetThreadRequestContext();
    if (!thread) return _context;
    if (!_context) return Quillet::Ref<RequestContext>(thread);
    Quillet::Ref<RequestContext> merged;
    // The thread's context is the one merged over the stub's, so its values win. A stub with a=1,
    // b=2 and a thread with b=3 give a=1, b=3. The result is a new context, and neither source is
    // written to.
    thread->Merge(_context.GetPtr(), merged);
    return merged;
}

void StubImpl::InvokeBlockingForm(const ManagedMethod& method,
                                  std::vector<Quillet::Ref<Any>>& arguments,
                                  Quillet::Ref<Any>& result) {
    // This reference keeps a merged context alive until the adapter returns, as nothing else here
    // holds it.
    Quillet::Ref<RequestContext> context = EffectiveContext();
    Quillet::Ref<Any> reply;
    _adapter->InvokeBlockingForm(_reference.GetPtr(), method, arguments, context.GetPtr(),
                                 reply);
    // The result is replaced only after the adapter has returned, so a call that throws leaves the
    // caller's old value. A call without a returned value sets it to null.
    result = std::move(reply);
}

void StubImpl::InvokeMethod(const ManagedMethod& method,
                            std::vector<Quillet::Ref<Any>>& arguments,
                            Quillet::Ref<Any>& result) {
    Quillet::Ref<RequestContext> context = EffectiveContext();
    Quillet::Ref<Any> reply;
    _adapter->InvokeMethod(_reference.GetPtr(), method, arguments, context.GetPtr(), reply);
    result = std::move(reply);
}

void StubImpl::InvokeBlockingFormAsync(const ManagedMethod& method,
                                       std::vector<Quillet::Ref<Any>>& arguments,
                                       StubCallback callback,
                                       Quillet::Ref<Quillet::System::ScheduledItem>& item) {
    // The context is fixed now, on the calling thread, so later changes of the thread's current
    // context don't select another one. The adapter gets a plain pointer and this reference ends
    // on return, so an adapter that uses the context later must hold its own.
    Quillet::Ref<RequestContext> context = EffectiveContext();
    _adapter->InvokeBlockingFormAsync(_reference.GetPtr(), method, arguments,
                                      context.GetPtr(), std::move(callback), item);
}

void StubImpl::InvokeMethodAsync(const ManagedMethod& method,
                                 std::vector<Quillet::Ref<Any>>& arguments,
                                 StubCallback callback,
                                 Quillet::Ref<Quillet::System::ScheduledItem>& item) {
    Quillet::Ref<RequestContext> context = EffectiveContext();
    _adapter->InvokeMethodAsync(_reference.GetPtr(), method, arguments, context.GetPtr(),
                                std::move(callback), item);
}

void StubImpl::InvokeMethodNoResult(StubImpl& stub, const ManagedMethod& method,
                                    std::vector<Quillet::Ref<Any>>& arguments) {
    Quillet::Ref<Any> dropped;
    // Goes through the virtual InvokeMethod, so a stub class that overrides it is respected here
    // too.
    stub.InvokeMethod(method, arguments, dropped);
}

}  // namespace Ostik
