#pragma once
// Cluster configurations for the local policy tests, built apart from the
// agent's headers (the generated configuration type clashes with them).

#include <string>

#include "brix/qel/cluster/HovaOptions.h"

namespace Brix::Policies {
class ClusterConfigCache;
}

namespace LocalPolicyTest {

// Failover and host monitoring on; every VM takes the cluster defaults.
struct TestConfig {
    std::string vmMonitoring = "vmAndAppMonitoring";
    std::string vmcp = "enabled";
    int32_t failureInterval = 30, minUpTime = 120, maxFailures = 2, maxFailureWindow = -1;
    std::string apd = "restartConservative", pdl = "restartAggressive", reaction = "none";
    int32_t terminateDelay = 60;
    // One VM with monitoring settings of its own ("vmMonitoringDisabled", ...).
    std::string ownVm, ownVmMonitoring;
};

void ApplyTestConfig(Brix::Policies::ClusterConfigCache& cache, const TestConfig& config,
                     const Brix::HovaOptions& options);

}  // namespace LocalPolicyTest
