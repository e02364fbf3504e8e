#pragma once
// One agent's module objects, through which its modules reach each other:
// each module's Init installs its object into the peers of the context it
// was given, and a module reads its peers from its own context, so two
// agents in one process (tests) each reach their own. The process's
// context (MakeProcessAgentContext) has the process's peers, which the
// modules' GetInstance singletons stand beside: in the program, with its
// one agent, both name the same objects.
//
// A peer is null before its module installs itself. The installer keeps
// its object alive while the agent runs (the module's singleton does, in
// the program, until the process ends); the peers hold no reference, so
// module objects that hold their context make no cycle.
//
// Threads: any; installing and reading are atomic.

#include <atomic>

#include "quillet/system/Object.h"

namespace Brix::Cluster {
class ClusterManager;  // cluster/ClusterManager.h
class TarvoUtils;      // cluster/datastores/TarvoUtils.h
}  // namespace Brix::Cluster
namespace Brix::Inventory {
class InventoryManager;  // inventory/InventoryManager.h
}

namespace Brix {

class AgentPeers : public Quillet::ObjectImpl {
  public:
    void Install(Brix::Cluster::ClusterManager* cluster) { _cluster.store(cluster); }
    void Install(Brix::Inventory::InventoryManager* inventory) { _inventory.store(inventory); }
    void Install(Brix::Cluster::TarvoUtils* tarvo) { _tarvo.store(tarvo); }

    Brix::Cluster::ClusterManager* Cluster() const { return _cluster.load(); }
    Brix::Inventory::InventoryManager* Inventory() const { return _inventory.load(); }
    Brix::Cluster::TarvoUtils* Tarvo() const { return _tarvo.load(); }

  private:
    ~AgentPeers() override = default;

    std::atomic<Brix::Cluster::ClusterManager*> _cluster{nullptr};
    std::atomic<Brix::Inventory::InventoryManager*> _inventory{nullptr};
    std::atomic<Brix::Cluster::TarvoUtils*> _tarvo{nullptr};
};

// The process agent's peers: those of every MakeProcessAgentContext.
AgentPeers& ProcessPeers();

}  // namespace Brix
