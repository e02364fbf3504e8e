/*
 * Keeps the cluster configuration in the form the policies ask for. Start puts a listener on the
 * bus, which passes the newest usable configuration of a batch to ApplyConfiguration. That updates
 * the switches, options and cluster defaults under _lock, and then builds a new per-VM settings
 * map and a new component protection provider from them, so the order of these steps matters. The
 * getters take the same lock and hand out references or copies, and a later configuration replaces
 * the map and the provider instead of editing them.
 */
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.option.h"
#include "brix/public/ClusterConfigChange.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ConfigProviderImpls.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Quillet::Service::Level::Error;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Trivia;
using Quillet::Service::Level::Verbose;
using Settings = VmOperations::VmcpConfigProvider::Settings;

namespace {

constexpr const char* kMosselHostId = "mossel.impossible.host.id.for.qel";

Quillet::Service::Logger* Log() { return GetPolicyLogger(); }
const char* Enabled(bool on) { return on ? "enabled" : "disabled"; }

// The advanced options as text; false when a value is not a string.
bool OptionTexts(const Zund::Cluster::HovaConfigInfo& hova, std::vector<HovaOption>& out) {
    // A missing option list counts as success and leaves out empty. When a value is not a string,
    // the options before it are already in out, so a caller must not use out after false.
    if (!hova.option) return true;
    for (size_t i = 0; i < hova.option->GetLength(); ++i) {
        const Zund::Option::OptionValue* option = hova.option->Get(i);
        if (!option) continue;
        auto* text = dynamic_cast<const Ostik::Primitive<std::string>*>(option->value.GetPtr());
        if (!text) return false;
        out.push_back({option->key, text->GetValue()});
    }
    return true;
}

// A copy of settings whose component protection members that defer to the
// cluster take the cluster's values.
Quillet::Ref<Zund::Cluster::HovaVmSettings> WithClusterVmcp(
    const Zund::Cluster::HovaVmSettings& vm, const Settings& cluster) {
    // The caller must have checked that vm has component protection settings, as they are
    // dereferenced here. They get a copy of their own because the lines below write to them, and
    // the originals belong to the configuration.
    Quillet::Ref<Zund::Cluster::HovaVmSettings> copy = new Zund::Cluster::HovaVmSettings(vm);
    Quillet::Ref<Settings> vmcp = new Settings(*vm.vmComponentProtectionSettings);
    if (!vmcp->vmStorageProtectionForAPD.IsSet() ||
        *vmcp->vmStorageProtectionForAPD == "clusterDefault")
        vmcp->vmStorageProtectionForAPD = cluster.vmStorageProtectionForAPD;
    if (!vmcp->vmStorageProtectionForPDL.IsSet() ||
        *vmcp->vmStorageProtectionForPDL == "clusterDefault")
        vmcp->vmStorageProtectionForPDL = cluster.vmStorageProtectionForPDL;
    // A delay of -1 defers to the cluster just as an unset one does. With a cluster delay of 180,
    // a VM's -1 becomes 180, while a VM's 0 stays 0.
    if (!vmcp->vmTerminateDelayForAPDSec.IsSet() || *vmcp->vmTerminateDelayForAPDSec == -1)
        vmcp->vmTerminateDelayForAPDSec = cluster.vmTerminateDelayForAPDSec;
    if (!vmcp->vmReactionOnAPDCleared.IsSet() ||
        *vmcp->vmReactionOnAPDCleared == "useClusterDefault")
        vmcp->vmReactionOnAPDCleared = cluster.vmReactionOnAPDCleared;
    copy->vmComponentProtectionSettings = vmcp;
    return copy;
}

}  // namespace

// Creates the settings when the reference is null, otherwise changes the given object in place, so
// a caller must not pass settings that others are reading.
void ApplyVmcpFallback(Quillet::Ref<Settings>& settings, bool cannotRestart) {
    if (!settings) settings = new Settings;
    // A VM that HA cannot restart is never terminated: its responses only
    // warn, and a disabled one stays disabled.
    auto response = [cannotRestart](Quillet::Optional<std::string>& value, const char* normal) {
        // For a VM that can be restarted the normal response replaces whatever was there.
        // Otherwise "restartAggressive" or an unset value becomes "warning", and "disabled" is
        // kept.
        if (!cannotRestart)
            value = std::string(normal);
        else if (!value.IsSet() || *value != "disabled")
            value = std::string("warning");
    };
    response(settings->vmStorageProtectionForAPD, "restartConservative");
    response(settings->vmStorageProtectionForPDL, "restartAggressive");
    settings->vmReactionOnAPDCleared = std::string("none");
    // With cannotRestart the delay and the host timeout switch keep the values they came with,
    // since responses that only warn have no termination to delay.
    if (!cannotRestart) {
        settings->vmTerminateDelayForAPDSec = 180;
        settings->enableAPDTimeoutForHosts = 1;
    }
}

