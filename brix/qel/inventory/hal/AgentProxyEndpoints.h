#pragma once
// The agent's endpoints that the host's reverse proxy forwards to: its SOAP
// service and its object browser, as the settings give them now.

#include "bindings/zund/zund.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Ref.h"

namespace Brix {

// "/qel" on qel.soapAdapterPort ("httpsOnly", or "httpAndHttps" without
// qel.useSsl) and "/mobqel" on qel.mobPort ("httpsWithRedirect").
Quillet::Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>> GetAgentProxyEndpoints();

}  // namespace Brix
