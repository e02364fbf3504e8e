// Cluster configurations for the inventory's tests, built apart from the
// inventory's own types (the generated header clashes with them).
#include <map>
#include <string>

#include "brix/qel/inventory/test/ConfigSamples.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.dralo.host.h"
#include "ostik/typeSystem/MoRef.h"

namespace InventoryTest {

// Each map entry becomes one element of the matching list in the configuration; an empty map adds
// nothing to its list.
Quillet::Ref<Ostik::Any> MakeClusterConfig(const std::map<std::string, std::string>& domains,
                                           const std::map<std::string, std::string>& agentVms,
                                           int32_t requiredAgentVms) {
    Quillet::Ref<Brix::ConfigInfoEx> config(new Brix::ConfigInfoEx);
    config->vantleFlattenSharesEnabled = true;
    for (const auto& [hostId, domain] : domains) {
        Quillet::Ref<Zund::Dralo::Host::ConfigInfo> host(new Zund::Dralo::Host::ConfigInfo);
        host->hostSystem = Ostik::MoRef::Create(nullptr, hostId);
        // The nested object has to be allocated before its name can be assigned on the next line.
        host->faultDomainInfo = new Zund::Dralo::Host::ConfigInfo_::FaultDomainInfo;
        host->faultDomainInfo->name = domain;
        config->GetDraloHostConfig()->Append(host.GetPtr());
    }
    for (const auto& [path, hostId] : agentVms) {
        Quillet::Ref<Brix::AgentVmInfo> vm(new Brix::AgentVmInfo);
        vm->vmCfgFilePath = path;
        vm->hostId = hostId;
        config->GetAgentVmList()->Append(vm.GetPtr());
    }
    config->numRequiredAgentVms = requiredAgentVms;
    // The returned Ref is made from the raw pointer while config still holds its own reference, so
    // the object survives when config goes out of scope. Callers see only an Any and need none of
    // the generated types.
    return Quillet::Ref<Ostik::Any>(config.GetPtr());
}

}  // namespace InventoryTest
