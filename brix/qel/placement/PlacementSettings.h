#pragma once
// What steers placement: the agent's own timers from its configuration
// file, and the HA switches, restart priorities, readiness conditions,
// start dependencies and failover hosts of the cluster configuration that
// the management server pushes. The placement manager guards it with its
// configuration lock.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "brix/qel/cluster/HovaOptions.h"
#include "quillet/system/Ref.h"

namespace Brix {
class ConfigInfoEx;
}
namespace Ostik {
class Any;
}
namespace Quillet {
class Writer;
}
namespace Zund::Cluster {
class HovaVmSettings;
class VmReadiness;
}  // namespace Zund::Cluster

namespace Brix::Placement {

class PlacementPolicySettings {
  public:
    PlacementPolicySettings();
    ~PlacementPolicySettings();

    // "qel.placementReevaluationPeriod", "qel.executionTimeout",
    // "qel.executionRetry*" and "qel.executionRecordRemovalDelay".
    void ReadTimers();
    // Replaces everything that comes from the cluster configuration, a
    // Brix::ConfigInfoEx; false, nothing changed, for anything else.
    bool ApplyClusterConfig(const Ostik::Any* config, const HovaOptions& options);

    // 0 disabled, 1 lowest ... 5 highest.
    int32_t GetRestartPriority(const std::string& vmId) const;
    // 0 none, 1 powered on, 2 guest heartbeat green, 3 application heartbeat green.
    uint32_t GetReadyCondition(const std::string& vmId) const;
    uint32_t GetReadinessTimeout(const std::string& vmId) const;  // seconds
    uint32_t GetPostReadyDelay(const std::string& vmId) const;    // seconds
    // Left as it is when the VM depends on nothing.
    void GetVmDependencies(const std::string& vmId, std::set<std::string>& out) const;
    bool IsOrchestrationEnabled() const { return _orchestrationEnabled; }
    void Dump(Quillet::Writer& out) const;

    uint32_t reevaluationIntervalSeconds = 60;
    uint32_t executionTimeoutSeconds = 480;
    uint32_t initialExpBackOffSeconds = 60;
    uint32_t retryDelaySeconds = 120;
    uint32_t retryDelayMaxSeconds = 1800;
    uint32_t delayRecordRemovalSeconds = 65;
    bool isFailoverEnabled = true;
    bool isHostMonitoringEnabled = true;
    HovaOptions hovaOptions;
    std::unordered_set<std::string> failoverHosts;
    // The cluster's agent VMs and whether it runs distributed storage.
    std::unordered_set<std::string> agentVms;
    bool draloEnabled = false;

  private:
    using VmSettingsMap =
        std::unordered_map<std::string, Quillet::Ref<Zund::Cluster::HovaVmSettings>>;
    using ReadinessMap =
        std::unordered_map<std::string, Quillet::Ref<Zund::Cluster::VmReadiness>>;

    void ApplyConfig(const Brix::ConfigInfoEx& config, const HovaOptions& options);
    void ApplyFailoverHosts(const Brix::ConfigInfoEx& config);
    void ApplyOrchestration(const Brix::ConfigInfoEx& config);
    void ApplyDependencies(const Brix::ConfigInfoEx& config);

    Quillet::Ref<Zund::Cluster::HovaVmSettings> _clusterVmDefaults;
    VmSettingsMap _hovaVmSettings;
    Quillet::Ref<Zund::Cluster::VmReadiness> _defaultVmReadiness;
    ReadinessMap _vmReadiness;
    std::unordered_map<std::string, std::set<std::string>> _vmDependencies;
    bool _orchestrationEnabled = false;
};

}  // namespace Brix::Placement
