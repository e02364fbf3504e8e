#include "brix/qel/inventory/hal/QelClientAdapter.h"

#include <utility>

#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {

Quillet::Service::Logger* Root() { return Quillet::Service::GetDefaultLogger(); }

std::string Target(Ostik::MoRef* reference) {
    return reference ? reference->ToString() : std::string("<none>");
}

void LogFault(const Ostik::ManagedMethod& method, Ostik::MoRef* reference,
              const Quillet::Exception& fault) {
    QUILLET_LOG(Root(), Level::Error, "Got error invoking %1 on %2: %3", method.GetName(),
                Target(reference), fault);
}

void LogConverted(const Ostik::ManagedMethod& method, Ostik::MoRef* reference,
                  const Quillet::Exception& error) {
    QUILLET_LOG(Root(), Level::Error,
                "Got error invoking %1 on %2: %3. Converting to HostCommunication fault",
                method.GetName(), Target(reference), error);
}

}  // namespace

QelClientAdapter::QelClientAdapter(Ostik::SoapStubAdapter* wrapped,
                                   std::shared_ptr<LumdCallWatch> watch)
    : _wrapped(wrapped), _watch(std::move(watch)) {}

LumdCallWatch* QelClientAdapter::WatchFor(const Ostik::ManagedMethod& method) const {
    if (!_watch) return nullptr;
    const std::string& name = method.GetWireName();
    if (name == "WaitForUpdatesEx" || name == "WaitForUpdates") return nullptr;
    return _watch.get();
}

namespace {

// Notes one synchronous call in the watch for as long as it lasts.
class WatchedCall {
  public:
    explicit WatchedCall(LumdCallWatch* watch)
        : _watch(watch), _token(watch ? watch->Begin() : 0) {}
    ~WatchedCall() {
        if (_watch) _watch->End(_token);
    }
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

  private:
    LumdCallWatch* _watch;
    uint64_t _token;
};

}  // namespace

template <class Call>
void QelClientAdapter::Guarded(Ostik::MoRef* reference, const Ostik::ManagedMethod& method,
                               Call&& call) {
    try {
        call();
    } catch (const Ostik::MethodFault::Exception& e) {
        LogFault(method, reference, e);
        throw;
    } catch (const Quillet::Exception& e) {
        LogConverted(method, reference, e);
        throw Ostik::Fault::HostCommunication::Exception();
    }
}

Ostik::StubCallback QelClientAdapter::GuardedCallback(Ostik::MoRef* reference,
                                                      const Ostik::ManagedMethod& method,
                                                      Ostik::StubCallback callback) {
    Ref<Ostik::MoRef> target(reference);
    return [target, &method, callback = std::move(callback)](
               Quillet::System::ScheduledItem* item, Quillet::Exception* error,
               Ostik::Any* result) {
        if (!error) return callback(item, error, result);
        if (dynamic_cast<Ostik::MethodFault::Exception*>(error)) {
            LogFault(method, target.GetPtr(), *error);
            return callback(item, error, result);
        }
        LogConverted(method, target.GetPtr(), *error);
        Ostik::Fault::HostCommunication::Exception converted;
        callback(item, &converted, result);
    };
}

void QelClientAdapter::InvokeMethod(Ostik::MoRef* reference, const Ostik::Version* version,
                                    const Ostik::ManagedMethod& method,
                                    std::vector<Ref<Ostik::Any>>& arguments,
                                    Ref<Ostik::Any>& result) {
    WatchedCall watched(WatchFor(method));
    Guarded(reference, method,
            [&] { _wrapped->InvokeMethod(reference, version, method, arguments, result); });
}

void QelClientAdapter::InvokeBlockingForm(Ostik::MoRef* reference,
                                          const Ostik::ManagedMethod& method,
                                          std::vector<Ref<Ostik::Any>>& arguments,
                                          Ostik::RequestContext* context,
                                          Ref<Ostik::Any>& result) {
    Guarded(reference, method, [&] {
        _wrapped->InvokeBlockingForm(reference, method, arguments, context, result);
    });
}

void QelClientAdapter::InvokeMethod(Ostik::MoRef* reference, const Ostik::ManagedMethod& method,
                                    std::vector<Ref<Ostik::Any>>& arguments,
                                    Ostik::RequestContext* context, Ref<Ostik::Any>& result) {
    WatchedCall watched(WatchFor(method));
    Guarded(reference, method,
            [&] { _wrapped->InvokeMethod(reference, method, arguments, context, result); });
}

void QelClientAdapter::InvokeBlockingFormAsync(Ostik::MoRef* reference,
                                               const Ostik::ManagedMethod& method,
                                               std::vector<Ref<Ostik::Any>>& arguments,
                                               Ostik::RequestContext* context,
                                               Ostik::StubCallback callback,
                                               Ref<Quillet::System::ScheduledItem>& item) {
    Ostik::StubCallback guarded = GuardedCallback(reference, method, std::move(callback));
    Guarded(reference, method, [&] {
        _wrapped->InvokeBlockingFormAsync(reference, method, arguments, context, guarded, item);
    });
}

void QelClientAdapter::InvokeMethodAsync(Ostik::MoRef* reference,
                                         const Ostik::ManagedMethod& method,
                                         std::vector<Ref<Ostik::Any>>& arguments,
                                         Ostik::RequestContext* context,
                                         Ostik::StubCallback callback,
                                         Ref<Quillet::System::ScheduledItem>& item) {
    Ostik::StubCallback guarded = GuardedCallback(reference, method, std::move(callback));
    LumdCallWatch* watch = WatchFor(method);
    if (!watch) {
        Guarded(reference, method, [&] {
            _wrapped->InvokeMethodAsync(reference, method, arguments, context, guarded, item);
        });
        return;
    }
    // The watch's owner holds it past every answer of its adapter's calls.
    const uint64_t token = watch->Begin();
    Ostik::StubCallback ended = [watch = _watch, token, guarded = std::move(guarded)](
                                    Quillet::System::ScheduledItem* scheduled,
                                    Quillet::Exception* error, Ostik::Any* result) {
        watch->End(token);
        guarded(scheduled, error, result);
    };
    try {
        Guarded(reference, method, [&] {
            _wrapped->InvokeMethodAsync(reference, method, arguments, context, ended, item);
        });
    } catch (...) {
        watch->End(token);
        throw;
    }
}
