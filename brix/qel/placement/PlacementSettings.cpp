/*
 * Turns the cluster configuration into the values that placement asks for per VM.
 * ApplyClusterConfig checks the type and ApplyConfig stores the parts; the getters then start from
 * the cluster default and let a VM's own setting override it at the time of the call, so a changed
 * default reaches every VM without an override. Cluster-wide HA values survive an update that
 * leaves them out, whereas the per-VM maps are rebuilt each time. The timers come separately,
 * through ReadTimers. No lock is taken here, so callers must keep updates and reads apart.
 */
#include "brix/qel/placement/PlacementSettings.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.dralo.cluster.h"
#include "brix/qel/placement/PlacementLoggers.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Format.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Placement {

namespace {

Quillet::Service::Logger* Log() { return GetPlacementLogger(); }

// Compared with an agent VM's hostId in ApplyConfig; entries that carry it stay out of agentVms.
constexpr const char* kMosselHostId = "mossel.impossible.host.id.for.qel";

// Larger numbers mean higher priority. The match is exact and case-sensitive, and unknown or empty
// text gives 0, the same as "disabled".
int32_t PriorityValue(const std::string& text) {
    static const std::unordered_map<std::string, int32_t> values = {
        {"disabled", 0}, {"lowest", 1}, {"low", 2}, {"medium", 3}, {"high", 4}, {"highest", 5}};
    auto found = values.find(text);
    return found == values.end() ? 0 : found->second;
}

// Text such as "none", an empty string or an unknown word gives 0, which AsksForOrchestration
// reads as no condition.
uint32_t ConditionValue(const std::string& text) {
    if (text == "poweredOn") return 1;
    if (text == "guestHbStatusGreen") return 2;
    if (text == "appHbStatusGreen") return 3;
    return 0;
}

// Either part is enough: condition "none" with a delay of 30 gives true. Unset fields count as not
// asking, and so does a delay of -1, which GetPostReadyDelay treats as "use the cluster's".
bool AsksForOrchestration(const Zund::Cluster::VmReadiness& readiness) {
    return ConditionValue(readiness.readyCondition.GetValueOr("")) != 0 ||
           readiness.postReadyDelay.GetValueOr(0) > 0;
}

// Seconds from the configuration file; a negative value keeps the default.
uint32_t Seconds(uint32_t fallback, const char* key) {
    // Read as 64 bits so that the range can be checked before narrowing: 4294967296 would
    // otherwise become 0. A configured 0 is within range and is kept.
    const int64_t value = KvxConfig::GetLong(fallback, key);
    return value < 0 || value > UINT32_MAX ? fallback : static_cast<uint32_t>(value);
}

void WriteText(Quillet::Writer& out, const std::string& text) {
    out.Write(text.data(), static_cast<int32_t>(text.size()));
}

// Prints "unset" for a missing field, which tells a VM that inherits the value from one that sets
// it explicitly.
std::string Describe(const Zund::Cluster::HovaVmSettings* settings) {
    if (!settings) return "null";
    return Quillet::FormatString("restartPriority=%1 restartPriorityTimeout=%2",
                                 settings->restartPriority.GetValueOr("unset"),
                                 settings->restartPriorityTimeout.IsSet()
                                     ? std::to_string(*settings->restartPriorityTimeout)
                                     : std::string("unset"));
}

}  // namespace

// The getters dereference both objects without a check, so they must exist before the first
// configuration arrives. Until then a VM has priority 3 ("medium"), a 600 second timeout, no ready
// condition and no delay.
PlacementPolicySettings::PlacementPolicySettings()
    : _clusterVmDefaults(new Zund::Cluster::HovaVmSettings),
      _defaultVmReadiness(new Zund::Cluster::VmReadiness) {
    _clusterVmDefaults->restartPriority = std::string("medium");
    _clusterVmDefaults->restartPriorityTimeout = 600;
    _clusterVmDefaults->isolationResponse = std::string("none");
    _defaultVmReadiness->readyCondition = std::string("none");
    _defaultVmReadiness->postReadyDelay = 0;
}

PlacementPolicySettings::~PlacementPolicySettings() = default;

