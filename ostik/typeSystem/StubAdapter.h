#pragma once
// The client side of remote calls as the type system sees it: an adapter that
// runs a method of a managed object on its server. The SOAP client implements
// it; generated stubs and version negotiation call through it.

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Exception;
}
namespace Quillet::System {
class BindingInfo;
class ScheduledItem;
}  // namespace Quillet::System

namespace Ostik {

class Any;
class ManagedMethod;
class MoRef;
class RequestContext;
class Version;

// Runs exactly once per asynchronous call: (the call's handle, the error or
// null, the result or null).
using StubCallback =
    std::function<void(Quillet::System::ScheduledItem*, Quillet::Exception*, Any*)>;

class StubAdapter : public virtual Quillet::Object {
public:
    // Runs method (a method, or a property's getter, of reference's managed
    // type) on the server in the given version (null: the version the
    // adapter speaks, which generated stubs use): one argument per parameter,
    // null for an absent optional one; result is set to the returned value or
    // left null. A fault arrives as its exception (MethodFault::Exception and
    // derived), transport failures as the core runtime's exceptions
    // (Http::HttpException with the status, Ssl::SSLVerifyException,
    // NotSupportedVersionException).
    virtual void InvokeMethod(MoRef* reference, const Version* version,
                              const ManagedMethod& method,
                              std::vector<Quillet::Ref<Any>>& arguments,
                              Quillet::Ref<Any>& result) = 0;

    // The calls of stubs, in the adapter's version with a request context
    // (may be null). The blocking form sends a task method ("..._Task") by
    // its name without the suffix, so the server answers with the task's
    // result; the plain form sends the declared name. Adapters that carry no
    // context run the versioned InvokeMethod.
    virtual void InvokeBlockingForm(MoRef* reference, const ManagedMethod& method,
                                    std::vector<Quillet::Ref<Any>>& arguments,
                                    RequestContext* context, Quillet::Ref<Any>& result);
    virtual void InvokeMethod(MoRef* reference, const ManagedMethod& method,
                              std::vector<Quillet::Ref<Any>>& arguments,
                              RequestContext* context, Quillet::Ref<Any>& result);
    // item receives the running call's handle; callback runs once, later, on
    // another thread. NotSupportedException from adapters without them.
    virtual void InvokeBlockingFormAsync(MoRef* reference, const ManagedMethod& method,
                                         std::vector<Quillet::Ref<Any>>& arguments,
                                         RequestContext* context, StubCallback callback,
                                         Quillet::Ref<Quillet::System::ScheduledItem>& item);
    virtual void InvokeMethodAsync(MoRef* reference, const ManagedMethod& method,
                                   std::vector<Quillet::Ref<Any>>& arguments,
                                   RequestContext* context, StubCallback callback,
                                   Quillet::Ref<Quillet::System::ScheduledItem>& item);
    // Ends every outstanding call with reason (null: CanceledException) and
    // refuses calls from then on; NotSupportedException unless overridden.
    virtual void Reset(Quillet::Exception* reason);
    virtual void Reset() { Reset(nullptr); }
    // The two ends of the last connection, of the kind given; nothing here.
    virtual void GetBindingInfo(const std::type_info& kind,
                                Quillet::Ref<Quillet::System::BindingInfo>& first,
                                Quillet::Ref<Quillet::System::BindingInfo>& second) {}

    // The endpoint's text and the service path, for log lines.
    virtual std::string GetEndpointText() const = 0;
    virtual std::string GetPath() const = 0;
    // The GUID of the server, as the adapter reports it.
    virtual std::string GetServerGuid() const = 0;

protected:
    ~StubAdapter() = default;
};

// An adapter whose server GUID is fixed at construction: empty, or with
// "ostik/MoRef/useFakeServerGuid" set, "_" and 14 hexadecimal digits made
// from the adapter's address, so that references of two adapters differ.
class StubAdapterWithServerGuid : public virtual StubAdapter {
public:
    StubAdapterWithServerGuid();
    std::string GetServerGuid() const override { return _serverGuid; }

protected:
    ~StubAdapterWithServerGuid() = default;

private:
    std::string _serverGuid;
};

}  // namespace Ostik