// An unknown value returns false and leaves both flags untouched, so the caller's earlier values
// decide the outcome.
bool MapVmMonitoring(const std::string& value, bool& vmMonitoring, bool& appMonitoring) {
    if (value == "vmMonitoringDisabled") {
        vmMonitoring = appMonitoring = false;
    } else if (value == "vmAndAppMonitoring") {
        vmMonitoring = appMonitoring = true;
    } else if (value == "vmMonitoringOnly") {
        vmMonitoring = true;
        appMonitoring = false;
    } else {
        return false;
    }
    return true;
}

// ---- the cache ----

ClusterConfigCache::ClusterConfigCache() : _vmSettings(std::make_shared<VmSettingsMap>()) {
    // The fallback must exist before the first configuration arrives, because
    // ParseVmcpConfigurationLocked copies it without a null check. The settings map likewise
    // starts out empty instead of null.
    ApplyVmcpFallback(_defaultVmcpSettings, false);
    ReadPeriods();
}

// Applies the last configuration of each batch; the cache outlives it.
class ClusterConfigCache::ConfigListener final
    : public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
      public Quillet::ObjectImpl {
  public:
    ConfigListener(ClusterConfigCache* cache, Brix::WorkQueue* queue)
        : QueueingListener(queue), _cache(cache) {}

    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::ClusterConfigChange>>& changes) override {
        // Searches from the newest change backwards and stops at the first one holding a
        // ConfigInfoEx. If the last of three changes holds another type, the second is applied and
        // the first is ignored.
        for (auto last = changes.rbegin(); last != changes.rend(); ++last) {
            const auto* config = dynamic_cast<const Brix::ConfigInfoEx*>((*last)->config.GetPtr());
            if (!config) continue;
            _cache->ApplyConfiguration(*config, (*last)->options);
            return;
        }
    }

  private:
    ClusterConfigCache* _cache;
};

// Both listeners hold a bare pointer to this cache, so they must leave the bus before the members
// are destroyed.
ClusterConfigCache::~ClusterConfigCache() { Stop(); }

void ClusterConfigCache::Stop() {
    QUILLET_LOG(GetPolicyLogger(), Quillet::Service::Level::Verbose,
                "Stopping the failure manager's clusterConfig cache");
    // Makes a second Stop, or a Stop without Start, harmless: _bus is null until Start sets it and
    // must not be used before then.
    if (!_listening) return;
    _listening = false;
    _bus->RemoveListener<Notifications::ClusterConfigChange>(_configListener.GetPtr());
    StopVmTracking();
}

void ClusterConfigCache::Start(Brix::WorkQueue* queue, Notifications::Bus& bus,
                               Brix::AgentPeers& peers) {
    QUILLET_LOG(GetPolicyLogger(), Quillet::Service::Level::Verbose,
                "Starting the failure manager's clusterConfig cache");
    if (_listening) return;
    _listening = true;
    // The bus and the peers must be stored before StartVmTracking, which uses both. The config
    // listener is kept in a member because Stop has to pass the same pointer to RemoveListener.
    _bus = &bus;
    _peers = &peers;
    _configListener = new ConfigListener(this, queue);
    _bus->AddListener<Notifications::ClusterConfigChange>(_configListener.GetPtr());
    StartVmTracking(queue);
}

void ClusterConfigCache::ReadPeriods() {
    UpdateFromConfig("qel.policy.uncleanPowerOffMonitorPeriod", 30, 1,
                     uncleanPowerOffMonitorPeriod);
    UpdateFromConfig("qel.policy.unknownStateMonitorPeriod", 10, 1, unknownStateMonitorPeriod);
    UpdateFromConfig("qel.policy.unknownStateMonitorPeriodForDraloVm", 60, 1,
                     unknownStateMonitorPeriodForDraloVm);
}

