#pragma once
// The client side of remote calls as the type system sees it: an adapter that
// runs a method of a managed object on its server. The SOAP client implements
// it; generated stubs and version negotiation call through it.

#include <string>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {

class Any;
class ManagedMethod;
class MoRef;
class Version;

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
    // The endpoint's text and the service path, for log lines.
    virtual std::string GetEndpointText() const = 0;
    virtual std::string GetPath() const = 0;
    // The GUID of the server, as the adapter reports it.
    virtual std::string GetServerGuid() const = 0;

protected:
    ~StubAdapter() = default;
};

}  // namespace Ostik
