/*
 * Declares the objects through which VM restart, termination and monitoring code reads the
 * cluster's HA configuration. The configuration enters through the constructors and is const
 * afterwards, so the plain getters read it without locking. Facts that change between
 * configurations, such as which VMs are FT primaries, enter the component protection provider
 * through its setters. Two free functions support this: one completes or weakens component
 * protection settings, the other turns monitoring text into flags.
 */
#pragma once
// The two providers that the cluster configuration cache publishes. Both
// are fixed when built, except the component protection provider's three
// sets, which are replaced whole under its own lock.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"

namespace Brix::Policies {

// Queries and setters may run on different threads: _fixed needs no lock, and each access to a set
// goes through _lock.
class ClusterConfigCache::VmcpConfigProviderImpl final : public Quillet::ObjectImpl,
                                                         public VmOperations::VmcpConfigProvider {
  public:
    // Filled in by the builder and then moved into the provider, after which no field can be
    // changed.
    struct Fixed {
        uint32_t maxTerminates = 3;
        uint32_t terminateRetryIntervalSec = 30;
        uint32_t maxResets = 3;
        uint32_t reservationRequestRetryIntervalSec = 180;
        bool restartVmsWithoutResourceChecks = false;
        // May be null, which means the cluster has no defaults; the lookups test for it.
        Quillet::Ref<Zund::Cluster::HovaVmSettings> clusterVmDefaults;
        // Must be set whenever isVmcpEnabled is true, since GetVmcpSettings then searches the map
        // without a null test.
        std::shared_ptr<const VmSettingsMap> vmSettings;
        bool isVmcpEnabled = false;
        // While false, no VM counts as restartable whatever its priority, so settings found for a
        // VM or the cluster are handed out as a copy with warnings.
        bool hostMonitoringEnabled = false;
        // Handed out as it is when protection is off or when neither the VM nor the cluster has
        // settings.
        Quillet::Ref<Settings> defaultVmcpSettings;
    };
    explicit VmcpConfigProviderImpl(Fixed fixed) : _fixed(std::move(fixed)) {}

    // The result can be an object shared with other VMs, so callers must not write to it.
    void GetVmcpSettings(const std::string& vmId, Quillet::Ref<Settings>& out) override;
    bool IsVmcpEnabled() override { return _fixed.isVmcpEnabled; }
    // For this and the two termination checks the caller supplies the settings, and null gives
    // false.
    bool IsApdResponseEnabled(const std::string& vmId, Settings* settings) override;
    bool IsApdTerminationEnabled(const std::string& vmId, Settings* settings) override;
    bool IsPdlTerminationEnabled(const std::string& vmId, Settings* settings) override;
    bool IsVmReservationNotNeeded(const std::string& vmId) override;
    uint32_t GetMaxTerminates() override { return _fixed.maxTerminates; }
    uint32_t GetTerminateRetryIntervalSec() override { return _fixed.terminateRetryIntervalSec; }
    uint32_t GetMaxResets() override { return _fixed.maxResets; }
    uint32_t GetReservationRequestRetryIntervalSec() override {
        return _fixed.reservationRequestRetryIntervalSec;
    }
    bool GetRestartVmsWithoutResourceChecks() override {
        return _fixed.restartVmsWithoutResourceChecks;
    }
    bool IsRemoteDraloDatastore(const std::string& datastorePath) override;

    void SetAgentVms(std::set<std::string> vms);
    // True adds the VM and false removes it; repeating a call has no further effect.
    void SetFtPrimaryVm(const std::string& vmId, bool present);
    void SetRemoteDraloDatastores(std::unordered_set<std::string> datastores);
    // The returned set stays valid and unchanged after a later SetRemoteDraloDatastores, because
    // the caller shares ownership of it.
    std::shared_ptr<const std::unordered_set<std::string>> GetRemoteDraloDatastores();

  private:
    bool IsAgentVm(const std::string& vmId);

    const Fixed _fixed;
    std::mutex _lock;  // the three set pointers; the sets are never changed
    // All three pointers start at empty sets rather than null, so readers can call count without a
    // null test.
    std::shared_ptr<const std::set<std::string>> _agentVms =
        std::make_shared<std::set<std::string>>();
    std::shared_ptr<const std::set<std::string>> _ftPrimaryVms =
        std::make_shared<std::set<std::string>>();
    std::shared_ptr<const std::unordered_set<std::string>> _remoteDraloDatastores =
        std::make_shared<std::unordered_set<std::string>>();
};

// Every member is const and each query builds its own result, so this provider has no mutex.
class ClusterConfigCache::VmMonitoringConfigProviderImpl final
    : public Quillet::ObjectImpl, public VmOperations::VmMonitoringConfigProvider {
  public:
    VmMonitoringConfigProviderImpl(bool vmMonitoringEnabled, bool appMonitoringEnabled,
                                   uint32_t ioStatsInterval,
                                   Quillet::Ref<Zund::Cluster::HovaVmSettings> clusterVmDefaults,
                                   std::shared_ptr<const VmSettingsMap> vmSettings)
        : _vmMonitoringEnabled(vmMonitoringEnabled),
          _appMonitoringEnabled(appMonitoringEnabled),
          _ioStatsInterval(ioStatsInterval),
          _clusterVmDefaults(std::move(clusterVmDefaults)),
          _vmSettings(std::move(vmSettings)) {}

    void GetVmMonitoringSettings(const std::string& vmId,
                                 std::shared_ptr<VmMonitoringSettings>& out) override;
    uint32_t GetMaxIoStatsSamples() override { return 10; }
    uint32_t GetIoStatsInterval() override { return _ioStatsInterval; }
    // Looks at the cluster-wide flags alone. A VM whose own vmMonitoring text turns monitoring on
    // can therefore have it enabled while this returns false.
    bool IsVmMonitoringEnabled() override { return _vmMonitoringEnabled || _appMonitoringEnabled; }

  private:
    const bool _vmMonitoringEnabled;
    const bool _appMonitoringEnabled;
    const uint32_t _ioStatsInterval;
    const Quillet::Ref<Zund::Cluster::HovaVmSettings> _clusterVmDefaults;
    // Must not be null: GetVmMonitoringSettings searches it without a test.
    const std::shared_ptr<const VmSettingsMap> _vmSettings;
};

// The fallback routine: fills settings (a new object when null) with the
// built-in responses; cannotRestart turns enabled responses into warnings.
void ApplyVmcpFallback(Quillet::Ref<VmOperations::VmcpConfigProvider::Settings>& settings,
                       bool cannotRestart);

// "vmMonitoringDisabled", "vmAndAppMonitoring", "vmMonitoringOnly" to the
// two monitoring flags; false for any other text.
bool MapVmMonitoring(const std::string& value, bool& vmMonitoring, bool& appMonitoring);

}  // namespace Brix::Policies
