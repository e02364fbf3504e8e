#include "ostik/typeSystem/StubAdapter.h"

#include <cinttypes>
#include <cstdio>

#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"

namespace Ostik {

void StubAdapter::InvokeBlockingForm(MoRef* reference, const ManagedMethod& method,
                                     std::vector<Quillet::Ref<Any>>& arguments,
                                     RequestContext*, Quillet::Ref<Any>& result) {
    InvokeMethod(reference, nullptr, method, arguments, result);
}

void StubAdapter::InvokeMethod(MoRef* reference, const ManagedMethod& method,
                               std::vector<Quillet::Ref<Any>>& arguments, RequestContext*,
                               Quillet::Ref<Any>& result) {
    InvokeMethod(reference, nullptr, method, arguments, result);
}

void StubAdapter::InvokeBlockingFormAsync(MoRef*, const ManagedMethod&,
                                          std::vector<Quillet::Ref<Any>>&, RequestContext*,
                                          StubCallback,
                                          Quillet::Ref<Quillet::System::ScheduledItem>&) {
    throw Quillet::NotSupportedException();
}

void StubAdapter::InvokeMethodAsync(MoRef*, const ManagedMethod&,
                                    std::vector<Quillet::Ref<Any>>&, RequestContext*,
                                    StubCallback,
                                    Quillet::Ref<Quillet::System::ScheduledItem>&) {
    throw Quillet::NotSupportedException();
}

void StubAdapter::Reset(Quillet::Exception*) { throw Quillet::NotSupportedException(); }

StubAdapterWithServerGuid::StubAdapterWithServerGuid() {
    if (!MoRefStripedHashMap::Get().UsesFakeServerGuid()) return;
    // The address with bits 48..55 folded with 56..63; its low 56 bits.
    uint64_t number = reinterpret_cast<uintptr_t>(this);
    const uint64_t high = (number >> 56) & 0xff;
    number ^= high << 48;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016" PRIx64, number);
    _serverGuid = std::string("_") + (digits + 2);
}

}  // namespace Ostik
