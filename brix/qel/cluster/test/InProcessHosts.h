#pragma once
// The agents of an InProcessCluster each over a stand-in host of its own
// (tools/lumdsim/InProcessHost.h), made with the agent's first boot on the
// scheduler entries of its own ("<id>/host") with a seed drawn from the
// cluster's, every host over one volumes directory (its datastore ds1 a
// share they all mount, shown at kMountPoint); each agent runs its
// inventory's rows, or all its program's rows, around its cluster
// manager's, in the program's order, its host connection pointed at its own
// host, its side of the connections on its own timers. Each agent loads
// the project's build of the cluster file-system library as its lumd
// connects, as a real host's agent does, and so proves the locks it holds;
// its library answers its own host's identifier. The host outlives
// its agent: an agent that ended leaves its VMs running and their locks
// held, its connections closed, and the agent booted again connects to the
// same host.
//
// A host's power loss (PowerLoss) ends its entries and its VMs' power and
// locks; PowerOn boots a new host of that id over the same volumes, the
// VMs registered on the old one registered there, powered off: a remade
// host rather than one set going again, as nothing a host held in memory
// (sessions, tasks under way, answers on their way) outlives its power.
//
// The hosts and the inventories their agents' rows made hold entries of
// the cluster's scheduler: a cluster given these is kept, with them, until
// the process ends.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brix/qel/cluster/test/InProcessCluster.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/cluster/test/sim/Simulation.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "tools/lumdsim/InProcessHost.h"

namespace InProcess {

class InProcessHosts final : public AgentHosts {
  public:
    // Where each host shows the share's datastores: where a host mounts
    // them, as the agent takes a VM's datastore from the path's place
    // under it. Only the agents' in-memory storage has files there.
    static inline const std::string kMountPoint = "/tarvo/volumes";

    // Makes volumes/ds1; needs the core layers started and the schema
    // registered, as an InProcessHost does.
    // With agentRows, each agent runs its own rows of its program's table
    // (its event manager, placement, execution, policies and monitors
    // too), else only its inventory's.
    explicit InProcessHosts(std::string volumes, bool agentRows = false);
    // The hosts' services keep their sessions in the process's pool, where
    // a real host's end with its process: they end with the hosts, which
    // are the process's only ones.
    ~InProcessHosts() override;

    std::vector<QelModuleRow> Rows(Host& host, Brix::SimulatedScheduler& scheduler,
                                   uint64_t seed) override;
    void Started(Host& host, const std::string& row, bool ok) override;
    // Its connections from the agent close, as the agent's sockets do.
    void Ended(Host& host) override;
    // Above; the host's agent has ended, or ends behind its cut link.
    void PowerLoss(const std::string& id);
    void PowerOn(const std::string& id);
    void PowerLoss(Host& host) override { PowerLoss(host.id); }
    void PowerOn(Host& host) override { PowerOn(host.id); }
    // The share's ds1, by the path its hosts report it at.
    std::string Datastore() const override { return kMountPoint + "/ds1"; }

    Lumdsim::InProcessHost& Of(const std::string& id) { return *_hosts.at(id); }
    // The agent's inventory; null before its row started.
    static Brix::Inventory::InventoryManagerImpl* Inventory(const Host& host);
    // The ids of the hosts whose service reports the VM of that name
    // powered on.
    std::vector<std::string> RunningOn(const std::string& vmName);
    // Empty while each VM named runs on exactly one host, else what broke
    // (as a simulation's ownership check words it).
    std::string Ownership(const std::vector<std::string>& vmNames);
    // The power-ons the hosts refused because another host held the VM's
    // file lock: each one a start tried while the VM ran elsewhere.
    int64_t LockedPowerOns();
    // Those refused since the last call, by host: the refusing host's id,
    // the VM's name and when the call reached that host's service, on the
    // cluster's scheduler clock.
    struct LockedPowerOn {
        std::string host;
        std::string vm;
        int64_t calledUs = 0;
    };
    std::vector<LockedPowerOn> TakeLockedPowerOns();

    const std::string volumes;
    const bool agentRows;
    // By host id, each row started in order, with whether it did.
    std::map<std::string, std::vector<std::string>> started;

  private:
    void MakeHost(const std::string& id, uint64_t seed);

    Brix::SimulatedScheduler* _scheduler = nullptr;
    std::map<std::string, std::unique_ptr<Lumdsim::InProcessHost>> _hosts;
    // The hosts that lost their power, kept: their destructors would wait
    // on work that no longer runs.
    std::vector<std::unique_ptr<Lumdsim::InProcessHost>> _lost;
    std::map<std::string, uint64_t> _seeds;  // of each host's next boot
    std::map<std::string, const int64_t*> _clockSteps;  // each host's Host::clockStepUs
    std::map<const Lumdsim::InProcessHost*, size_t> _refusalsTaken;
    // Each agent's execution manager, which the module's singleton keeps
    // only for the agent that started last.
    std::map<std::string, Quillet::Ref<Brix::Execution::ExecutionManagerImpl>> _executions;
    Lumdsim::TicketDirectories _tickets;
};

// A simulation's host service faults on the hosts' services, by host id: a
// hang stops the service (its calls and answers held until it runs again),
// a slow one answers each call delayUs late (in whole milliseconds, rounded
// up), a reset drops its connections and keeps its sessions; a method's
// fault is injected for every call until it ends.
class InProcessHostService final : public Sim::HostService {
  public:
    explicit InProcessHostService(InProcessHosts& hosts) : _hosts(hosts) {}

    void Hang(const std::string& host, bool on) override;
    void Slow(const std::string& host, int64_t delayUs) override;
    void Reset(const std::string& host) override;
    void Method(const std::string& host, const std::string& method, Sim::MethodMode mode,
                bool on) override;

  private:
    InProcessHosts& _hosts;
};

// While it lives, the process's scheduler (KvxScheduler_Get) is an entry of
// the cluster's: the long-running operations' threads start there, and with
// them the agents' failover actions and their hosts' task tracking, so that
// those run on the test's thread in the order the seed draws. For one cluster
// at a time, made before any such operation starts.
class ProcessWorkInCluster {
  public:
    explicit ProcessWorkInCluster(InProcessCluster& cluster);
    ~ProcessWorkInCluster();
    ProcessWorkInCluster(const ProcessWorkInCluster&) = delete;
    ProcessWorkInCluster& operator=(const ProcessWorkInCluster&) = delete;

  private:
    KvxScheduler* const _before;
};

}  // namespace InProcess
