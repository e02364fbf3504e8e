// Cluster configurations for the isolation tests, in a unit of their own:
// the generated cluster-object header clashes with the agent's own types.

#include "brix/qel/policies/test/IsolationConfig.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"

namespace IsolationTest {

// Builds a configuration with HA switched on and hands it to the cache in one call. Null defaults
// are passed through and stand for a cluster without default VM settings.
void ApplyConfig(Brix::Policies::ClusterConfigCache& cache,
                 Quillet::Ref<Zund::Cluster::HovaVmSettings> defaults,
                 const std::map<std::string, Quillet::Ref<Zund::Cluster::HovaVmSettings>>& perVm,
                 bool hostMonitoring, int32_t shutdownTimeoutSec) {
    Quillet::Ref<Brix::ConfigInfoEx> config = new Brix::ConfigInfoEx;
    config->hovaConfig = new Zund::Cluster::HovaConfigInfo;
    config->hovaConfig->enabled = 1;
    config->hovaConfig->hostMonitoring = std::string(hostMonitoring ? "enabled" : "disabled");
    config->hovaConfig->defaultVmSettings = defaults;
    // The key is the path of the VM's configuration file, which ties the settings to a VM; a VM
    // without an entry is left to the defaults.
    for (const auto& [path, settings] : perVm) {
        Quillet::Ref<Brix::HovaVmConfigInfo> entry = new Brix::HovaVmConfigInfo;
        entry->cfgFilePath = path;
        entry->hovaSettings = settings;
        config->GetHovaVmConfig()->Append(entry.GetPtr());
    }
    // The shutdown time-out, in seconds, travels in the options and not in the configuration
    // object.
    Brix::HovaOptions options;
    options.isolationShutdownTimeout = shutdownTimeoutSec;
    cache.ApplyConfiguration(*config, options);
}

}  // namespace IsolationTest
