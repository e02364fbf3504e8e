/*
 * Answers per-VM questions about component protection and VM monitoring from configuration that
 * was fixed when the provider was built. GetVmcpSettings picks the settings object for a VM, while
 * the termination and response checks judge an object that the caller passes in, the first two
 * also against the agent VM set. The sets that change at run time are replaced by building a new
 * set and swapping its pointer under _lock, so a reader that has copied the pointer can use its
 * set after releasing the lock. The monitoring provider lays cluster values and then VM values
 * over the defaults, in a new object for each call.
 */
#include "brix/qel/policies/clusterConfigCache/ConfigProviderImpls.h"

#include "bindings/zund/zund.cluster.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Quillet::Service::Level::Info;
using Quillet::Service::Level::Trivia;
using Quillet::Service::Level::Verbose;
using Settings = VmOperations::VmcpConfigProvider::Settings;
using Impl = ClusterConfigCache::VmcpConfigProviderImpl;

namespace {
Quillet::Service::Logger* Log() { return GetPolicyLogger(); }

// An unset value counts as no restart, and so do texts such as "warning" and "disabled".
bool IsRestart(const Quillet::Optional<std::string>& value) {
    return value.IsSet() && (*value == "restartAggressive" || *value == "restartConservative");
}
}  // namespace

// ---- component protection ----

void Impl::GetVmcpSettings(const std::string& vmId, Quillet::Ref<Settings>& out) {
    // Assigned first so that both early returns, protection off and no settings found, leave the
    // caller with the default object.
    out = _fixed.defaultVmcpSettings;
    if (!_fixed.isVmcpEnabled) return;
    const Zund::Cluster::HovaVmSettings* vm = nullptr;
    auto found = _fixed.vmSettings->find(vmId);
    // A VM without an entry leaves vm null, and the cluster's settings are then considered.
    if (found != _fixed.vmSettings->end()) vm = found->second.GetPtr();
    Settings* settings = nullptr;
    // A whole object is chosen, not single fields: if the VM has its own settings object, nothing
    // is filled in here from the cluster's.
    if (vm && vm->vmComponentProtectionSettings)
        settings = vm->vmComponentProtectionSettings.GetPtr();
    else if (_fixed.clusterVmDefaults && _fixed.clusterVmDefaults->vmComponentProtectionSettings)
        settings = _fixed.clusterVmDefaults->vmComponentProtectionSettings.GetPtr();
    if (!settings) return;

    // The priority starts at "medium", then takes the cluster's, then the VM's. The VM text
    // "clusterRestartPriority" means keep what the cluster gave: with "disabled" on the cluster
    // and that text on the VM, the result is "disabled" and the responses become warnings.
    std::string priority = "medium";
    if (_fixed.clusterVmDefaults && _fixed.clusterVmDefaults->restartPriority.IsSet())
        priority = *_fixed.clusterVmDefaults->restartPriority;
    if (vm && vm->restartPriority.IsSet() && *vm->restartPriority != "clusterRestartPriority")
        priority = *vm->restartPriority;
    if (_fixed.hostMonitoringEnabled && priority != "disabled") {
        // The shared object itself is handed out here without a copy, so a caller must treat it as
        // read-only.
        out = settings;
        return;
    }
    // HA will not restart this VM: its responses become warnings, on a
    // copy, since the settings are shared with other VMs and providers.
    Quillet::Ref<Settings> copy = new Settings(*settings);
    ApplyVmcpFallback(copy, true);
    out = copy;
}

// Takes _lock itself. The mutex is not recursive, so a caller must not already hold it.
bool Impl::IsAgentVm(const std::string& vmId) {
    std::lock_guard<std::mutex> hold(_lock);
    return _agentVms->count(vmId) > 0;
}

// Either restart response allows termination, unless the VM is an agent VM. The settings are
// tested first, so the log line appears just when the agent list is what changed the answer.
bool Impl::IsApdTerminationEnabled(const std::string& vmId, Settings* settings) {
    if (!settings || !IsRestart(settings->vmStorageProtectionForAPD)) return false;
    if (IsAgentVm(vmId)) {
        QUILLET_LOG(Log(), Info, "VMCP APD termination disabled for agent VM %1", vmId);
        return false;
    }
    return true;
}

// Stricter than the APD check: "restartConservative" gives false here, because "restartAggressive"
// is the one accepted value.
bool Impl::IsPdlTerminationEnabled(const std::string& vmId, Settings* settings) {
    if (!settings || !settings->vmStorageProtectionForPDL.IsSet() ||
        *settings->vmStorageProtectionForPDL != "restartAggressive")
        return false;
    if (IsAgentVm(vmId)) {
        QUILLET_LOG(Log(), Info, "VMCP PDL termination disabled for agent VM %1", vmId);
        return false;
    }
    return true;
}

// Can be true for a VM that may not be terminated: an agent VM with "reset" as its reaction fails
// the first test but passes the second.
bool Impl::IsApdResponseEnabled(const std::string& vmId, Settings* settings) {
    if (IsApdTerminationEnabled(vmId, settings)) return true;
    return settings && settings->vmReactionOnAPDCleared.IsSet() &&
           *settings->vmReactionOnAPDCleared == "reset";
}