// Each key falls back on its own, so one bad value does not affect the other timers.
void PlacementPolicySettings::ReadTimers() {
    reevaluationIntervalSeconds = Seconds(60, "qel.placementReevaluationPeriod");
    executionTimeoutSeconds = Seconds(480, "qel.executionTimeout");
    initialExpBackOffSeconds = Seconds(60, "qel.executionRetryInitialExpBackoff");
    retryDelaySeconds = Seconds(120, "qel.executionRetryDelay");
    retryDelayMaxSeconds = Seconds(1800, "qel.executionRetryDelayMax");
    delayRecordRemovalSeconds = Seconds(65, "qel.executionRecordRemovalDelay");
}

// A null config or one of another type returns false and leaves all settings as they were.
bool PlacementPolicySettings::ApplyClusterConfig(const Ostik::Any* config,
                                                 const HovaOptions& options) {
    auto* info = dynamic_cast<const Brix::ConfigInfoEx*>(config);
    if (!info) return false;
    ApplyConfig(*info, options);
    return true;
}

// The HA part is applied only if present, but everything after it treats the configuration as
// complete: a list that is missing empties what was stored from it before.
void PlacementPolicySettings::ApplyConfig(const Brix::ConfigInfoEx& config,
                                          const HovaOptions& options) {
    if (const Zund::Cluster::HovaConfigInfo* ha = config.hovaConfig.GetPtr()) {
        // A negative value means not set and keeps the earlier state; 0 turns failover off.
        if (ha->enabled >= 0) {
            isFailoverEnabled = ha->enabled > 0;
            QUILLET_LOG(Log(), Level::Info, "Failover is %1",
                        isFailoverEnabled ? "enabled" : "disabled");
        }
        if (ha->hostMonitoring.IsSet()) {
            isHostMonitoringEnabled = *ha->hostMonitoring == "enabled";
            QUILLET_LOG(Log(), Level::Info, "Host monitoring is %1",
                        isHostMonitoringEnabled ? "enabled" : "disabled");
        }
        QUILLET_LOG(Log(), Level::Info, "Update _hovaOptions");
        hovaOptions = options;
        if (ha->defaultVmSettings) {
            QUILLET_LOG(Log(), Level::Info, "Update clusterVmDefaults");
            // Replaces the defaults as a whole, without merging. A field unset in the new object
            // falls to the getter's own fallback: 600 seconds for the timeout, and 0 for the
            // priority.
            _clusterVmDefaults = ha->defaultVmSettings;
        }
        ApplyFailoverHosts(config);
    }
    // Cleared first so that a VM no longer listed loses its override and returns to the cluster
    // default.
    _hovaVmSettings.clear();
    if (config.hovaVmConfig) {
        for (size_t i = 0; i < config.hovaVmConfig->GetLength(); ++i) {
            auto* entry =
                dynamic_cast<const Brix::HovaVmConfigInfo*>(config.hovaVmConfig->Get(i));
            // Skipping entries without settings keeps null out of the map, which the getters rely
            // on. If a path occurs twice, the later entry wins.
            if (!entry || !entry->hovaSettings) continue;
            _hovaVmSettings[entry->cfgFilePath] = entry->hovaSettings;
            QUILLET_LOG(Log(), Level::Info, "Update hovaVmConfig for %1", entry->cfgFilePath);
        }
    }
    ApplyOrchestration(config);
    ApplyDependencies(config);
    // Here a negative value counts as off, unlike the failover flag above, which keeps its earlier
    // state.
    draloEnabled = config.draloConfigInfo && config.draloConfigInfo->enabled > 0;
    agentVms.clear();
    if (config.agentVmList) {
        for (size_t i = 0; i < config.agentVmList->GetLength(); ++i) {
            const Brix::AgentVmInfo* agent = config.agentVmList->Get(i);
            // The host-side agent feature's VMs are placed as Mossel VMs.
            if (agent && agent->hostId != kMosselHostId) agentVms.insert(agent->vmCfgFilePath);
        }
    }
}