// Collects the configuration file paths of the agent VMs; a path listed twice appears once.
// Without a list the set is empty, and handing it to the provider clears the agent VMs known so
// far.
std::set<std::string> ClusterConfigCache::AgentVms(const Brix::ConfigInfoEx& config) {
    std::set<std::string> vms;
    if (!config.agentVmList) return vms;
    for (size_t i = 0; i < config.agentVmList->GetLength(); ++i) {
        const Brix::AgentVmInfo* agent = config.agentVmList->Get(i);
        if (!agent) continue;
        // Entries with this reserved host id stay out of the set, so the provider is not told of
        // them as agent VMs.
        if (agent->hostId == kMosselHostId) {
            QUILLET_LOG(Log(), Verbose,
                        "Skipping adding MOSSEL VM %1 as agent vm in Cluster Config Cache.",
                        agent->vmCfgFilePath);
            continue;
        }
        QUILLET_LOG(Log(), Info, "Adding agent vm %1.", agent->vmCfgFilePath);
        vms.insert(agent->vmCfgFilePath);
    }
    return vms;
}

void ClusterConfigCache::ApplyConfiguration(const Brix::ConfigInfoEx& config,
                                            const HovaOptions& options) {
    // A configuration without the hovaConfig part replaces the agent VMs of the current provider
    // and leaves switches, options and VM settings as they were. If there is no provider yet, the
    // list is not kept; the first full configuration brings its own.
    if (!config.hovaConfig) {
        std::lock_guard<std::mutex> hold(_lock);
        if (_vmcpProvider) _vmcpProvider->SetAgentVms(AgentVms(config));
    } else {
        std::lock_guard<std::mutex> hold(_lock);
        const Zund::Cluster::HovaConfigInfo& hova = *config.hovaConfig;
        // A negative value means the configuration does not say, and the previous switch stays. 0
        // turns failover off and 1 turns it on.
        if (hova.enabled >= 0) {
            _failoverEnabled = hova.enabled > 0;
            QUILLET_LOG(Log(), Info, "Failover is %1", Enabled(_failoverEnabled));
        }
        // Unset keeps the previous state, while any text other than "enabled" turns host
        // monitoring off.
        if (hova.hostMonitoring.IsSet()) {
            _hostMonitoringEnabled = *hova.hostMonitoring == "enabled";
            QUILLET_LOG(Log(), Info, "Host monitoring is %1", Enabled(_hostMonitoringEnabled));
        }
        ApplyVmMonitoringLocked(config);
        QUILLET_LOG(Log(), Info, "Update _hovaOptions");
        // Must come before ParseVmcpConfigurationLocked, which copies the retry limits and
        // intervals for the new provider out of _options.
        _options = options;
        // Without defaults in this configuration the earlier ones stay in force, in the form the
        // last ParseVmcpConfigurationLocked left them, with the built-in responses already filled
        // in.
        if (hova.defaultVmSettings) {
            QUILLET_LOG(Log(), Info, "Update clusterVmDefaults");
            _clusterVmDefaults = hova.defaultVmSettings;
        }
        QUILLET_LOG(Log(), Info, "Update VMCP settings");
        if (hova.vmComponentProtecting.IsSet()) {
            _vmcpEnabled = *hova.vmComponentProtecting == "enabled";
            QUILLET_LOG(Log(), Info, "HovaConfig#vmComponentProtecting is %1",
                        *hova.vmComponentProtecting);
        }
        // Runs last in the locked part because it reads both switches, the options and the cluster
        // defaults set above.
        ParseVmcpConfigurationLocked(config);
        QUILLET_LOG(Log(), Info, "Finish ParseVmcpConfiguration");
    }
    ReadPeriods();
}

// The caller holds _lock and has checked that hovaConfig is set.
void ClusterConfigCache::ApplyVmMonitoringLocked(const Brix::ConfigInfoEx& config) {
    const Zund::Cluster::HovaConfigInfo& hova = *config.hovaConfig;
    VmMonitoringOptions parsed;
    if (hova.option) {
        std::vector<HovaOption> texts;
        // A value that is not a string is raised as the same fault the parser may throw, so both
        // failures end in the handler below and the rest of the configuration is still applied.
        try {
            if (!OptionTexts(hova, texts))
                throw Ostik::Fault::InvalidArgument::Exception();
            ParseVmMonitoringOptions(&texts, parsed);
        } catch (const Ostik::Fault::InvalidArgument::Exception& e) {
            QUILLET_LOG(Log(), Error, "Failed to parse advanced VM monitoring settings: %1",
                        e.what());
            // The parser may have stored an interval before it threw. Dropping it makes a failed
            // parse end with the default of 120, the same as having no options.
            parsed.iostatsInterval.reset();
        }
    }
    _ioStatsInterval = parsed.iostatsInterval ? static_cast<uint32_t>(*parsed.iostatsInterval)
                                              : 120;
    // Both flags are cleared first, so an unset or unknown state means off. This differs from host
    // monitoring, where unset keeps the earlier state.
    _vmMonitoringEnabled = _appMonitoringEnabled = false;
    if (hova.vmMonitoring.IsSet() &&
        !MapVmMonitoring(*hova.vmMonitoring, _vmMonitoringEnabled, _appMonitoringEnabled)) {
        QUILLET_LOG(Log(), Error, "Unknown VM monitoring state %1", *hova.vmMonitoring);
    }
    QUILLET_LOG(Log(), Verbose, "VM guest OS monitoring is %1, application monitoring is %2",
                Enabled(_vmMonitoringEnabled), Enabled(_appMonitoringEnabled));
}

