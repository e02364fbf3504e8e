#pragma once
// The agents of an InProcessCluster each over a stand-in host of its own
// (tools/lumdsim/InProcessHost.h), made on the agent's timers with a seed
// drawn from the cluster's, every host over one volumes directory (its
// datastore ds1 a share they all mount); each agent runs its inventory's
// rows, or all its program's rows, around its cluster manager's, in the
// program's order, its host connection pointed at its own host.
//
// The hosts and the inventories their agents' rows made hold those agents'
// timers: a cluster given these is kept, with them, until the process ends.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brix/qel/cluster/test/InProcessCluster.h"
#include "brix/qel/cluster/test/sim/Simulation.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "tools/lumdsim/InProcessHost.h"

namespace InProcess {

class InProcessHosts final : public AgentHosts {
  public:
    // Makes volumes/ds1; needs the core layers started and the schema
    // registered, as an InProcessHost does.
    // With agentRows, each agent runs its own rows of its program's table
    // (its event manager, placement, execution, policies and monitors
    // too), else only its inventory's.
    explicit InProcessHosts(std::string volumes, bool agentRows = false);

    std::vector<QelModuleRow> Rows(Host& host, uint64_t seed) override;
    void Started(Host& host, const std::string& row, bool ok) override;

    Lumdsim::InProcessHost& Of(const std::string& id) { return *_hosts.at(id); }
    // The agent's inventory; null before its row started.
    static Brix::Inventory::InventoryManagerImpl* Inventory(const Host& host);
    // The ids of the hosts whose service reports the VM of that name
    // powered on.
    std::vector<std::string> RunningOn(const std::string& vmName);
    // Empty while each VM named runs on exactly one host, else what broke
    // (as a simulation's ownership check words it).
    std::string Ownership(const std::vector<std::string>& vmNames);

    const std::string volumes;
    const bool agentRows;
    // By host id, each row started in order, with whether it did.
    std::map<std::string, std::vector<std::string>> started;

  private:
    std::map<std::string, std::unique_ptr<Lumdsim::InProcessHost>> _hosts;
    Lumdsim::TicketDirectories _tickets;
};

// A simulation's host service faults on the hosts' services, by host id: a
// hang stops the service (its calls and answers held until it runs again),
// a slow one answers each call delayUs late (in whole milliseconds, rounded
// up), a reset drops its connections and keeps its sessions.
class InProcessHostService final : public Sim::HostService {
  public:
    explicit InProcessHostService(InProcessHosts& hosts) : _hosts(hosts) {}

    void Hang(const std::string& host, bool on) override;
    void Slow(const std::string& host, int64_t delayUs) override;
    void Reset(const std::string& host) override;

  private:
    InProcessHosts& _hosts;
};

}  // namespace InProcess
