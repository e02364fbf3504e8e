// Three agents of an in-process cluster, each over a stand-in host of its
// own (InProcessHosts.h), its inventory's rows, or all its own rows of the
// program's table, around its cluster manager's; their VMs protected and
// failed over when a host dies; and whole agents that end and boot again.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "brix/qel/cluster/test/InProcessCluster.h"
#include "brix/qel/cluster/test/InProcessHosts.h"
#include "brix/qel/cluster/test/InProcessProtection.h"
#include "brix/qel/inventory/hal/test/HalTestSuite.h"
#include "tools/lumdsim/Objects.h"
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
            return InProcessHosts::kMountPoint + "/ds1/" + vmOf(id) + "/" + vmOf(id) + ".tqx";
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

// Three agents with all their rows, each host running one VM, every VM
// protected as the management server protects it; then a slave's host dies:
// its link is cut, its agent runs nothing more, and its VM goes down with it,
// giving its file lock up. The master declares the host dead and restarts
// its VM on exactly one survivor: at every second each VM runs on exactly
// one host, but for the dead host's while it is down, and no host refuses a
// power-on for a lock another host holds. The cluster's files live on the
// share its hosts report. The same seed runs the same way.
TEST_F(InProcessHostsTest, ADeadSlavesProtectedVmRestartsOnExactlyOneSurvivor) {
    const std::vector<std::string> ids = {"host-a", "host-b", "host-c"};
    const auto vmOf = [](const std::string& id) { return "vm-" + id; };
    std::vector<std::string> vms;
    for (const std::string& id : ids) vms.push_back(vmOf(id));
    KvxTest::LogCapture log;
    struct Run {
        InProcessCluster* cluster = nullptr;
        std::string dead, restartedOn;
    };
    const auto run = [&](const fs::path& share) {
        Run out;
        const Kept& kept = Keep(share, true, ids);
        InProcessHosts& hosts = *kept.hosts;
        InProcessCluster& cluster = *kept.cluster;
        out.cluster = &cluster;
        const InProcess::ProcessWorkInCluster inCluster(cluster);
        const std::string datastore = InProcessHosts::kMountPoint + "/ds1";
        EXPECT_EQ(cluster.datastore, datastore);
        for (const std::string& id : ids) {
            Lumdsim::Inventory& lumd = hosts.Of(id).GetInventory();
            lumd.PowerVm(lumd.CreateVm(vmOf(id), "ds1", true), true);
        }
        std::vector<Host*> slaves;
        Host* master = cluster.ElectAndJoin(slaves);
        if (!master) return out;
        std::vector<std::string> paths;
        for (const std::string& vm : vms)
            paths.push_back(datastore + "/" + vm + "/" + vm + ".tqx");
        EXPECT_EQ(InProcess::Protect(cluster, *master, paths), "");
        const auto check = [&](const std::string& allowed) {
            const std::string broken = hosts.Ownership(vms);
            EXPECT_TRUE(broken.empty() || broken == allowed)
                << broken << " at " << cluster.scheduler.NowUs();
            EXPECT_EQ(hosts.LockedPowerOns(), 0) << "at " << cluster.scheduler.NowUs();
        };
        for (int second = 0; second < 30; ++second) {
            cluster.Second();
            check("");
        }
        // Each host's heartbeat file is on the share its inventory reports.
        for (const std::string& id : ids) {
            bool onShare = false;
            std::lock_guard<std::mutex> hold(cluster.storage.lock);
            for (const auto& [path, node] : cluster.storage.nodes)
                onShare = onShare || (path.rfind(datastore + "/", 0) == 0 &&
                                      path.ends_with("/" + id + "-hb") && node.mtime > 0);
            EXPECT_TRUE(onShare) << id;
        }

        Host* dead = slaves[0];
        out.dead = dead->id;
        dead->cut = true;
        dead->silent = true;
        cluster.scheduler.Hold(dead->id);
        // Its VM stops as the host's power goes: not cleanly, as a user's
        // power-off through the host's API would.
        hosts.Of(dead->id).PowerLoss();
        const std::string down = vmOf(dead->id) + " runs on no host";
        int restartedAt = -1;
        for (int second = 0; second < 180; ++second) {
            cluster.Second();
            check(restartedAt < 0 ? down : "");
            const std::vector<std::string> on = hosts.RunningOn(vmOf(dead->id));
            if (restartedAt < 0 && on.size() == 1) {
                restartedAt = second;
                out.restartedOn = on[0];
            }
            if (restartedAt >= 0 && second >= restartedAt + 30) break;
        }
        EXPECT_EQ(cluster.Reported(master->id, dead->id), SlaveState::Dead);
        EXPECT_GE(restartedAt, 0) << vmOf(dead->id) << " was never restarted";
        EXPECT_NE(out.restartedOn, dead->id);
        for (const std::string& id : ids)
            if (id != dead->id) {
                EXPECT_EQ(hosts.RunningOn(vmOf(id)), std::vector<std::string>{id});
            }
        return out;
    };
    const Run first = run(volumes / "fail-over");
    ASSERT_NE(first.cluster, nullptr);
    // The same seed runs the same way, over a share of its own.
    const Run again = run(volumes / "fail-over-again");
    ASSERT_NE(again.cluster, nullptr);
    EXPECT_EQ(again.dead, first.dead);
    EXPECT_EQ(again.restartedOn, first.restartedOn);
    EXPECT_EQ(again.cluster->scheduler.TraceDigestText(),
              first.cluster->scheduler.TraceDigestText());
    if (HasFailure()) std::cerr << log.Get();
}