void ClusterConfigCache::ParseVmcpConfigurationLocked(const Brix::ConfigInfoEx& config) {
    // The cluster's effective responses: the defaults' own, where set, over
    // the built-in ones. Filled into a copy, never into the configuration.
    Quillet::Ref<Settings> cluster = new Settings(*_defaultVmcpSettings);
    if (_clusterVmDefaults && _clusterVmDefaults->vmComponentProtectionSettings) {
        const Settings& own = *_clusterVmDefaults->vmComponentProtectionSettings;
        // Each member is taken over separately. Defaults that set just the APD response to
        // "warning" keep the fallback's "restartAggressive" for PDL, its delay of 180 and its
        // reaction "none".
        if (own.vmStorageProtectionForAPD.IsSet())
            cluster->vmStorageProtectionForAPD = own.vmStorageProtectionForAPD;
        if (own.vmStorageProtectionForPDL.IsSet())
            cluster->vmStorageProtectionForPDL = own.vmStorageProtectionForPDL;
        if (own.vmTerminateDelayForAPDSec.IsSet())
            cluster->vmTerminateDelayForAPDSec = own.vmTerminateDelayForAPDSec;
        if (own.vmReactionOnAPDCleared.IsSet())
            cluster->vmReactionOnAPDCleared = own.vmReactionOnAPDCleared;
        // The defaults object may already be held by callers of GetClusterVmDefaults or by a
        // provider, so the merged responses go into a copy that then takes its place.
        Quillet::Ref<Zund::Cluster::HovaVmSettings> defaults =
            new Zund::Cluster::HovaVmSettings(*_clusterVmDefaults);
        defaults->vmComponentProtectionSettings = cluster;
        _clusterVmDefaults = defaults;
    }

    // A new map is built each time because the old one is shared with providers and with callers
    // of GetVmSettingsMap. VMs absent from this configuration thereby drop out.
    auto map = std::make_shared<VmSettingsMap>(1);
    map->max_load_factor(1.0);
    if (config.hovaVmConfig) {
        for (size_t i = 0; i < config.hovaVmConfig->GetLength(); ++i) {
            auto* entry = dynamic_cast<const Brix::HovaVmConfigInfo*>(config.hovaVmConfig->Get(i));
            // A VM skipped here gets no map entry.
            if (!entry || !entry->hovaSettings) continue;
            // When a path occurs twice, the later entry wins. Settings without a component
            // protection part are shared with the configuration as they are; the others become
            // copies with the cluster's values filled in.
            QUILLET_LOG(Log(), Info, "Update hovaVmConfig for %1", entry->cfgFilePath);
            (*map)[entry->cfgFilePath] =
                entry->hovaSettings->vmComponentProtectionSettings
                    ? WithClusterVmcp(*entry->hovaSettings, *cluster)
                    : Quillet::Ref<Zund::Cluster::HovaVmSettings>(entry->hovaSettings);
        }
    }
    _vmSettings = map;

    VmcpConfigProviderImpl::Fixed fixed;
    fixed.maxTerminates = static_cast<uint32_t>(_options.vmcpMaxTerminates);
    fixed.terminateRetryIntervalSec = static_cast<uint32_t>(_options.vmcpTerminateRetryIntervalSec);
    fixed.maxResets = static_cast<uint32_t>(_options.vmcpMaxResets);
    fixed.reservationRequestRetryIntervalSec =
        static_cast<uint32_t>(_options.vmcpReservationRequestRetryIntervalSec);
    fixed.restartVmsWithoutResourceChecks = _options.restartVmsWithoutResourceChecks;
    fixed.clusterVmDefaults = _clusterVmDefaults;
    fixed.vmSettings = _vmSettings;
    // Component protection needs failover as well: enabled here but with failover off, it counts
    // as disabled. IsVmcpEnabled applies the same rule.
    fixed.isVmcpEnabled = _vmcpEnabled && _failoverEnabled;
    fixed.hostMonitoringEnabled = _hostMonitoringEnabled;
    fixed.defaultVmcpSettings = _defaultVmcpSettings;
    Quillet::Ref<VmcpConfigProviderImpl> provider = new VmcpConfigProviderImpl(std::move(fixed));
    // The remote Dralo datastores are kept by the component protection
    // policy only on hosts that have them; carry them over.
    if (_vmcpProvider) {
        auto datastores = _vmcpProvider->GetRemoteDraloDatastores();
        if (!datastores->empty()) provider->SetRemoteDraloDatastores(*datastores);
    }
    // The agent VMs come from this configuration and are not carried over, so a VM no longer
    // listed stops being one. The provider is published when it is completely filled; holders of
    // the previous one keep their older view.
    provider->SetAgentVms(AgentVms(config));
    _vmcpProvider = provider;
}

