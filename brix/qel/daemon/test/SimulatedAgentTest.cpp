// One agent's modules started from its rows on a simulated scheduler, in a
// context made as a simulated cluster's (its own files, settings, pings and
// network), over a stand-in host service on that agent's timers: the host
// connection row connects the inventory to its host, and the update chain
// brings it the host's datastore and its running VM, every step an entry of
// the scheduler on the test's thread and clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/cluster/test/InProcessCluster.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/AgentSettings.h"
#include "brix/qel/common/SimulatedScheduler.h"
#include "brix/qel/daemon/AgentModules.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/test/HalTestSuite.h"
#include "brix/qel/inventory/hal/test/InProcessEndpoints.h"
#include "brix/qel/inventory/test/SlaveCluster.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/MsgLib.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "tools/lumdsim/InProcessHost.h"

namespace {

namespace fs = std::filesystem;
using Brix::Inventory::InventoryManagerImpl;
using Brix::Notifications::HostAgentCnxChange;
using Brix::Notifications::Notification;
using Brix::Notifications::NotificationHandler;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;

constexpr int64_t kUs = 1'000'000;

// A host's ticket directory, of the test's own beside the volumes.
std::string TicketsOf(const fs::path& volumes, const std::string& host) {
    static Lumdsim::TicketDirectories made;
    return made.Make(volumes.string(), host);
}

// What the agent's inventory publishes on its bus: the connection states
// of its host agent and the power states of its VMs (by their files'
// names), each with the simulated time it came at; and those that came off
// the thread that drives the scheduler, as work handed past the agent's
// timers would.
class Published final : public NotificationHandler<HostAgentCnxChange>,
                        public NotificationHandler<VmStateChange>,
                        public Quillet::ObjectImpl {
  public:
    explicit Published(Brix::SimulatedScheduler& sim) : _sim(sim) {}

    void Handle(const Notification<HostAgentCnxChange>* notification) override {
        for (const auto& change : notification->changes)
            Add("host agent " + std::to_string(change->state));
    }
    void Handle(const Notification<VmStateChange>* notification) override {
        for (const auto& change : notification->changes)
            if (change->pwrState.IsSet())
                Add("vm " + fs::path(change->id).filename().string() + " power " +
                    std::to_string(static_cast<int>(change->pwrState.GetValue())));
    }

    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> hold(_lock);
        return _notes;
    }
    std::vector<std::string> OffDriver() {
        std::lock_guard<std::mutex> hold(_lock);
        return _offDriver;
    }

  private:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> hold(_lock);
        _notes.push_back(std::to_string(_sim.NowUs()) + ": " + what);
        if (std::this_thread::get_id() != _driver) _offDriver.push_back(what);
    }

    Brix::SimulatedScheduler& _sim;
    const std::thread::id _driver = std::this_thread::get_id();
    std::mutex _lock;
    std::vector<std::string> _notes, _offDriver;
};

// What the agent's inventory held once the run was over.
struct AgentRun {
    std::vector<std::string> started;  // the rows, each with whether it started
    bool connected = false;
    size_t datastores = 0;
    bool vmKnown = false;
    bool vmPoweredOn = false;
    std::vector<std::string> published, offDriver;
    // Whether the agent's election heard of the host connection; unset
    // without a cluster manager.
    std::optional<bool> electionHeardHost;
    std::string log;
    std::string digest;
};

// The scheduler of a simulated cluster and the host of its agent "host-a",
// on that agent's timers, with those of the other agents added. Kept until
// the process ends, as the inventories their Inits made are, which hold
// their agents' contexts and so those timers.
struct Simulation {
    Simulation(uint64_t seed, const Lumdsim::Settings& settings)
        : sim(seed),
          host(settings, nullptr, &sim.Agent("host-a"), seed,
               [this] { return sim.UtcUs(); }),
          storage(std::make_shared<InMemory::MemoryStorage>(
              [this] { return sim.UtcUs(); }, std::vector<std::string>{"/vol"})),
          net(sim) {}