// One master, every other agent its slave and live to it; the master or
// null.
Host* Settled(InProcessCluster& cluster) {
    Host* master = cluster.Master();
    if (!master) return nullptr;
    std::map<std::string, Ref<ClusterSlave>> slaves;
    master->cm->GetSlaves(slaves);
    if (slaves.size() + 1 != cluster.net.hosts.size()) return nullptr;
    for (auto& host : cluster.net.hosts) {
        if (host.get() == master) continue;
        auto found = slaves.find(host->id);
        if (!host->cm || host->cm->GetCurState() != ElectionState::Slave ||
            found == slaves.end() || found->second->state != SlaveState::Live)
            return nullptr;
    }
    return master;
}

// A whole agent ends and boots again, over its host, which outlives it; or
// the host loses its power with it (its link cut first, as a machine gone
// dark) and both boot again. Nothing of the old agent runs after its end:
// no trace line of its id is of an entry handed over before, and its
// inventory never hears that its connection to the host closed. The booted
// agent rejoins, one master over all, each a live slave of it; its new
// inventory connects to its own host and holds its VM: running all along
// on that host alone after a crash, off (and off everywhere, as no
// protection was pushed) after the power loss.
TEST_F(InProcessHostsTest, AWholeAgentEndsAndBootsAgainOverTheHostThatOutlivesIt) {
    enum class Fault { SlaveCrash, MasterCrash, SlavePowerLoss };
    struct Case {
        const char* name;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"a slave's agent crashes", Fault::SlaveCrash},
        {"the master's agent crashes", Fault::MasterCrash},
        {"a slave's host loses its power", Fault::SlavePowerLoss},
    };
    const std::vector<std::string> ids = {"host-a", "host-b", "host-c"};
    const auto vmOf = [](const std::string& id) { return "vm-" + id; };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvxTest::LogCapture log;
        const fs::path share = volumes / ("ended-" + std::to_string(++index));
        const Kept& kept = Keep(share, true, ids);
        InProcessHosts& hosts = *kept.hosts;
        InProcessCluster& cluster = *kept.cluster;
        for (const std::string& id : ids) {
            Lumdsim::Inventory& lumd = hosts.Of(id).GetInventory();
            lumd.PowerVm(lumd.CreateVm(vmOf(id), "ds1", true), true);
        }
        // ElectAndJoin answers null after any failure of the test, an
        // earlier case's too: the master is asked for.
        std::vector<Host*> slaves;
        cluster.ElectAndJoin(slaves);
        Host* const master = cluster.Master();
        ASSERT_NE(master, nullptr) << log.Get();
        ASSERT_EQ(slaves.size(), 2u);
        Host& struck = c.fault == Fault::MasterCrash ? *master : *slaves.at(0);
        const std::string vm = vmOf(struck.id);
        const bool powerLoss = c.fault == Fault::SlavePowerLoss;
        // Those that run all along, each on its own host alone.
        std::vector<std::string> running;
        for (const std::string& id : ids)
            if (!powerLoss || id != struck.id) running.push_back(vmOf(id));
        const auto check = [&] {
            EXPECT_EQ(hosts.Ownership(running), "") << "at " << cluster.scheduler.NowUs();
            if (powerLoss) {
                EXPECT_EQ(hosts.RunningOn(vm), std::vector<std::string>{});
            }
        };
        Brix::Inventory::InventoryManagerImpl* const before = InProcessHosts::Inventory(struck);

        // A master is missing until the others elect one anew.
        cluster.checkOneMaster = false;
        if (powerLoss) {
            struck.cut = true;
            cluster.Second();
        }
        const size_t traced = cluster.scheduler.Trace().size();
        const uint64_t handed = cluster.scheduler.Handed();
        cluster.EndAgent(struck, !powerLoss);
        if (powerLoss) hosts.PowerLoss(struck.id);
        for (int second = 0; second < 20; ++second) {
            cluster.Second();
            check();
        }
        if (powerLoss) {
            hosts.PowerOn(struck.id);
            struck.cut = false;
        }
        cluster.MakeAgent(struck);
        cluster.StartAgent(struck);
        Host* now = nullptr;
        for (int second = 0; second < 120 && !now; ++second) {
            cluster.Second();
            check();
            now = Settled(cluster);
        }
        for (int second = 0; second < 5; ++second) {
            cluster.Second();
            check();
        }
        now = Settled(cluster);
        EXPECT_NE(now, nullptr) << "no master over live slaves";
        // A slave rejoins the master it left.
        if (c.fault != Fault::MasterCrash) {
            EXPECT_EQ(now, master);
        }

        const std::vector<std::string> trace = cluster.scheduler.Trace();
        for (size_t i = traced; i < trace.size(); ++i) {
            std::istringstream line(trace[i]);
            std::string at, agent, kind, number;
            line >> at >> agent >> kind >> number;
            if (agent == struck.id) {
                EXPECT_GE(std::stoull(number.substr(1)), handed) << trace[i];
            }
        }
        // The old agent's memory stays as it ended: its inventory never
        // heard that its connection closed.
        EXPECT_TRUE(before->HostConnection().IsConnected());
        Brix::Inventory::InventoryManagerImpl* const after = InProcessHosts::Inventory(struck);
        ASSERT_NE(after, nullptr);
        EXPECT_NE(after, before);
        EXPECT_TRUE(after->HostConnection().IsConnected());
        Ref<Brix::Inventory::Vm> copy;
        const std::string path = InProcessHosts::kMountPoint + "/ds1/" + vm + "/" + vm + ".tqx";
        const bool known = after->GetLocalVmCopy(path, copy);
        EXPECT_TRUE(known) << path;
        if (known) {
            EXPECT_EQ(copy->globalPowerState,
                      powerLoss ? Brix::Inventory::poweredOff : Brix::Inventory::poweredOn);
        }
        if (powerLoss) {
            EXPECT_NE(hosts.Of(struck.id).GetInventory().FindVm(vm), nullptr);
        } else {
            EXPECT_EQ(hosts.RunningOn(vm), std::vector<std::string>{struck.id});
        }
        if (HasFailure()) std::cerr << log.Get();
    }
}


