#pragma once
// What the VM operation states ask of the rest of the agent: the monotonic
// clock, the cluster manager's view of the other hosts, the local host's
// remote-datastore support, the two settings they cache and where their
// events go. One process-wide instance, the agent's own reading the clock of
// the context the policy manager hands it; tests install their own with a
// fake clock before any state is built, and restore the default afterwards.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "quillet/system/Ref.h"

namespace Brix::Policies::VmOperations {

struct EventArg {
    std::string key;
    bool isInt = false;
    int32_t intValue = 0;
    std::string textValue;
};

class VmOpEnvironment {
  public:
    virtual ~VmOpEnvironment() = default;

    // Monotonic microseconds.
    virtual int64_t NowUs() = 0;
    virtual bool AreAllHostsLiveSlaves() = 0;
    virtual bool IsDatastoreRecentlyAcquired(const std::string& datastorePath) = 0;
    virtual bool HasPartitionedOrIsolatedSlaves() = 0;
    // Seconds between datastore heartbeat checks.
    virtual int64_t GetDatastoreHeartbeatCheckIntervalSec() = 0;
    virtual bool IsZezSupportedHost() = 0;
    // Seconds; already normalised (see NormalizeMaxMonitorPeriod).
    virtual int64_t GetMaxMonitorPeriodSec() = 0;
    // Seconds; false while the setting cannot be read.
    virtual bool GetDatastoreAcquiredMonitorPeriodSec(int64_t& out) = 0;
    // An HA event about vmId, posted at once.
    virtual void PostEvent(const std::string& vmId, const std::string& typeId,
                           const std::string& severity, std::vector<EventArg> args) = 0;
    // An HA event about vmId, handed to the event manager's queue.
    virtual void AddEvent(const std::string& vmId, const std::string& typeId,
                          const std::string& severity) = 0;
};

VmOpEnvironment& GetVmOpEnvironment();
inline constexpr int64_t kUsPerSec = 1'000'000;
inline int64_t VmOpNowUs() { return GetVmOpEnvironment().NowUs(); }
// Whole seconds since start, rounded toward zero.
inline int64_t VmOpAgeSec(int64_t start) { return (VmOpNowUs() - start) / kUsPerSec; }
// Installs env (null: the agent's own again); returns the previous one.
VmOpEnvironment* SetVmOpEnvironment(VmOpEnvironment* env);
// The agent's own environment reads context's clock from now on (the
// process's before the first call).
void UseAgentContext(Quillet::Ref<AgentContext> context);

// A configured maximum monitor period of 0 or less means the default, 60.
int64_t NormalizeMaxMonitorPeriod(int64_t configured);

}  // namespace Brix::Policies::VmOperations
