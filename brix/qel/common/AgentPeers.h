#pragma once
// One agent's module objects, through which its modules reach each other:
// each module's Init installs its object into the peers of the context it
// was given, and a module reads its peers from its own context, so two
// agents in one process (tests) each reach their own. The process's
// context (MakeProcessAgentContext) has the process's peers, which the
// modules' GetInstance singletons stand beside: in the program, with its
// one agent, both name the same objects.
//
// A peer is null before its module installs itself, and again once the
// object it named is destroyed (its destructor uninstalls it). The peers
// hold no reference, so module objects that hold their context make no
// cycle; the module's singleton (or a test) keeps its object alive.
//
// Threads: any; installing and reading are atomic.

#include <atomic>

#include "quillet/system/Object.h"

class EventManager;    // events/EventManager.h
class HalConnection;   // inventory/hal/QelInvtHost.h
class QelServiceImpl;  // service/QelServiceImpl.h

namespace Brix::Cluster {
class ClusterManager;  // cluster/ClusterManager.h
class TarvoUtils;      // cluster/datastores/TarvoUtils.h
}  // namespace Brix::Cluster
namespace Brix::Inventory {
class InventoryManager;  // inventory/InventoryManager.h
}
namespace Brix::Placement {
class PlacementManager;  // placement/PlacementManager.h
}
namespace Brix::Policies {
class PolicyManager;  // policies/PolicyManager.h
}
namespace Brix::Execution {
class ExecutionManagerImpl;  // execution/ExecutionManager.h
}

namespace Brix {

class AgentPeers : public Quillet::ObjectImpl {
  public:
    void Install(Brix::Cluster::ClusterManager* cluster) { _cluster.store(cluster); }
    void Install(Brix::Inventory::InventoryManager* inventory) { _inventory.store(inventory); }
    void Install(Brix::Cluster::TarvoUtils* tarvo) { _tarvo.store(tarvo); }
    void Install(::EventManager* events) { _events.store(events); }
    void Install(Brix::Placement::PlacementManager* placement) { _placement.store(placement); }
    void Install(Brix::Policies::PolicyManager* policies) { _policies.store(policies); }
    void Install(Brix::Execution::ExecutionManagerImpl* execution) { _execution.store(execution); }
    void Install(::QelServiceImpl* service) { _service.store(service); }
    // The agent's connection to its host, which its inventory makes.
    void Install(::HalConnection* host) { _host.store(host); }

    // Only when object is the one installed: a later one stays.
    void Uninstall(Brix::Cluster::ClusterManager* cluster) { Drop(_cluster, cluster); }
    void Uninstall(Brix::Inventory::InventoryManager* inventory) { Drop(_inventory, inventory); }
    void Uninstall(Brix::Cluster::TarvoUtils* tarvo) { Drop(_tarvo, tarvo); }
    void Uninstall(::EventManager* events) { Drop(_events, events); }
    void Uninstall(Brix::Placement::PlacementManager* placement) { Drop(_placement, placement); }
    void Uninstall(Brix::Policies::PolicyManager* policies) { Drop(_policies, policies); }
    void Uninstall(Brix::Execution::ExecutionManagerImpl* execution) { Drop(_execution, execution); }
    void Uninstall(::QelServiceImpl* service) { Drop(_service, service); }
    void Uninstall(::HalConnection* host) { Drop(_host, host); }

    Brix::Cluster::ClusterManager* Cluster() const { return _cluster.load(); }
    Brix::Inventory::InventoryManager* Inventory() const { return _inventory.load(); }
    Brix::Cluster::TarvoUtils* Tarvo() const { return _tarvo.load(); }
    ::EventManager* Events() const { return _events.load(); }
    Brix::Placement::PlacementManager* Placement() const { return _placement.load(); }
    Brix::Policies::PolicyManager* Policies() const { return _policies.load(); }
    Brix::Execution::ExecutionManagerImpl* Execution() const { return _execution.load(); }
    ::QelServiceImpl* Service() const { return _service.load(); }
    ::HalConnection* HostConnection() const { return _host.load(); }

  private:
    ~AgentPeers() override = default;
    template <class T>
    static void Drop(std::atomic<T*>& slot, T* object) {
        slot.compare_exchange_strong(object, nullptr);
    }

    std::atomic<Brix::Cluster::ClusterManager*> _cluster{nullptr};
    std::atomic<Brix::Inventory::InventoryManager*> _inventory{nullptr};
    std::atomic<Brix::Cluster::TarvoUtils*> _tarvo{nullptr};
    std::atomic<::EventManager*> _events{nullptr};
    std::atomic<Brix::Placement::PlacementManager*> _placement{nullptr};
    std::atomic<Brix::Policies::PolicyManager*> _policies{nullptr};
    std::atomic<Brix::Execution::ExecutionManagerImpl*> _execution{nullptr};
    std::atomic<::QelServiceImpl*> _service{nullptr};
    std::atomic<::HalConnection*> _host{nullptr};
};

// The process agent's peers: those of every MakeProcessAgentContext.
AgentPeers& ProcessAgentPeers();

}  // namespace Brix