// Needs a non-null hovaConfig, which ApplyConfig has checked before the call.
void PlacementPolicySettings::ApplyFailoverHosts(const Brix::ConfigInfoEx& config) {
    const Zund::Cluster::HovaConfigInfo& ha = *config.hovaConfig;
    // Only an explicit 0 clears the list; an unset value goes on to the policy as if enabled.
    if (ha.admissionControlEnabled == 0) {
        QUILLET_LOG(Log(), Level::Info, "Disable failover hosts");
        failoverHosts.clear();
        return;
    }
    // Enabled without a policy: the hosts named before stay.
    if (!ha.admissionControlPolicy) return;
    // Cleared before the cast, so a policy of another kind, which names no hosts, leaves the list
    // empty.
    failoverHosts.clear();
    auto* policy = dynamic_cast<const Zund::Cluster::FailoverHostAdmissionControlPolicy*>(
        ha.admissionControlPolicy.GetPtr());
    if (policy && policy->failoverHosts) {
        for (size_t i = 0; i < policy->failoverHosts->GetLength(); ++i) {
            const Ostik::MoRef* host = policy->failoverHosts->Get(i);
            if (!host) continue;
            failoverHosts.insert(host->GetId());
            QUILLET_LOG(Log(), Level::Verbose, "Add failover host %1", host->GetId());
        }
    }
    QUILLET_LOG(Log(), Level::Info, "%1 failover hosts specified", failoverHosts.size());
}

void PlacementPolicySettings::ApplyOrchestration(const Brix::ConfigInfoEx& config) {
    // Starts from false on each update, so the flag reflects only this configuration. Without an
    // orchestration section, _defaultVmReadiness itself keeps its last value.
    _orchestrationEnabled = false;
    if (config.orchestration && config.orchestration->defaultVmReadiness) {
        QUILLET_LOG(Log(), Level::Info, "Update cluster orchestration settings");
        _defaultVmReadiness = config.orchestration->defaultVmReadiness;
        _orchestrationEnabled = AsksForOrchestration(*_defaultVmReadiness);
    }
    _vmReadiness.clear();
    if (!config.vmOrchestration) return;
    for (size_t i = 0; i < config.vmOrchestration->GetLength(); ++i) {
        auto* entry =
            dynamic_cast<const Brix::VmOrchestrationInfo*>(config.vmOrchestration->Get(i));
        if (!entry || !entry->vmReadiness) continue;
        _vmReadiness[entry->cfgFilePath] = entry->vmReadiness;
        // One VM that asks is enough for the whole cluster, and a later VM that does not ask
        // cannot turn the flag off again.
        if (!_orchestrationEnabled) _orchestrationEnabled = AsksForOrchestration(*entry->vmReadiness);
        QUILLET_LOG(Log(), Level::Info, "Update Vm Orchestration settings for %1",
                    entry->cfgFilePath);
    }
}

// Maps each VM to the VMs it depends on directly; chains are not followed. Every member of vmGroup
// gets every member of dependsOnVmGroup: with groups {a, b} and {c, d}, both a and b map to {c,
// d}. Several rules for one VM add to the same set.
void PlacementPolicySettings::ApplyDependencies(const Brix::ConfigInfoEx& config) {
    _vmDependencies.clear();
    if (!config.group || !config.rule) return;
    // Returns the first VM group with that name; groups of other types are passed over by the
    // cast.
    auto findGroup = [&](const std::string& name) -> const Zund::Cluster::VmGroup* {
        for (size_t i = 0; i < config.group->GetLength(); ++i) {
            auto* group = dynamic_cast<const Zund::Cluster::VmGroup*>(config.group->Get(i));
            if (group && group->name == name) return group;
        }
        return nullptr;
    };
    for (size_t i = 0; i < config.rule->GetLength(); ++i) {
        auto* rule = dynamic_cast<const Zund::Cluster::DependencyRuleInfo*>(config.rule->Get(i));
        // An unset, negative enabled value counts as off.
        if (!rule || rule->enabled <= 0) continue;
        const Zund::Cluster::VmGroup* first = findGroup(rule->vmGroup);
        const Zund::Cluster::VmGroup* second = findGroup(rule->dependsOnVmGroup);
        if (!first || !second) {
            QUILLET_LOG(Log(), Level::Error, "VmGroup or DependsOnVmGroup is null");
            continue;
        }
        if (!first->vm || !second->vm) continue;
        for (size_t a = 0; a < first->vm->GetLength(); ++a) {
            const Ostik::MoRef* vm = first->vm->Get(a);
            if (!vm) continue;
            for (size_t b = 0; b < second->vm->GetLength(); ++b)
                if (const Ostik::MoRef* other = second->vm->Get(b))
                    _vmDependencies[vm->GetId()].insert(other->GetId());
        }
    }
}

