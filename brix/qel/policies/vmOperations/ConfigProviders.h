#pragma once
// The read-only settings that the VM operation states consult. The cluster
// configuration cache publishes immutable snapshots of these; a state keeps
// the provider of the last report it received.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Zund::Cluster {
class VmComponentProtectionSettings;
}

namespace Brix::Policies::VmOperations {

class VmMonitoringConfigProvider : public virtual Quillet::Object {
  public:
    struct VmMonitoringSettings {
        bool vmMonitoringEnabled = false;
        bool appMonitoringEnabled = false;
        int32_t failureInterval = 30;   // seconds
        int32_t minUpTime = 120;        // seconds
        int32_t maxFailures = 3;
        int32_t maxFailureWindow = -1;  // seconds; -1: no window
    };

    virtual void GetVmMonitoringSettings(const std::string& vmId,
                                         std::shared_ptr<VmMonitoringSettings>& out) = 0;
    virtual uint32_t GetMaxIoStatsSamples() = 0;
    virtual uint32_t GetIoStatsInterval() = 0;
    virtual bool IsVmMonitoringEnabled() = 0;
};

class VmcpConfigProvider : public virtual Quillet::Object {
  public:
    using Settings = Zund::Cluster::VmComponentProtectionSettings;

    virtual void GetVmcpSettings(const std::string& vmId, Quillet::Ref<Settings>& out) = 0;
    virtual bool IsVmcpEnabled() = 0;
    virtual bool IsApdResponseEnabled(const std::string& vmId, Settings* settings) = 0;
    virtual bool IsApdTerminationEnabled(const std::string& vmId, Settings* settings) = 0;
    virtual bool IsPdlTerminationEnabled(const std::string& vmId, Settings* settings) = 0;
    virtual bool IsVmReservationNotNeeded(const std::string& vmId) = 0;

    // The numbers of the advanced options, fixed when the provider is built.
    virtual uint32_t GetMaxTerminates() = 0;
    virtual uint32_t GetTerminateRetryIntervalSec() = 0;
    virtual uint32_t GetMaxResets() = 0;
    virtual uint32_t GetReservationRequestRetryIntervalSec() = 0;
    virtual bool GetRestartVmsWithoutResourceChecks() = 0;
    // Whether datastorePath is a remote Dralo datastore of the local host.
    virtual bool IsRemoteDraloDatastore(const std::string& datastorePath) = 0;
};

}  // namespace Brix::Policies::VmOperations