// Whole agents' connections are TLS ones, each end showing its host's
// certificate as the host list names it, as the program's are: a slave that
// fetches a stored object from a peer other than its master, on a
// connection of its own, is answered as a host of the list, not closed on
// as a stranger.
TEST_F(InProcessHostsTest, APeerAnswersAFetchOnTheAskersOwnConnection) {
    const Kept& kept = Keep(volumes / "fetch", false, {"host-a", "host-b", "host-c"});
    InProcessCluster& cluster = *kept.cluster;
    std::vector<Host*> slaves;
    ASSERT_NE(cluster.ElectAndJoin(slaves), nullptr);
    KvxTest::LogCapture log;
    Ref<ClusterManagerImpl> cm = slaves[0]->cm;
    const std::string id = slaves[1]->id, address = slaves[1]->address;
    Brix::SimulatedScheduler& scheduler = cluster.scheduler;
    scheduler.Agent(slaves[0]->id).RunNamedWorkItem("fetch", [cm, id, address, &scheduler] {
        cm->Store().VersionChange(0, cm->Store().GetHostListVersion(), id, address, 8182,
                                  scheduler.NowUs());
    });
    for (int second = 0; second < 3; ++second) cluster.Second();
    const std::string text = log.Get();
    EXPECT_NE(text.find("ClusterManagerImpl::FetchHostList"), std::string::npos) << text;
    EXPECT_EQ(text.find("Fetch message from unregistered connection"), std::string::npos)
        << text;
}

