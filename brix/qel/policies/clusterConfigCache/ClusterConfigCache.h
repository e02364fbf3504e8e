#pragma once
// The policies' view of the cluster configuration: the switches they need,
// the parsed advanced options and the per-VM settings, with the effective
// settings of each VM derived by precedence (the VM's own, then the
// cluster's defaults, then the built-in fallback). It publishes two
// read-only providers. Providers are snapshots: a holder keeps answering
// from the configuration current when it got one.
//
// Configuration objects are never written once published: the effective
// per-VM component protection settings are filled into copies when a
// configuration is applied, and the few sets a provider keeps changing
// (agent VMs, FT primaries, remote Dralo datastores) are replaced as a whole
// under the provider's lock, so providers are read without the cache's
// lock and never see a half-written object.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brix/qel/cluster/HovaOptions.h"
#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/policies/vmOperations/ConfigProviders.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix {
class ConfigInfoEx;
}
namespace Zund::Cluster {
class HovaVmSettings;
}
namespace Brix::Inventory {
class Vm;
}
namespace Brix::Notifications {
class VmStateChange;
}

namespace Brix::Policies {

using VmSettingsMap =
    std::unordered_map<std::string, Quillet::Ref<Zund::Cluster::HovaVmSettings>>;

class ClusterConfigCache : public Quillet::ObjectImpl {
  public:
    class VmcpConfigProviderImpl;
    class VmMonitoringConfigProviderImpl;

    ClusterConfigCache();
    ~ClusterConfigCache() override;

    // Follows the cluster configuration changes and the VM state changes
    // (for the powered-on FT primaries) on bus, both on queue; the changed
    // VMs are looked up in the inventory of peers, the agent's.
    void Start(Brix::WorkQueue* queue, Notifications::Bus& bus, Brix::AgentPeers& peers);
    // Follows no more changes; the destructor's first step.
    void Stop();
    // A batch of VM state changes: records or forgets the FT primary of
    // each changed FT VM.
    using VmLookup = std::function<bool(const std::string&, Quillet::Ref<Inventory::Vm>&)>;
    void ProcessVmChanges(
        const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes,
        const VmLookup& lookup);

    // One cluster configuration and the options parsed from it; what a
    // batch of configuration changes applies (the last of the batch).
    void ApplyConfiguration(const Brix::ConfigInfoEx& config, const HovaOptions& options);
    // The remote Dralo datastores of the local host, for the current
    // provider and its successors.
    void SetRemoteDraloDatastores(std::unordered_set<std::string> datastores);
    // Adds or drops one remote Dralo datastore of the current provider.
    void SetRemoteDraloDatastore(const std::string& path, bool remote);
    // Records or forgets an FT primary VM of the current provider.
    void SetFtPrimaryVm(const std::string& vmId, bool poweredOn);

    bool IsHostMonitoringEnabled();
    bool IsVmcpEnabled();
    void GetVmcpConfigProvider(Quillet::Ref<VmOperations::VmcpConfigProvider>& out);
    // A new snapshot on every call.
    void GetVmMonitoringConfigProvider(
        Quillet::Ref<VmOperations::VmMonitoringConfigProvider>& out);
    void GetClusterVmDefaults(Quillet::Ref<Zund::Cluster::HovaVmSettings>& out);
    void GetVmSettingsMap(std::shared_ptr<const VmSettingsMap>& out);
    void GetHovaOptions(HovaOptions& out);
    uint32_t GetIoStatsInterval();

    // Seconds; re-read after every configuration.
    int64_t uncleanPowerOffMonitorPeriod = 30;
    int64_t unknownStateMonitorPeriod = 10;
    int64_t unknownStateMonitorPeriodForDraloVm = 60;

  private:
    class ConfigListener;
    class VmListener;

    // The VM state change listener (ClusterConfigCacheFt.cpp).
    void StartVmTracking(Brix::WorkQueue* queue);
    void StopVmTracking();
    void ReadPeriods();
    void ApplyVmMonitoringLocked(const Brix::ConfigInfoEx& config);
    void ParseVmcpConfigurationLocked(const Brix::ConfigInfoEx& config);
    static std::set<std::string> AgentVms(const Brix::ConfigInfoEx& config);

    std::mutex _lock;  // every field below
    bool _failoverEnabled = false;
    bool _hostMonitoringEnabled = false;
    bool _vmMonitoringEnabled = false;
    bool _appMonitoringEnabled = false;
    bool _vmcpEnabled = false;
    Quillet::Ref<VmOperations::VmcpConfigProvider::Settings> _defaultVmcpSettings;
    Quillet::Ref<VmcpConfigProviderImpl> _vmcpProvider;
    uint32_t _ioStatsInterval = 120;
    HovaOptions _options;
    Quillet::Ref<Zund::Cluster::HovaVmSettings> _clusterVmDefaults;
    std::shared_ptr<const VmSettingsMap> _vmSettings;
    Quillet::Ref<ConfigListener> _configListener;
    Quillet::Ref<Quillet::Object> _vmListener;
    bool _listening = false;  // between Start and Stop
    Quillet::Ref<Notifications::Bus> _bus;  // Start's
    Quillet::Ref<Brix::AgentPeers> _peers;  // Start's
};

}  // namespace Brix::Policies
