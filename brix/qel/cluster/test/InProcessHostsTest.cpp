// Three agents of an in-process cluster, each over a stand-in host of its
// own (InProcessHosts.h), its inventory's rows, or all its own rows of the
// program's table, around its cluster manager's.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "brix/qel/cluster/test/InProcessCluster.h"
#include "brix/qel/cluster/test/InProcessHosts.h"
#include "brix/qel/inventory/hal/test/HalTestSuite.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace Brix::Cluster;
using InProcess::Host;
using InProcess::InProcessCluster;
using InProcess::InProcessHosts;
using Quillet::Ref;

// A cluster over in-process hosts, kept with them until the process ends:
// the inventories their agents' rows made hold the agents' timers.
struct Kept {
    InProcessHosts* hosts;
    InProcessCluster* cluster;
};
Kept& Keep(const fs::path& share, bool agentRows, const std::vector<std::string>& ids) {
    static auto* kept = new std::vector<Kept>;
    auto* hosts = new InProcessHosts(share.string(), agentRows);
    kept->push_back({hosts, new InProcessCluster(ids, nullptr, 97, hosts)});
    return kept->back();
}

class InProcessHostsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { HalTest::SetUpSoap(); }
    void SetUp() override {
        volumes = fs::path(KvxTest::TempDir()) / "in-process-hosts";
        fs::remove_all(volumes);
    }
    void TearDown() override {
        // What the process keeps of the clusters touches their files no
        // more: their schedulers run no more.
        std::error_code ignored;
        fs::remove_all(volumes, ignored);
    }

    fs::path volumes;
};

// Three agents, each host running one VM of its own off the one share, with
// their inventory's rows or all their program's: they elect one master and
// the others join it as before; each agent's rows start in the program's
// order, its inventory connects to its own host and holds its own VM and no
// other's, and the master's inventory learns each slave's VM from what the
// slave sends it. Each VM runs on exactly one host at every second after;
// the same seed runs the same way.
TEST_F(InProcessHostsTest, ThreeAgentsEachHoldTheirOwnHostsVmAndTheMasterLearnsTheSlaves) {
    struct Case {
        const char* name;
        bool agentRows;
        std::vector<std::string> started;
    };
    const std::vector<Case> cases = {
        {"the inventory's rows",
         false,
         {"inventory started", "cluster manager started", "host connection started",
          "cluster manager run started"}},
        {"the agent's rows",
         true,
         {"event manager started", "inventory started", "cluster manager started",
          "placement started", "execution started", "policies started",
          "isolation and host-access monitors started", "host connection started",
          "cluster manager run started"}},
    };
    const std::vector<std::string> ids = {"host-a", "host-b", "host-c"};
    const auto vmOf = [](const std::string& id) { return "vm-" + id; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvxTest::LogCapture log;
        // Elected and joined, then thirty seconds, each VM on its own host.
        const auto run = [&](const fs::path& share) -> const Kept& {
            const Kept& kept = Keep(share, c.agentRows, ids);
            for (const std::string& id : ids) {
                Lumdsim::Inventory& lumd = kept.hosts->Of(id).GetInventory();
                lumd.PowerVm(lumd.CreateVm(vmOf(id), "ds1", true), true);
            }
            std::vector<std::string> vms;
            for (const std::string& id : ids) vms.push_back(vmOf(id));
            std::vector<Host*> joined;
            kept.cluster->ElectAndJoin(joined);
            for (int second = 0; second < 30; ++second) {
                kept.cluster->Second();
                EXPECT_EQ(kept.hosts->Ownership(vms), "")
                    << "at " << kept.cluster->scheduler.NowUs();
            }
            return kept;
        };
        const fs::path share = volumes / (c.agentRows ? "agent" : "inventory");
        const auto pathOf = [&](const std::string& id) {
            return (share / "ds1" / vmOf(id) / (vmOf(id) + ".tqx")).string();
        };
        const Kept& kept = run(share);
        InProcessHosts* const hosts = kept.hosts;
        InProcessCluster* const cluster = kept.cluster;
        for (const std::string& id : ids)
            EXPECT_EQ(hosts->RunningOn(vmOf(id)), std::vector<std::string>{id}) << vmOf(id);
        // The same seed runs the same way, over a share of its own.
        EXPECT_EQ(run(volumes / (c.agentRows ? "agent-again" : "inventory-again"))
                      .cluster->scheduler.TraceDigestText(),
                  cluster->scheduler.TraceDigestText());
        Host* master = cluster->Master();
        std::vector<Host*> slaves;
        for (auto& host : cluster->net.hosts)
            if (host.get() != master) slaves.push_back(host.get());
        ASSERT_NE(master, nullptr) << log.Get();
        ASSERT_EQ(slaves.size(), 2u);

        for (auto& own : cluster->net.hosts) {
            SCOPED_TRACE(own->id);
            EXPECT_EQ(hosts->started[own->id], c.started);
            Brix::Inventory::InventoryManagerImpl* inventory = InProcessHosts::Inventory(*own);
            ASSERT_NE(inventory, nullptr);
            EXPECT_TRUE(inventory->HostConnection().IsConnected());
            for (const std::string& id : ids) {
                Ref<Brix::Inventory::Vm> vm;
                const bool known = inventory->GetLocalVmCopy(pathOf(id), vm);
                EXPECT_EQ(known, id == own->id) << pathOf(id);
                if (known) {
                    EXPECT_EQ(vm->globalPowerState, Brix::Inventory::poweredOn);
                }
            }
        }
        Brix::Inventory::InventoryManagerImpl* held = InProcessHosts::Inventory(*master);
        for (Host* slave : slaves) {
            std::vector<Ref<Brix::Inventory::Vm>> vms;
            held->GetHostVms(slave->id, vms);
            std::vector<std::string> paths;
            for (const auto& vm : vms) paths.push_back(vm->id);
            EXPECT_EQ(paths, std::vector<std::string>{pathOf(slave->id)}) << slave->id;
        }
        if (HasFailure()) std::cerr << log.Get();
    }
}