    static Simulation& Kept(uint64_t seed, const Lumdsim::Settings& settings) {
        static auto* kept = new std::vector<Simulation*>;
        kept->push_back(new Simulation(seed, settings));
        return *kept->back();
    }

    // The host of the agent called settings.hostName, on its timers.
    Lumdsim::InProcessHost& AddHost(const Lumdsim::Settings& settings, uint64_t seed) {
        more.push_back(std::make_unique<Lumdsim::InProcessHost>(
            settings, nullptr, &sim.Agent(settings.hostName), seed,
            [this] { return sim.UtcUs(); }));
        return *more.back();
    }

    Brix::SimulatedScheduler sim;
    Lumdsim::InProcessHost host;
    std::vector<std::unique_ptr<Lumdsim::InProcessHost>> more;
    // The agent's own files and cluster network, as a simulated cluster's.
    std::shared_ptr<InMemory::MemoryStorage> storage;
    InProcess::Network net;
};

// The context of the agent on host name, the index-th of the simulated
// cluster's, as that cluster makes it, with a bus of its own that published
// hears.
Ref<Brix::AgentContext> AgentContextOf(Simulation& simulation, const std::string& name,
                                       size_t index, Published& published) {
    Brix::SimulatedScheduler* const sim = &simulation.sim;
    KvxScheduler* const timers = &sim->Agent(name);
    Ref<Brix::Notifications::Bus> bus(new Brix::Notifications::Bus);
    bus->AddListener<HostAgentCnxChange>(&published);
    bus->AddListener<VmStateChange>(&published);
    return new Brix::AgentContext(
        *timers, [sim] { return sim->UtcUs(); },
        new InMemory::HostFiles(simulation.storage, name, timers), bus, nullptr,
        new MsgLib::ListenerTable, InProcess::InProcessSettings(),
        std::make_shared<InMemory::MemoryPings>(*timers,
                                                [](const std::string&) { return true; }),
        std::make_shared<InProcess::HostNetwork>(
            simulation.net, name, InProcess::AddressOf(index), *timers,
            Brix::Cluster::ElectionSettings().msgFrequencyUs));
}

// The rows named of the agent's table started by the first work item of its
// timers, as its main thread would, each noted in started (which outlives
// that item) with whether it did; its inventory's lumd is host.
void StartRows(Brix::AgentContext& agent, Lumdsim::InProcessHost& host,
               const std::vector<std::string>& rows, std::vector<std::string>& started) {
    const Ref<Brix::AgentContext> context(&agent);
    auto table = std::make_shared<const QelModuleTable>(QelModules_Table(QelAgent_Rows(context)));
    Lumdsim::InProcessHost* const lumd = &host;
    context->Timers().RunNamedWorkItem("start", [context, table, lumd, rows, &started] {
        for (const QelModuleRow& row : table->rest) {
            const std::string name = row.name;
            if (std::find(rows.begin(), rows.end(), name) == rows.end()) continue;
            const bool ok = row.start();
            started.push_back(name + (ok ? " started" : " failed"));
            if (!ok) return;
            // Where the agent's lumd is: its own host, in this process.
            if (name == "inventory")
                static_cast<InventoryManagerImpl*>(context->Peers().Inventory())
                    ->HostConnection()
                    .SetEndpoints(std::make_shared<HalTest::InProcessEndpoints>(
                        lumd->GetConnectionSpec()));
        }
    });
}

