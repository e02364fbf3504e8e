/*
 * Copies the flatten-shares switch, the agent VMs, their required count and the hosts of each
 * fault domain from a cluster configuration into standard containers.
 */
#include "brix/qel/inventory/ClusterConfigRead.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.dralo.host.h"

namespace Brix::Inventory {

ClusterConfigValues ReadClusterConfig(const Ostik::Any* object) {
    ClusterConfigValues out;
    const auto* found = dynamic_cast<const Brix::ConfigInfoEx*>(object);
    if (!found) return out;
    const Brix::ConfigInfoEx& config = *found;
    out.flattenSharesEnabled = config.vantleFlattenSharesEnabled;
    if (config.agentVmList) {
        const auto& list = *config.agentVmList;
        for (uint32_t i = 0; i < list.GetLength(); ++i)
            if (const auto* vm = list.Get(i)) out.agentVms.emplace_back(vm->vmCfgFilePath, vm->hostId);
    }
    out.requiredAgentVmCount = config.numRequiredAgentVms;
    if (config.draloHostConfig) {
        const auto& hosts = *config.draloHostConfig;
        for (uint32_t i = 0; i < hosts.GetLength(); ++i) {
            const auto* host = hosts.Get(i);
            // Hosts naming the same domain gather in one set. A host without a domain or a host
            // reference is left out, so a domain appears only once it has a host.
            if (host && host->faultDomainInfo && host->hostSystem)
                out.faultDomainHosts[host->faultDomainInfo->name].insert(host->hostSystem->GetId());
        }
    }
    return out;
}

}  // namespace Brix::Inventory
