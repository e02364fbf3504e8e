#pragma once
// The stub adapter that carries calls to a SOAP server over HTTP: every call
// is written as a SOAP request, posted through the connection's user agent
// and kept in a table of outstanding calls until its answer comes; the
// caller waits for it, or a callback gets it on a pool thread. While calls
// are outstanding a keep-alive request for the service state ("/service")
// watches the server on a connection of its own; when it fails, times out or
// answers badly the adapter closes its connections and ends every
// outstanding call, so no caller waits for a server that has gone.
//
// Settings, in whole seconds: "ostik/soapStubAdapter/blockingTimeoutSeconds"
// (default 1800), "pingIntervalSeconds" (30) and "pingTimeoutSeconds" (120);
// -1 means no limit (and for the interval, no keep-alive), 0 the default.

#include <string>

#include "ostik/soap/client/ServiceUserAgent.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "quillet/system/Logger.h"

namespace Ostik {

class SoapStubAdapter : public StubAdapterWithServerGuid {
  public:
    // Null after a reset.
    virtual void GetUserAgent(Quillet::Ref<ServiceUserAgent>& out) = 0;
    virtual const Version* GetVersion() const = 0;

  protected:
    ~SoapStubAdapter() = default;
};

}  // namespace Ostik

namespace Ostik::Soap {

struct SoapStubAdapterSpec {
    Quillet::Ref<ServiceUserAgent> userAgent;
    Quillet::Ref<Quillet::Service::Logger> logger;  // null: the default logger
    const Version* version = nullptr;
};

// A null version throws InvalidArgumentException.
void CreateSoapStubAdapter(const SoapStubAdapterSpec& spec,
                           Quillet::Ref<SoapStubAdapter>& out);

// The three time-outs in microseconds as the adapter resolves them.
struct SoapStubAdapterTimeouts {
    int64_t blockingTimeout;
    int64_t pingInterval;
    int64_t pingTimeout;
};
SoapStubAdapterTimeouts ReadSoapStubAdapterTimeouts();

}  // namespace Ostik::Soap