// A simulation's host service faults, on one slave's host of an elected and
// joined cluster: a hung service holds that agent's calls until it runs
// again; a slowed one keeps a VM's power-off from its inventory for its
// delay, until it is slow no longer; a reset drops the inventory's
// connection, which connects again.
TEST_F(InProcessHostsTest, AHostServiceFaultStrikesTheAgentOverThatHost) {
    KvxTest::LogCapture log;
    const std::vector<std::string> ids = {"host-a", "host-b", "host-c"};
    const Kept& kept = Keep(volumes / "service", false, ids);
    InProcessHosts* const hosts = kept.hosts;
    InProcessCluster* const cluster = kept.cluster;
    InProcess::InProcessHostService service(*hosts);
    std::map<std::string, std::string> vmIds;
    for (const std::string& id : ids) {
        Lumdsim::Inventory& inventory = hosts->Of(id).GetInventory();
        vmIds[id] = inventory.CreateVm("vm-" + id, "ds1", true);
        inventory.PowerVm(vmIds[id], true);
    }
    std::vector<Host*> slaves;
    ASSERT_NE(cluster->ElectAndJoin(slaves), nullptr) << log.Get();
    ASSERT_FALSE(slaves.empty());
    Host* const agent = slaves.front();
    const std::string id = agent->id;
    Lumdsim::InProcessHost& lumd = hosts->Of(id);
    const std::string vmId = vmIds[id];
    const std::string vmPath =
        (volumes / "service" / "ds1" / ("vm-" + id) / ("vm-" + id + ".tqx")).string();
    const auto seconds = [&](int count) {
        for (int second = 0; second < count; ++second) cluster->Second();
    };
    Brix::Inventory::InventoryManagerImpl* const inventory =
        InProcessHosts::Inventory(*agent);
    ASSERT_NE(inventory, nullptr);
    const auto powerSeen = [&] {
        Ref<Brix::Inventory::Vm> vm;
        return inventory->GetLocalVmCopy(vmPath, vm) ? vm->globalPowerState
                                                     : Brix::Inventory::unknown;
    };
    seconds(5);
    ASSERT_TRUE(inventory->HostConnection().IsConnected()) << log.Get();
    ASSERT_EQ(powerSeen(), Brix::Inventory::poweredOn);

    service.Hang(id, true);
    seconds(5);
    EXPECT_GT(lumd.StoppedCount(), 0u);
    service.Hang(id, false);
    seconds(30);
    EXPECT_EQ(lumd.StoppedCount(), 0u);
    EXPECT_TRUE(inventory->HostConnection().IsConnected());

    service.Slow(id, 10'000'000);
    lumd.GetInventory().PowerVm(vmId, false);
    seconds(5);
    EXPECT_EQ(powerSeen(), Brix::Inventory::poweredOn);
    seconds(20);
    EXPECT_EQ(powerSeen(), Brix::Inventory::poweredOff);
    // No longer slow: the power-on comes as soon as ever.
    service.Slow(id, 0);
    lumd.GetInventory().PowerVm(vmId, true);
    seconds(5);
    EXPECT_EQ(powerSeen(), Brix::Inventory::poweredOn);

    service.Reset(id);
    seconds(1);
    EXPECT_FALSE(inventory->HostConnection().IsConnected());
    seconds(60);
    EXPECT_TRUE(inventory->HostConnection().IsConnected());
    if (HasFailure()) std::cerr << log.Get();
}

}  // namespace