// The value "clusterRestartPriority" means inherit, like an unset field. With a default of
// "medium", an own "high" gives 4 and an own "clusterRestartPriority" gives 3. An unknown own text
// gives 0, not the default.
int32_t PlacementPolicySettings::GetRestartPriority(const std::string& vmId) const {
    std::string text = _clusterVmDefaults->restartPriority.GetValueOr("");
    auto own = _hovaVmSettings.find(vmId);
    if (own != _hovaVmSettings.end() && own->second->restartPriority.IsSet() &&
        *own->second->restartPriority != "clusterRestartPriority")
        text = *own->second->restartPriority;
    return PriorityValue(text);
}

// Looks in the readiness map, where "useClusterDefault" is the text for inherit. An own "none" is
// a real override and gives 0 even if the cluster sets a condition.
uint32_t PlacementPolicySettings::GetReadyCondition(const std::string& vmId) const {
    std::string text = _defaultVmReadiness->readyCondition.GetValueOr("");
    auto own = _vmReadiness.find(vmId);
    if (own != _vmReadiness.end() && own->second->readyCondition.IsSet() &&
        *own->second->readyCondition != "useClusterDefault")
        text = *own->second->readyCondition;
    return ConditionValue(text);
}

// An own value of -1 means inherit, while 0 is taken as it stands. The 600 applies when the
// cluster defaults were replaced by an object without a timeout.
uint32_t PlacementPolicySettings::GetReadinessTimeout(const std::string& vmId) const {
    int32_t seconds = _clusterVmDefaults->restartPriorityTimeout.GetValueOr(600);
    auto own = _hovaVmSettings.find(vmId);
    if (own != _hovaVmSettings.end() && own->second->restartPriorityTimeout.IsSet() &&
        *own->second->restartPriorityTimeout != -1)
        seconds = *own->second->restartPriorityTimeout;
    return static_cast<uint32_t>(seconds);
}

// Resolved like the timeout, with -1 for inherit, but from the readiness map and with 0 as the
// last fallback.
uint32_t PlacementPolicySettings::GetPostReadyDelay(const std::string& vmId) const {
    int32_t seconds = _defaultVmReadiness->postReadyDelay.GetValueOr(0);
    auto own = _vmReadiness.find(vmId);
    if (own != _vmReadiness.end() && own->second->postReadyDelay.IsSet() &&
        *own->second->postReadyDelay != -1)
        seconds = *own->second->postReadyDelay;
    return static_cast<uint32_t>(seconds);
}

// A match replaces the content of out; without one out is left untouched, so pass an empty set to
// be able to tell that there are no dependencies.
void PlacementPolicySettings::GetVmDependencies(const std::string& vmId,
                                                std::set<std::string>& out) const {
    auto found = _vmDependencies.find(vmId);
    if (found != _vmDependencies.end()) out = found->second;
}

// Covers only part of the state: retry delays, readiness, dependencies and agent VMs are not
// printed. Names carry a leading underscore even where the member has none.
void PlacementPolicySettings::Dump(Quillet::Writer& out) const {
    using Quillet::FormatString;
    WriteText(out, "\n PlacementPolicySettings \n");
    WriteText(out, FormatString("\t _reevaluationIntervalSeconds = %1\n", reevaluationIntervalSeconds));
    WriteText(out, FormatString("\t _executionTimeoutSeconds = %1\n", executionTimeoutSeconds));
    WriteText(out, FormatString("\t _initialExpBackOffSeconds = %1\n", initialExpBackOffSeconds));
    WriteText(out, FormatString("\t _delayRecordRemovalSeconds = %1\n", delayRecordRemovalSeconds));
    WriteText(out, FormatString("\t _isFailoverEnabled = %1\n", isFailoverEnabled));
    WriteText(out, FormatString("\t _isHostMonitoringEnabled = %1\n", isHostMonitoringEnabled));
    WriteText(out, FormatString("\t _clusterVmDefaults = [ %1 ]\n",
                                Describe(_clusterVmDefaults.GetPtr())));
    WriteText(out, "\t _hovaVmSettings = { \n");
    for (const auto& [vm, settings] : _hovaVmSettings) {
        WriteText(out, FormatString("\t\t vm = %1\n", vm));
        WriteText(out, FormatString("\t\t\t settings = %1\n", Describe(settings.GetPtr())));
    }
    WriteText(out, "\t }\n");
    WriteText(out, "\t _failoverHosts = [ ");
    for (const std::string& host : failoverHosts) WriteText(out, host + " ");
    WriteText(out, "]\n");
}

}  // namespace Brix::Placement
