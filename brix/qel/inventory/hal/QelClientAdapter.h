#pragma once
// The adapter the host abstraction puts around its connection to lumd: calls
// go through unchanged; a fault from lumd is logged and passed on, any other
// failure (transport, TLS, a reset connection) is logged and reaches the
// caller as HostCommunication, so callers deal with faults only. With a
// watch, every call but the blocking forms (which last as long as a task)
// and the property collector's waits (which last until something changes)
// is noted there until its answer comes.

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "brix/qel/inventory/hal/LumdCallWatch.h"
#include "ostik/soap/client/SoapStubAdapter.h"
#include "quillet/system/Object.h"

class QelClientAdapter final : public Ostik::SoapStubAdapter, public Quillet::ObjectImpl {
  public:
    explicit QelClientAdapter(Ostik::SoapStubAdapter* wrapped,
                              std::shared_ptr<LumdCallWatch> watch = nullptr);

    Ostik::SoapStubAdapter* GetWrapped() const { return _wrapped.GetPtr(); }

    void InvokeMethod(Ostik::MoRef* reference, const Ostik::Version* version,
                      const Ostik::ManagedMethod& method,
                      std::vector<Quillet::Ref<Ostik::Any>>& arguments,
                      Quillet::Ref<Ostik::Any>& result) override;
    void InvokeBlockingForm(Ostik::MoRef* reference, const Ostik::ManagedMethod& method,
                            std::vector<Quillet::Ref<Ostik::Any>>& arguments,
                            Ostik::RequestContext* context,
                            Quillet::Ref<Ostik::Any>& result) override;
    void InvokeMethod(Ostik::MoRef* reference, const Ostik::ManagedMethod& method,
                      std::vector<Quillet::Ref<Ostik::Any>>& arguments,
                      Ostik::RequestContext* context, Quillet::Ref<Ostik::Any>& result) override;
    void InvokeBlockingFormAsync(Ostik::MoRef* reference, const Ostik::ManagedMethod& method,
                                 std::vector<Quillet::Ref<Ostik::Any>>& arguments,
                                 Ostik::RequestContext* context, Ostik::StubCallback callback,
                                 Quillet::Ref<Quillet::System::ScheduledItem>& item) override;
    void InvokeMethodAsync(Ostik::MoRef* reference, const Ostik::ManagedMethod& method,
                           std::vector<Quillet::Ref<Ostik::Any>>& arguments,
                           Ostik::RequestContext* context, Ostik::StubCallback callback,
                           Quillet::Ref<Quillet::System::ScheduledItem>& item) override;

    void Reset(Quillet::Exception* reason) override { _wrapped->Reset(reason); }
    void Reset() override { _wrapped->Reset(); }
    void GetBindingInfo(const std::type_info& kind,
                        Quillet::Ref<Quillet::System::BindingInfo>& first,
                        Quillet::Ref<Quillet::System::BindingInfo>& second) override {
        _wrapped->GetBindingInfo(kind, first, second);
    }
    std::string GetEndpointText() const override { return _wrapped->GetEndpointText(); }
    std::string GetPath() const override { return _wrapped->GetPath(); }
    // References made through either adapter compare equal.
    std::string GetServerGuid() const override { return _wrapped->GetServerGuid(); }
    void GetUserAgent(Quillet::Ref<Ostik::ServiceUserAgent>& out) override {
        _wrapped->GetUserAgent(out);
    }
    const Ostik::Version* GetVersion() const override { return _wrapped->GetVersion(); }

  private:
    template <class Call>
    void Guarded(Ostik::MoRef* reference, const Ostik::ManagedMethod& method, Call&& call);
    Ostik::StubCallback GuardedCallback(Ostik::MoRef* reference,
                                        const Ostik::ManagedMethod& method,
                                        Ostik::StubCallback callback);

    // Null when the method's calls are not watched.
    LumdCallWatch* WatchFor(const Ostik::ManagedMethod& method) const;

    Quillet::Ref<Ostik::SoapStubAdapter> _wrapped;
    const std::shared_ptr<LumdCallWatch> _watch;
};
