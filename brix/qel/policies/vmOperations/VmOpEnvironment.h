#pragma once
// What the VM operation states ask of the rest of the agent: the monotonic
// clock, the cluster manager's view of the other hosts, the local host's
// remote-datastore support, the two settings they cache and where their
// events go. One per VM operations manager, which hands it to every state
// it builds; the agent's own reads the clock of the manager's context, and
// tests hand the manager their own.

#include <cstdint>
#include <memory>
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

inline constexpr int64_t kUsPerSec = 1'000'000;

class VmOpEnvironment {
  public:
    virtual ~VmOpEnvironment() = default;

    // Monotonic microseconds.
    virtual int64_t NowUs() = 0;
    virtual bool AreAllHostsLiveSlaves() = 0;
    virtual bool IsDatastoreRecentlyAcquired(const std::string& datastorePath) = 0;
    virtual bool HasPartitionedOrIsolatedSlaves() = 0;
    // Microseconds since sinceUs in which this host's cluster main loop did
    // not run (the agent stopped): a watch does not count them.
    virtual int64_t NotRunUsSince(int64_t sinceUs) {
        (void)sinceUs;
        return 0;
    }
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

    // Whole seconds since start, rounded toward zero.
    int64_t AgeSec(int64_t start) { return (NowUs() - start) / kUsPerSec; }
};

// The running agent's answers, on context's monotonic clock, which it
// keeps. Its two settings are read at their first use.
std::unique_ptr<VmOpEnvironment> MakeAgentVmOpEnvironment(AgentContext& context);

// A configured maximum monitor period of 0 or less means the default, 60.
int64_t NormalizeMaxMonitorPeriod(int64_t configured);

}  // namespace Brix::Policies::VmOperations
