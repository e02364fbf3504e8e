#include "brix/qel/inventory/hal/AgentProxyEndpoints.h"

#include "kvx/common/KvxConfig.h"

namespace Brix {

namespace {

Quillet::Ref<Zund::ProxyService_::EndpointSpec> Local(const std::string& serverNamespace,
                                                       const std::string& accessMode,
                                                       int64_t port) {
    Quillet::Ref<Zund::ProxyService_::LocalServiceSpec> spec(
        new Zund::ProxyService_::LocalServiceSpec());
    spec->serverNamespace = serverNamespace;
    spec->accessMode = accessMode;
    spec->port = static_cast<int32_t>(port);
    return Quillet::Ref<Zund::ProxyService_::EndpointSpec>(spec.GetPtr());
}

}  // namespace

Quillet::Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>> GetAgentProxyEndpoints() {
    auto endpoints = Ostik::DataArray<Zund::ProxyService_::EndpointSpec>::CreateEmpty();
    const bool useSsl = KvxConfig::GetBool(true, "qel.useSsl");
    endpoints->Append(Local("/qel", useSsl ? "httpsOnly" : "httpAndHttps",
                            KvxConfig::GetLong(9089, "qel.soapAdapterPort"))
                          .GetPtr());
    endpoints->Append(
        Local("/mobqel", "httpsWithRedirect", KvxConfig::GetLong(9090, "qel.mobPort"))
            .GetPtr());
    return endpoints;
}

}  // namespace Brix
