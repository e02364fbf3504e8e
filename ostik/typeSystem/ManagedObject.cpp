#include "ostik/typeSystem/ManagedObject.h"

#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {

StubImpl::StubImpl(MoRef* reference, StubAdapter* adapter, RequestContext* context)
    : _reference(reference), _adapter(adapter), _context(context) {}

StubImpl::~StubImpl() = default;

MoRef* StubImpl::GetMoRef() const { return _reference.GetPtr(); }

void StubImpl::InvokeMethod(const ManagedMethod& method,
                            std::vector<Quillet::Ref<Any>>& arguments,
                            Quillet::Ref<Any>& result) {
    Quillet::Ref<Any> reply;
    _adapter->InvokeMethod(_reference.GetPtr(), nullptr, method, arguments, reply);
    result = std::move(reply);
}

void StubImpl::InvokeMethodNoResult(StubImpl& stub, const ManagedMethod& method,
                                    std::vector<Quillet::Ref<Any>>& arguments) {
    Quillet::Ref<Any> dropped;
    stub.InvokeMethod(method, arguments, dropped);
}

}  // namespace Ostik