// The agent's rows started on the simulated scheduler, over its host, whose
// datastore ds1 holds vm1, running; the run is forUs long. The host drops
// every connection at resetAtUs unless it is negative.
AgentRun RunAgent(uint64_t seed, const fs::path& volumes, int64_t forUs,
                  const std::vector<std::string>& rows, int64_t resetAtUs = -1) {
    AgentRun run;
    KvxTest::LogCapture log;
    Lumdsim::Settings settings;
    settings.volumes = volumes.string();
    settings.hostName = "host-a";
    settings.heartbeatIntervalMs = 0;
    settings.ticketDirectory = TicketsOf(volumes, settings.hostName);
    Simulation& simulation = Simulation::Kept(seed, settings);
    Brix::SimulatedScheduler* const sim = &simulation.sim;
    Lumdsim::InProcessHost* const host = &simulation.host;
    const std::string vmId = host->GetInventory().CreateVm("vm1", "ds1", true);
    host->GetInventory().PowerVm(vmId, true);

    Ref<Published> published(new Published(*sim));
    const Ref<Brix::AgentContext> context =
        AgentContextOf(simulation, "host-a", 0, *published);
    StartRows(*context, *host, rows, run.started);
    // The test's reset, at its instant on the simulated clock.
    if (resetAtUs >= 0)
        sim->Agent("test").ScheduleTimer([host] { host->ResetConnections(); }, resetAtUs);
    sim->RunFor(forUs);

    auto* inventory = static_cast<InventoryManagerImpl*>(context->Peers().Inventory());
    if (inventory) {
        run.connected = inventory->HostConnection().IsConnected();
        std::vector<Ref<Brix::Inventory::Datastore>> datastores;
        inventory->GetLocalDatastores(datastores);
        run.datastores = datastores.size();
        Ref<Brix::Inventory::Vm> vm;
        run.vmKnown =
            inventory->GetLocalVmCopy((volumes / "ds1" / "vm1" / "vm1.tqx").string(), vm);
        run.vmPoweredOn = vm && vm->globalPowerState == Brix::Inventory::poweredOn;
    }
    if (auto* cluster =
            dynamic_cast<Brix::Cluster::ClusterManagerImpl*>(context->Peers().Cluster()))
        if (Brix::Cluster::ClusterElection* election = cluster->GetElection())
            run.electionHeardHost =
                !(election->GetUninitializedReasons() & Brix::Cluster::kReasonHostAgent);
    run.published = published->Notes();
    run.offDriver = published->OffDriver();
    run.log = log.Get();
    run.digest = sim->TraceDigestText();
    // A host that goes keeps its running VMs' file locks: the next run's
    // host would find vm1 locked.
    host->GetInventory().PowerVm(vmId, false);
    return run;
}

class SimulatedAgentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { HalTest::SetUpSoap(); }

    // The inventory's connection lines are verbose ones.
    void SetUp() override {
        _level = Quillet::Service::GetDefaultLogger()->GetLevel();
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Verbose);
        volumes = fs::path(KvxTest::TempDir()) / "simulated-agent";
        fs::remove_all(volumes);
        fs::remove_all(volumes.string() + "-tickets");
        fs::create_directories(volumes / "ds1");
    }
    void TearDown() override {
        Quillet::Service::GetDefaultLogger()->SetLevel(_level);
        std::error_code ignored;
        fs::remove_all(volumes, ignored);
        fs::remove_all(volumes.string() + "-tickets", ignored);
    }

    fs::path volumes;

  private:
    int32_t _level = 0;
};

