#pragma once
// A real inventory joined to a cluster manager's protection results, with
// the protection state of every VM change it publishes recorded. Kept apart
// because the inventory's headers and the generated bindings cannot meet in
// one unit.

#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brix/qel/service/QelServiceFeeds.h"

namespace Brix::Cluster {
class ClusterManagerImpl;
}

namespace ProtectionTest {

class JoinedInventory {
  public:
    virtual ~JoinedInventory() = default;
    // Waits until everything queued so far was applied and published.
    virtual bool Wait() = 0;
    // VM id -> the last published protected flag.
    virtual std::map<std::string, bool> Protection() = 0;
    // Suspend-to-memory marks, as the agent service queues them.
    virtual void QueueStmAttributes(const std::vector<std::string>& vms,
                                    const QelStmAttributes& attributes) = 0;
    // From now on the VM changes it publishes reach the cluster manager's
    // queue, as they do in the agent.
    virtual void ForwardVmChanges() = 0;
};

// A VM change carrying suspend-to-memory marks, queued for the manager.
void QueueStmMarks(Brix::Cluster::ClusterManagerImpl& cluster, const std::string& vm,
                   std::optional<int64_t> startTimeUSecs, std::optional<std::string> hostId);

std::unique_ptr<JoinedInventory> JoinInventory(Brix::Cluster::ClusterManagerImpl& cluster);
// A VM change carrying a new memory reservation, queued for the manager.
void QueueMemReservation(Brix::Cluster::ClusterManagerImpl& cluster, const std::string& vm,
                         int64_t memReservation);

}  // namespace ProtectionTest
