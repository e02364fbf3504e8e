#include "brix/qel/policies/test/LocalPolicyConfig.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"

namespace LocalPolicyTest {

void ApplyTestConfig(Brix::Policies::ClusterConfigCache& cache, const TestConfig& settings,
                     const Brix::HovaOptions& options) {
    Quillet::Ref<Brix::ConfigInfoEx> config = new Brix::ConfigInfoEx;
    config->hovaConfig = new Zund::Cluster::HovaConfigInfo;
    config->hovaConfig->enabled = 1;
    config->hovaConfig->hostMonitoring = std::string("enabled");
    config->hovaConfig->vmMonitoring = settings.vmMonitoring;
    config->hovaConfig->vmComponentProtecting = settings.vmcp;
    Quillet::Ref<Zund::Cluster::HovaVmSettings> defaults = new Zund::Cluster::HovaVmSettings;
    defaults->doZavurMonitoringSettings = new Zund::Cluster::DoZavurMonitoringSettings;
    defaults->doZavurMonitoringSettings->failureInterval = settings.failureInterval;
    defaults->doZavurMonitoringSettings->minUpTime = settings.minUpTime;
    defaults->doZavurMonitoringSettings->maxFailures = settings.maxFailures;
    defaults->doZavurMonitoringSettings->maxFailureWindow = settings.maxFailureWindow;
    defaults->vmComponentProtectionSettings = new Zund::Cluster::VmComponentProtectionSettings;
    auto& protection = *defaults->vmComponentProtectionSettings;
    protection.vmStorageProtectionForAPD = settings.apd;
    protection.vmStorageProtectionForPDL = settings.pdl;
    protection.vmTerminateDelayForAPDSec = settings.terminateDelay;
    protection.vmReactionOnAPDCleared = settings.reaction;
    config->hovaConfig->defaultVmSettings = defaults;
    if (!settings.ownVm.empty()) {
        Quillet::Ref<Brix::HovaVmConfigInfo> entry = new Brix::HovaVmConfigInfo;
        entry->cfgFilePath = settings.ownVm;
        entry->hovaSettings = new Zund::Cluster::HovaVmSettings;
        entry->hovaSettings->doZavurMonitoringSettings = new Zund::Cluster::DoZavurMonitoringSettings;
        entry->hovaSettings->doZavurMonitoringSettings->clusterSettings = 0;
        entry->hovaSettings->doZavurMonitoringSettings->vmMonitoring = settings.ownVmMonitoring;
        config->GetHovaVmConfig()->Append(entry.GetPtr());
    }
    cache.ApplyConfiguration(*config, options);
}

}  // namespace LocalPolicyTest
