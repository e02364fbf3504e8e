#include "bindings/zund/zund.host.h"
#include "brix/qel/inventory/hal/HalObjects.h"

using Quillet::Ref;

HalHost::HalHost() : _networkSystem(new HalNetworkSystem()) {}

Ref<Zund::Host::IpRouteConfig> HalNetworkSystem::GetIpRouteConfig(HalConnection& connection) {
    Ref<Zund::Host::IpRouteConfig> config;
    Ref<Ostik::MoRef> reference = connection.GetEntry(HalCnx::Entry::NetworkSystem);
    if (!reference) return config;
    connection.GetStub<Zund::Host::NetworkSystemStub>(Zund::Host::NetworkSystem::_GetStaticType(),
                                                   reference.GetPtr())
        ->GetIpRouteConfig(config);
    return config;
}