// A simulation's host service faults, on one slave's host of an elected and
// joined cluster: a hung service holds that agent's calls until it runs
// again, and once one has waited past the watch's bound the agent says its
// lumd does not answer, until it does; a slowed one keeps a VM's power-off
// from its inventory for its delay, until it is slow no longer; a reset
// drops the inventory's connection, which connects again. The complete
// state the agent sends a master says its VMs are loaded only while it is
// connected and has loaded them, not from an earlier connection.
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
        InProcessHosts::kMountPoint + "/ds1/vm-" + id + "/vm-" + id + ".tqx";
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
    // The local host's record in the complete state: "loaded", "not
    // loaded", or "unsaid".
    const auto loadedSaid = [&] {
        std::vector<Ref<Brix::Notifications::VmStateChange>> vms;
        std::vector<Ref<Brix::Notifications::DsStateChange>> datastores;
        std::vector<Ref<Brix::Notifications::HostStateChange>> records;
        {
            KvxMutex::Locker hold(inventory->GetInventoryLock());
            inventory->GetAllState(vms, datastores, records);
        }
        for (const auto& record : records)
            if (record->hostId == Brix::Inventory::kLocalHostKey && record->vmsLoaded.IsSet())
                return std::string(record->vmsLoaded.GetValue() ? "loaded" : "not loaded");
        return std::string("unsaid");
    };
    seconds(5);
    ASSERT_TRUE(inventory->HostConnection().IsConnected()) << log.Get();
    ASSERT_EQ(powerSeen(), Brix::Inventory::poweredOn);
    EXPECT_EQ(loadedSaid(), "loaded");
    EXPECT_TRUE(inventory->IsHostAgentAnswering());

    service.Hang(id, true);
    seconds(5);
    EXPECT_GT(lumd.StoppedCount(), 0u);
    EXPECT_TRUE(inventory->IsHostAgentAnswering()) << "within the watch's bound";
    seconds(20);
    EXPECT_FALSE(inventory->IsHostAgentAnswering());
    service.Hang(id, false);
    seconds(30);
    EXPECT_EQ(lumd.StoppedCount(), 0u);
    EXPECT_TRUE(inventory->HostConnection().IsConnected());
    EXPECT_TRUE(inventory->IsHostAgentAnswering());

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
    EXPECT_EQ(loadedSaid(), "not loaded");
    seconds(60);
    EXPECT_TRUE(inventory->HostConnection().IsConnected());
    EXPECT_EQ(loadedSaid(), "loaded");
    if (HasFailure()) std::cerr << log.Get();
}

}  // namespace