// Needs both a restart response in the resolved settings and membership in the FT primary set.
// Because it goes through GetVmcpSettings, an FT primary whose responses were reduced to warnings
// gets false.
bool Impl::IsVmReservationNotNeeded(const std::string& vmId) {
    Quillet::Ref<Settings> settings;
    GetVmcpSettings(vmId, settings);
    if (!settings || !settings->vmStorageProtectionForAPD.IsSet()) {
        QUILLET_LOG(Log(), Trivia, "VmStorageProtectionForAPD has no value for VM %1", vmId);
        return false;
    }
    // The value is known to be set from here on, which the dereference in the log call relies on.
    if (!IsRestart(settings->vmStorageProtectionForAPD)) {
        QUILLET_LOG(Log(), Trivia, "Invalid VmStorageProtectionForAPD (%2) for VM %1", vmId,
                    *settings->vmStorageProtectionForAPD);
        return false;
    }
    std::shared_ptr<const std::set<std::string>> primaries;
    {
        std::lock_guard<std::mutex> hold(_lock);
        // Copying the pointer is all that needs the lock. A concurrent SetFtPrimaryVm installs
        // another set and leaves this one as it is.
        primaries = _ftPrimaryVms;
    }
    if (!primaries->count(vmId)) return false;
    QUILLET_LOG(Log(), Info, "VMCP VM reservation is not needed for FT primary VM %1 ", vmId);
    return true;
}

bool Impl::IsRemoteDraloDatastore(const std::string& datastorePath) {
    return GetRemoteDraloDatastores()->count(datastorePath) > 0;
}

// Replaces the whole list, so a VM missing from the new set stops being an agent VM. The set is
// built before the lock is taken, to hold it briefly.
void Impl::SetAgentVms(std::set<std::string> vms) {
    auto next = std::make_shared<const std::set<std::string>>(std::move(vms));
    std::lock_guard<std::mutex> hold(_lock);
    _agentVms = std::move(next);
}

// The test, the copy and the swap share one hold of the lock; otherwise two concurrent changes
// could start from the same set and one would be lost. Adding a VM already present, or removing
// one that is absent, changes nothing.
void Impl::SetFtPrimaryVm(const std::string& vmId, bool present) {
    std::lock_guard<std::mutex> hold(_lock);
    if (present == (_ftPrimaryVms->count(vmId) > 0)) {
        if (!present) QUILLET_LOG(Log(), Trivia, "VM %1 not found in Primary FT list", vmId);
        return;
    }
    // The current set may still be in use by a reader that copied its pointer, so the change is
    // made on a copy.
    auto next = std::make_shared<std::set<std::string>>(*_ftPrimaryVms);
    if (present) {
        next->insert(vmId);
        QUILLET_LOG(Log(), Info, "Add ft primary vm %1 into Vmcp config provider", vmId);
    } else {
        next->erase(vmId);
        QUILLET_LOG(Log(), Info, "Remove FT primary VM %1 from Vmcp config provider", vmId);
    }
    _ftPrimaryVms = std::move(next);
}

void Impl::SetRemoteDraloDatastores(std::unordered_set<std::string> datastores) {
    auto next = std::make_shared<const std::unordered_set<std::string>>(std::move(datastores));
    std::lock_guard<std::mutex> hold(_lock);
    _remoteDraloDatastores = std::move(next);
}

std::shared_ptr<const std::unordered_set<std::string>> Impl::GetRemoteDraloDatastores() {
    std::lock_guard<std::mutex> hold(_lock);
    return _remoteDraloDatastores;
}

// ---- VM monitoring ----

void ClusterConfigCache::VmMonitoringConfigProviderImpl::GetVmMonitoringSettings(
    const std::string& vmId, std::shared_ptr<VmMonitoringSettings>& out) {
    auto settings = std::make_shared<VmMonitoringSettings>();
    settings->vmMonitoringEnabled = _vmMonitoringEnabled;
    settings->appMonitoringEnabled = _appMonitoringEnabled;
    auto take = [&settings](const Zund::Cluster::DoZavurMonitoringSettings& own) {
        if (own.failureInterval.IsSet()) settings->failureInterval = *own.failureInterval;
        if (own.minUpTime.IsSet()) settings->minUpTime = *own.minUpTime;
        if (own.maxFailures.IsSet()) settings->maxFailures = *own.maxFailures;
        if (own.maxFailureWindow.IsSet()) settings->maxFailureWindow = *own.maxFailureWindow;
    };
    // The cluster's values go first so that the VM's can overwrite them field by field. A cluster
    // failureInterval of 60 and a VM maxFailures of 5 give 60 and 5, and fields set by neither
    // keep their defaults.
    if (_clusterVmDefaults && _clusterVmDefaults->doZavurMonitoringSettings)
        take(*_clusterVmDefaults->doZavurMonitoringSettings);
    auto found = _vmSettings->find(vmId);
    if (found != _vmSettings->end() && found->second->doZavurMonitoringSettings) {
        const auto& own = *found->second->doZavurMonitoringSettings;
        // A positive value drops everything the VM sets for itself, including its vmMonitoring
        // text.
        if (own.clusterSettings > 0) {
            QUILLET_LOG(Log(), Verbose, "Using cluster settings and ignoring per VM settings");
        } else {
            take(own);
            if (own.vmMonitoring.IsSet())
                MapVmMonitoring(*own.vmMonitoring, settings->vmMonitoringEnabled,
                                settings->appMonitoringEnabled);
        }
    }
    out = settings;
}

}  // namespace Brix::Policies