// The agent's inventory rows, alone or among all the agent's rows, started
// by the first work item of its scheduler, connect to its host and learn
// the host's datastore and running VM: the connection's calls, its update
// chain and the inventory's update queue all run as the scheduler's
// entries, so what the inventory publishes comes on the test's thread at
// its instant on the simulated clock; with the cluster manager's rows its
// election hears of the connection. A host that drops its connections is
// lost at once and connected again a monitor period later (20 s), the VM
// learnt anew. The same seed runs the same way.
TEST_F(SimulatedAgentTest,
       TheAgentsRowsConnectToTheHostAndLearnItsVmOnTheSchedulersClock) {
    const std::vector<std::string> agentRows = {"event manager",
                                                "inventory",
                                                "cluster manager",
                                                "placement",
                                                "execution",
                                                "policies",
                                                "isolation and host-access monitors",
                                                "host connection",
                                                "cluster manager run"};
    const std::vector<std::string> connected = {"0: host agent 2",
                                                "0: vm vm1.tqx power 0"};
    std::vector<std::string> reconnected = connected;
    for (const char* more : {"10000000: host agent 0", "30000000: host agent 2",
                             "30000000: vm vm1.tqx power 0"})
        reconnected.push_back(more);
    struct Case {
        const char* name;
        std::vector<std::string> rows;  // in the agent's start order
        int64_t resetAtUs;
        std::vector<std::string> published;
        std::optional<bool> electionHeardHost;
    };
    const std::vector<Case> cases = {
        {"the inventory's rows",
         {"inventory", "host connection"},
         -1,
         connected,
         std::nullopt},
        {"the agent's rows, with its event manager's", agentRows, -1, connected, true},
        {"the agent's rows, over a host that drops its connections", agentRows, 10 * kUs,
         reconnected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentRun run = RunAgent(97, volumes, 60 * kUs, c.rows, c.resetAtUs);
        std::vector<std::string> started;
        for (const std::string& row : c.rows) started.push_back(row + " started");
        EXPECT_EQ(run.started, started);
        for (const char* line :
             {"Connected to lumd", "The VMs of this host are loaded from lumd"})
            EXPECT_NE(run.log.find(line), std::string::npos) << line;
        EXPECT_TRUE(run.connected);
        EXPECT_EQ(run.datastores, 1u);
        EXPECT_TRUE(run.vmKnown);
        EXPECT_TRUE(run.vmPoweredOn);
        EXPECT_EQ(run.published, c.published);
        EXPECT_TRUE(run.offDriver.empty()) << ::testing::PrintToString(run.offDriver);
        EXPECT_EQ(run.electionHeardHost, c.electionHeardHost);
        EXPECT_EQ(RunAgent(97, volumes, 60 * kUs, c.rows, c.resetAtUs).digest,
                  run.digest);
    }
}

// Two agents in one process on the one scheduler, each over its own host,
// both hosts over one share and each running a VM of its own, and each
// agent a slave of a master of its own: the inventory of each holds its
// host's VM and not the other's, on its own host connection, publishes to
// its own bus, and sends the VM's power-off to its own master alone. Neither
// agent's inventory is the process's, whose hooks (the inventory, the
// change target and the host connection reached without an agent) stay
// untouched.
TEST_F(SimulatedAgentTest, TwoAgentsInOneProcessEachKeepToTheirOwnHostBusAndMaster) {
    struct Agent {
        Agent(const char* name, const char* vm) : name(name), vm(vm) {}
        const char* name;
        const char* vm;
        Lumdsim::InProcessHost* host = nullptr;
        std::string vmId;  // lumd's
        Ref<Published> published;
        Ref<Brix::AgentContext> context;
        Ref<ClusterTest::FakeConnection> master;
        Ref<Brix::Cluster::ClusterManager> cluster;
        std::vector<std::string> started;

        InventoryManagerImpl* Inventory() const {
            return static_cast<InventoryManagerImpl*>(context->Peers().Inventory());
        }
        std::string VmPath(const fs::path& volumes) const {
            return (volumes / "ds1" / vm / (std::string(vm) + ".tqx")).string();
        }
    };
    Agent agents[2] = {{"host-a", "vma"}, {"host-b", "vmb"}};
    Lumdsim::Settings settings;
    settings.volumes = volumes.string();
    settings.heartbeatIntervalMs = 0;
    settings.hostName = agents[0].name;
    settings.ticketDirectory = TicketsOf(volumes, settings.hostName);
    Simulation& simulation = Simulation::Kept(97, settings);
    settings.hostName = agents[1].name;
    settings.ticketDirectory = TicketsOf(volumes, settings.hostName);
    agents[0].host = &simulation.host;
    agents[1].host = &simulation.AddHost(settings, 97);
    for (size_t i = 0; i < 2; ++i) {
        Agent& agent = agents[i];
        agent.vmId = agent.host->GetInventory().CreateVm(agent.vm, "ds1", true);
        agent.host->GetInventory().PowerVm(agent.vmId, true);
        agent.published = new Published(simulation.sim);
        agent.context = AgentContextOf(simulation, agent.name, i, *agent.published);
        agent.master = new ClusterTest::FakeConnection;
        agent.cluster = InventoryTest::SlaveOf(agent.master.GetPtr());
        agent.context->Peers().Install(agent.cluster.GetPtr());
        StartRows(*agent.context, *agent.host, {"inventory", "host connection"},
                  agent.started);
    }
    simulation.sim.RunFor(60 * kUs);
    for (Agent& agent : agents) {
        ASSERT_TRUE(agent.Inventory()) << agent.name;
        agent.Inventory()->QueueClusterChange(Brix::ClusterInfo::Slave);
    }
    simulation.sim.RunFor(kUs);
    for (Agent& agent : agents) agent.host->GetInventory().PowerVm(agent.vmId, false);
    simulation.sim.RunFor(30 * kUs);

    for (size_t i = 0; i < 2; ++i) {
        const Agent& own = agents[i];
        const Agent& other = agents[1 - i];
        SCOPED_TRACE(own.name);
        EXPECT_EQ(own.started,
                  (std::vector<std::string>{"inventory started", "host connection started"}));
        InventoryManagerImpl* inventory = own.Inventory();
        EXPECT_EQ(&inventory->HostConnection(), own.context->Peers().HostConnection());
        EXPECT_NE(&inventory->HostConnection(), &other.Inventory()->HostConnection());
        EXPECT_TRUE(inventory->HostConnection().IsConnected());
        Ref<Brix::Inventory::Vm> vm;
        ASSERT_TRUE(inventory->GetLocalVmCopy(own.VmPath(volumes), vm));
        EXPECT_EQ(vm->globalPowerState, Brix::Inventory::poweredOff);
        EXPECT_FALSE(inventory->GetLocalVmCopy(other.VmPath(volumes), vm));

        const std::string ownFile = std::string(own.vm) + ".tqx";
        const std::string otherFile = std::string(other.vm) + ".tqx";
        const std::vector<std::string> published = own.published->Notes();
        const auto mentions = [](const std::string& text, const std::string& file) {
            return text.find(file) != std::string::npos;
        };
        EXPECT_TRUE(std::any_of(published.begin(), published.end(), [&](const auto& note) {
            return mentions(note, "vm " + ownFile + " power ");
        })) << ::testing::PrintToString(published);
        for (const std::string& note : published) EXPECT_FALSE(mentions(note, otherFile)) << note;

        std::vector<std::string> sent;
        {
            std::lock_guard<std::mutex> hold(own.master->lock);
            for (const auto& [type, payload] : own.master->sent) sent.push_back(payload);
        }
        // The full state on becoming a slave, and the power-off after it.
        EXPECT_GE(std::count_if(sent.begin(), sent.end(),
                                [&](const std::string& text) { return mentions(text, ownFile); }),
                  2)
            << ::testing::PrintToString(sent);
        for (const std::string& text : sent) EXPECT_FALSE(mentions(text, otherFile)) << text;

        EXPECT_NE(Brix::Inventory::InventoryManager::GetInstance(), inventory);
        EXPECT_NE(Brix::Inventory::GetChangeTarget(),
                  static_cast<Brix::Inventory::ChangeTarget*>(inventory));
        EXPECT_NE(HalCnx::Get().GetPtr(), &inventory->HostConnection());
    }
    HalCnx::Install(nullptr);
    for (Agent& agent : agents) agent.context->Peers().Uninstall(agent.cluster.GetPtr());
}

}  // namespace