void ClusterConfigCache::SetRemoteDraloDatastores(std::unordered_set<std::string> datastores) {
    std::lock_guard<std::mutex> hold(_lock);
    // Before the first full configuration there is no provider to hold the set, and the call has
    // no effect.
    if (_vmcpProvider) _vmcpProvider->SetRemoteDraloDatastores(std::move(datastores));
}

void ClusterConfigCache::SetRemoteDraloDatastore(const std::string& path, bool remote) {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_vmcpProvider) return;
    // Changes a copy and hands it back whole, since readers may hold the current set. _lock stays
    // held from the read to the write, so two concurrent calls cannot lose each other's change.
    // Dropping "b" from {"a", "b"} leaves {"a"}; dropping an unknown path changes nothing.
    std::unordered_set<std::string> datastores = *_vmcpProvider->GetRemoteDraloDatastores();
    if (remote)
        datastores.insert(path);
    else
        datastores.erase(path);
    _vmcpProvider->SetRemoteDraloDatastores(std::move(datastores));
}

void ClusterConfigCache::SetFtPrimaryVm(const std::string& vmId, bool poweredOn) {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_vmcpProvider) {
        QUILLET_LOG(Log(), Info, "VMCP not fully initialized. Ignore FT VM changes");
        return;
    }
    _vmcpProvider->SetFtPrimaryVm(vmId, poweredOn);
}

bool ClusterConfigCache::IsHostMonitoringEnabled() {
    std::lock_guard<std::mutex> hold(_lock);
    return _hostMonitoringEnabled;
}

bool ClusterConfigCache::IsVmcpEnabled() {
    std::lock_guard<std::mutex> hold(_lock);
    return _vmcpEnabled && _failoverEnabled;
}

void ClusterConfigCache::GetVmcpConfigProvider(
    Quillet::Ref<VmOperations::VmcpConfigProvider>& out) {
    std::lock_guard<std::mutex> hold(_lock);
    // Null until a configuration with a hovaConfig part has been applied, so callers must check,
    // as ProcessVmChanges does.
    out = _vmcpProvider.GetPtr();
}

void ClusterConfigCache::GetVmMonitoringConfigProvider(
    Quillet::Ref<VmOperations::VmMonitoringConfigProvider>& out) {
    std::lock_guard<std::mutex> hold(_lock);
    // The flags and the interval are passed as they stand now, together with the current defaults
    // and map, all read under one lock so that they belong to the same configuration.
    out = new VmMonitoringConfigProviderImpl(_vmMonitoringEnabled, _appMonitoringEnabled,
                                             _ioStatsInterval, _clusterVmDefaults, _vmSettings);
}

void ClusterConfigCache::GetClusterVmDefaults(Quillet::Ref<Zund::Cluster::HovaVmSettings>& out) {
    std::lock_guard<std::mutex> hold(_lock);
    // Null as long as no configuration has brought cluster defaults.
    out = _clusterVmDefaults;
}

void ClusterConfigCache::GetVmSettingsMap(std::shared_ptr<const VmSettingsMap>& out) {
    std::lock_guard<std::mutex> hold(_lock);
    // Not null even before the first configuration, as the constructor puts an empty map there.
    out = _vmSettings;
}

void ClusterConfigCache::GetHovaOptions(HovaOptions& out) {
    std::lock_guard<std::mutex> hold(_lock);
    out = _options;
}

uint32_t ClusterConfigCache::GetIoStatsInterval() {
    std::lock_guard<std::mutex> hold(_lock);
    return _ioStatsInterval;
}

}  // namespace Brix::Policies
