// Two agents in one process, each with its own context on one steppable
// clock: every module made over an agent's context reaches that agent's
// cluster manager, never the other's nor a process-wide one.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterModule.h"
#include "brix/qel/cluster/ProcessNetwork.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/membership/ClusterMembership.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/execution/StartSecondaryAction.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/test/UpdateSets.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"
#include "brix/qel/placement/PlacementManager.h"
#include "brix/qel/policies/LocalIsolationPolicy.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/PolicyManager.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "brix/qel/service/EventManagerImpl.h"
#include "brix/qel/service/QelDump.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Writer.h"

// AgentPeersServiceLinks.cpp: the cluster manager of the service object's
// default links.
std::string ServiceLinksHostId(const Quillet::Ref<Brix::AgentContext>& context);
// The caller has to keep the returned object: it holds the service object and the dump listener,
// and dropping it ends the listening. Each dump written on the agent's bus adds its reason to the
// shared list.
Quillet::Ref<Quillet::Object> StartAgentServiceObject(
    const Quillet::Ref<Brix::AgentContext>& context,
    std::shared_ptr<std::vector<uint32_t>> reasons);
// The service object's default links, and the service object, asked for
// without an agent.
void ServiceLinksWithoutAgent();
void StartServiceObjectWithoutAgent();

namespace {

using Brix::Cluster::ClusterManagerImpl;
using Quillet::Ref;

// Without a bus of its own the agent's is the process's.
struct Agent {
    // Makes the agent's cluster manager and inventory over one context and installs both in its
    // peers, so that a module given only the context can find them. The id is the mark the tests
    // look for: a module that reached the wrong agent would answer with the other one's.
    Agent(Brix::SteppableScheduler& clock, const std::string& id,
          Ref<Brix::Notifications::Bus> bus = nullptr)
        : context(new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr,
                                         std::move(bus))),
          cluster(new ClusterManagerImpl(Brix::Cluster::ClusterSettings(), clock.NowUs(),
                                         context)) {
        cluster->SetHostId(id);
        // What ClusterManager::Init and InventoryManager::Init do for their
        // agent.
        context->Peers().Install(cluster.GetPtr());
        // The cast names the interface under which the peers keep the inventory, not its
        // implementing class.
        context->Peers().Install(static_cast<Brix::Inventory::InventoryManager*>(inventory.GetPtr()));
    }
    // Must stay the first member: members are made in the order of declaration, and both the
    // cluster manager and the inventory are built from the context.
    Ref<Brix::AgentContext> context;
    Ref<ClusterManagerImpl> cluster;
    Ref<Brix::Inventory::InventoryManagerImpl> inventory{
        new Brix::Inventory::InventoryManagerImpl(context)};
};

// The agent's policy manager, started once, as the module start does.
Brix::Policies::PolicyManager& Policies(const Ref<Brix::AgentContext>& context) {
    // Init runs only while the context's peers have no policy manager, so readers that share a
    // context also share the one started first.
    if (!context->Peers().Policies()) Brix::Policies::PolicyManager::Init(context);
    return *context->Peers().Policies();
}

// The host id each module of an agent reads from its cluster manager.
using HostIdOf = std::function<std::string(const Ref<Brix::AgentContext>&)>;

// One module and the way to ask it for the host id; the module's name appears only in failure
// messages.
struct Reader {
    const char* module;
    HostIdOf hostId;
};

// Each reader starts from the context alone. Some make a short-lived module over it and ask that,
// others start a module that stays in the agent's peers, and both must end at the cluster manager
// installed there. The same list serves the test in which that manager is gone, where the expected
// answer is an empty id.
std::vector<Reader> Readers() {
    return {
        {"inventory",
         [](const Ref<Brix::AgentContext>& context) {
             // A second inventory beside the one in Agent, dropped on return. It is given nothing
             // but the context, so that is its only way to the right cluster manager.
             Ref<Brix::Inventory::InventoryManagerImpl> inventory(
                 new Brix::Inventory::InventoryManagerImpl(context));
             return inventory->GetClusterHostId();
         }},
        {"isolation policy",
         [](const Ref<Brix::AgentContext>& context) {
             return Brix::Policies::MakeAgentIsolationServices(context)->GetMyHostId();
         }},
        {"monitors",
         [](const Ref<Brix::AgentContext>& context) {
             return Brix::Monitor::MakeAgentMonitorServices(context)->GetMyHostId();
         }},
        {"event manager",
         [](const Ref<Brix::AgentContext>& context) {
             return DefaultEventManagerLinks(context).hostId();
         }},
        {"service object", ServiceLinksHostId},
        {"VM operations",
         [](const Ref<Brix::AgentContext>& context) {
             return Brix::Policies::VmOperations::MakeAgentVmOperations(*context)
                 ->GetMyHostId();
         }},
        {"policy manager's VM operations",
         [](const Ref<Brix::AgentContext>& context) {
             // Goes through the started policy manager instead of a fresh set of operations, which
             // checks that the manager passed its own context on to its parts.
             return Policies(context).GetVmcpVmOpManager()->Agent().GetMyHostId();
         }},
        {"placement",
         [](const Ref<Brix::AgentContext>& context) {
             // Started once per agent; a second start keeps the first.
             EXPECT_TRUE(Brix::Placement::PlacementManager::Init(context));
             EXPECT_TRUE(Brix::Placement::PlacementManager::Init(context));
             Brix::Placement::PlacementManager* placement = context->Peers().Placement();
             // The fallback text equals neither a host id nor the empty id, so a missing placement
             // manager fails the comparison with its cause in the message instead of crashing.
             return placement ? placement->GetMyHostId() : std::string("no placement");
         }},
    };
}

// Records the host id the cluster manager tells it.
class HostIdEvents final : public EventManager, public Quillet::ObjectImpl {
  public:
    // Keeps only the last id told. The other methods do nothing and are there because the
    // interface asks for them.
    void SetHostId(const std::string& id) override { hostId = id; }
    void SetLocalHost(Zund::Event::Event*) override {}
    void AppendEvent(Zund::Event::Event*) override {}
    void SendEventToMaster(Zund::Event::Event*) override {}
    std::string hostId;
};

// Both agents are alive at once and each reader is put to both. A module that read a process-wide
// instance would give one id for the two contexts, so at least one of the two comparisons would
// fail.
TEST(AgentPeers, EachAgentsModulesReachTheirOwnClusterManager) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    for (const Reader& reader : Readers()) {
        EXPECT_EQ("host-a", reader.hostId(a.context)) << reader.module;
        EXPECT_EQ("host-b", reader.hostId(b.context)) << reader.module;
    }
}

// A module made without its agent's context is refused, never made over the
// process's agent: nothing of it joins the process agent's peers.
TEST(AgentPeers, AModuleWithoutItsAgentIsRefused) {
    KvxTest::ConfigPath();
    using Brix::Inventory::InventoryManager;
    using Brix::Inventory::InventoryManagerImpl;
    using Brix::Policies::PolicyManager;
    // Each entry wraps its call in a function, so that the exception is thrown inside EXPECT_THROW
    // and not while the table is built.
    const struct {
        const char* module;
        std::function<void()> make;
    } modules[] = {
        {"policy manager", [] { Ref<PolicyManager> made(new PolicyManager(nullptr)); }},
        {"policy module start", [] { PolicyManager::Init(nullptr); }},
        {"inventory",
         [] { Ref<InventoryManagerImpl> made(new InventoryManagerImpl(nullptr)); }},
        {"inventory module start", [] { InventoryManager::Init(nullptr); }},
        {"service object's links", ServiceLinksWithoutAgent},
        {"service object", StartServiceObjectWithoutAgent},
        {"cluster manager start", [] { Brix::Cluster::ClusterManager::Init(nullptr); }},
        {"cluster rows", [] { Brix::Cluster::ClusterModuleRows(nullptr); }},
        {"agent rows", [] { Brix::Inventory::AgentModuleRows(nullptr); }},
        {"placement start", [] { Brix::Placement::PlacementManager::Init(nullptr); }},
        {"execution start", [] { Brix::Execution::ExecutionManagerImpl::Init(nullptr); }},
        {"failover host",
         [] {
             // This inventory gets a proper context, which leaves the null context passed on the
             // next line as the one to be refused.
             const Ref<InventoryManagerImpl> inventory(
                 new InventoryManagerImpl(Brix::MakeProcessAgentContext()));
             Brix::Execution::InventoryFailoverHost(*inventory, nullptr);
         }},
        {"isolation policy's services",
         [] { Brix::Policies::MakeAgentIsolationServices(nullptr); }},
        {"monitors' services", [] { Brix::Monitor::MakeAgentMonitorServices(nullptr); }},
    };
    // Held by reference, so the second call of peers below sees the state after the attempts and
    // not a copy from before them.
    const Brix::AgentPeers& process = Brix::ProcessAgentPeers();
    // Reads the seven peers as plain addresses in a fixed order, so that two readings can be
    // compared in one step.
    const auto peers = [&process] {
        return std::vector<const void*>{
            process.Policies(), process.Inventory(), process.HostConnection(),
            process.Service(),  process.Cluster(),   process.Placement(),
            process.Execution()};
    };
    // The process's peers need not be empty here, as other tests in this process may have filled
    // them. The test therefore compares before with after instead of expecting nulls.
    const std::vector<const void*> before = peers();
    for (const auto& module : modules)
        EXPECT_THROW(module.make(), std::invalid_argument) << module.module;
    // A throw alone is not enough: a module could install itself first and be refused afterwards,
    // and this comparison would show it.
    EXPECT_EQ(before, peers());
}

// Each agent's policies read its own inventory: its policy inventory, its
// VM operations, the policy manager's operation managers and the VM lookup
// of its configuration cache find the VM of that agent's inventory alone,
// never the other agent's nor the one of the process's agent.
TEST(AgentPeers, EachAgentsPoliciesReadTheirOwnInventory) {
    // Three inventories each hold one VM: those of the two agents and that of the process's agent.
    // The third is there to catch a module that falls back on the process's peers, which would
    // find "vm-process".
    KvxTest::ConfigPath();
    using Brix::Inventory::InventoryManagerImpl;
    using Brix::Inventory::Vm;
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    const Ref<InventoryManagerImpl> process(
        new InventoryManagerImpl(Brix::MakeProcessAgentContext()));
    // Left again when it goes.
    Brix::ProcessAgentPeers().Install(
        static_cast<Brix::Inventory::InventoryManager*>(process.GetPtr()));
    // A VM registered on the agent's own host.
    auto record = [](InventoryManagerImpl& inventory, const std::string& id) {
        // The record is added from outside the inventory's own methods, so its lock is held for
        // the change.
        KvxMutex::Locker hold(inventory.GetInventoryLock());
        Ref<Vm> vm(new Vm(id));
        vm->localLumdMoId = "moid-" + id;
        inventory.AddVmToHost(vm, Brix::Inventory::kLocalHostKey, vm->localLumdMoId);
    };
    record(*a.inventory, "vm-a");
    record(*b.inventory, "vm-b");
    record(*process, "vm-process");

    using Finds = std::function<bool(const Ref<Brix::AgentContext>&, const std::string&)>;
    using Brix::Policies::PolicyManager;
    using Brix::Policies::VmOperations::VmOperationsManager;
    using Manager = VmOperationsManager* (PolicyManager::*)() const;
    // Turns a getter of the policy manager and a lookup into one reader. With GetGlobalVmOpManager
    // and inventoryOf, a call for agent A and "vm-a" fetches A's policy manager, takes its global
    // operations manager and looks up "vm-a" in that one's policy inventory. Both parts are
    // captured by value, because the reader is used after this function has returned.
    auto managers = [](Manager manager, auto finds) -> Finds {
        return [manager, finds](const Ref<Brix::AgentContext>& context,
                                const std::string& id) {
            return finds(*(Policies(context).*manager)(), id);
        };
    };
    // Asks the manager's policy inventory. Only the answer found or not found counts; the VM
    // itself is dropped.
    auto inventoryOf = [](VmOperationsManager& manager, const std::string& id) {
        Ref<Vm> vm;
        return manager.PolicyInventory().LookupVm(id, vm);
    };
    // Asks the same manager by its other way, the agent's operations it holds. The two are
    // separate objects, so one could be wired to the right agent and the other not.
    auto agentOf = [](VmOperationsManager& manager, const std::string& id) {
        Ref<Vm> vm;
        return manager.Agent().LookupVm(id, vm);
    };
    // Eight readers: three that need only the context or its peers, and five that go through the
    // agent's policy manager.
    const struct {
        const char* module;
        Finds finds;
    } readers[] = {
        {"policy inventory",
         [](const Ref<Brix::AgentContext>& context, const std::string& id) {
             Ref<Vm> vm;
             return Brix::Policies::MakeAgentPolicyInventory(*context)->GetVm(id, vm);
         }},
        {"VM operations",
         [](const Ref<Brix::AgentContext>& context, const std::string& id) {
             Ref<Vm> vm;
             return Brix::Policies::VmOperations::MakeAgentVmOperations(*context)
                 ->LookupVm(id, vm);
         }},
        {"configuration cache's VM lookup",
         [](const Ref<Brix::AgentContext>& context, const std::string& id) {
             Ref<Vm> vm;
             // The first call makes a lookup function over the agent's peers, the second uses it
             // at once.
             return Brix::Policies::InventoryVmLookup(context->Peers())(id, vm);
         }},
        {"global operations' inventory",
         managers(&PolicyManager::GetGlobalVmOpManager, inventoryOf)},
        {"local operations' inventory",
         managers(&PolicyManager::GetLocalVmOpManager, inventoryOf)},
        {"component protection's inventory",
         managers(&PolicyManager::GetVmcpVmOpManager, inventoryOf)},
        {"global operations' agent",
         managers(&PolicyManager::GetGlobalVmOpManager, agentOf)},
        {"component protection's agent",
         managers(&PolicyManager::GetVmcpVmOpManager, agentOf)},
    };
    // Holds each agent by reference, since a copy would be a different struct from the one whose
    // inventory was filled.
    const struct {
        Agent& agent;
        const char* own;
    } sides[] = {{a, "vm-a"}, {b, "vm-b"}};
    // Eight readers, two agents and three VMs make 48 lookups, of which 16 must find their VM: one
    // for each reader and agent. The name is made a std::string so that the text is compared and
    // not the pointers.
    for (const auto& reader : readers)
        for (const auto& side : sides)
            for (const char* vm : {"vm-a", "vm-b", "vm-process"})
                EXPECT_EQ(reader.finds(side.agent.context, vm),
                          std::string(vm) == side.own)
                    << reader.module << " of the agent of " << side.own << ", " << vm;
}

// The event manager's Init installs it into its agent's peers, and each
// agent's cluster manager tells its own event manager of its host id.
TEST(AgentPeers, EachAgentsClusterManagerTellsItsOwnEventManager) {
    // Works in two parts. First a real event manager is started for agent A, and refused starts
    // must leave it in place. Then recorders take the event managers' places in the peers, so that
    // what each cluster manager tells can be read back.
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    EventManagerLinks links = DefaultEventManagerLinks(a.context);
    links.listen = false;
    ASSERT_TRUE(EventManagerImpl::Init(links));
    // Init sets both the process-wide instance and the peer of the agent in the links, and they
    // must be the same object.
    EXPECT_EQ(EventManager::GetInstance(), a.context->Peers().Events());
    EXPECT_EQ(nullptr, b.context->Peers().Events());
    // Without an agent there are no peers to install into, never the
    // process's.
    EventManager* const processEvents = Brix::ProcessAgentPeers().Events();
    // Links without a context are refused, and the two comparisons further down show that the
    // refusal left no trace in either place.
    EXPECT_THROW(EventManagerImpl::Init(EventManagerLinks()), std::invalid_argument);
    EXPECT_THROW(DefaultEventManagerLinks(nullptr), std::invalid_argument);
    EXPECT_EQ(EventManager::GetInstance(), a.context->Peers().Events());
    EXPECT_EQ(processEvents, Brix::ProcessAgentPeers().Events());

    // Each recorder starts with an empty id, since the id given in Agent's constructor was set
    // before it was installed.
    Ref<HostIdEvents> eventsA(new HostIdEvents), eventsB(new HostIdEvents);
    a.context->Peers().Install(eventsA.GetPtr());
    b.context->Peers().Install(eventsB.GetPtr());
    // New ids, different for each agent: a recorder that hears of the wrong manager's change holds
    // the other id afterwards.
    a.cluster->SetHostId("host-a2");
    b.cluster->SetHostId("host-b2");
    EXPECT_EQ("host-a2", eventsA->hostId);
    EXPECT_EQ("host-b2", eventsB->hostId);
}

// A module object that goes leaves its agent's peers, and only its own:
// no module reaches a freed object, and a later agent's stays installed.
TEST(AgentPeers, AnObjectLeavesItsAgentsPeersWhenItGoes) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    // Drops the reference held in Agent, which ends the manager. The peers must then answer null
    // and not the address of the freed object.
    a.cluster = nullptr;
    EXPECT_EQ(nullptr, a.context->Peers().Cluster());
    EXPECT_EQ(b.cluster.GetPtr(), b.context->Peers().Cluster());
    // Run again with A's manager gone. Modules made over A's context must cope with the missing
    // peer and give an empty id, while B's answers stay as they were.
    for (const Reader& reader : Readers()) {
        EXPECT_EQ("", reader.hostId(a.context)) << reader.module;
        EXPECT_EQ("host-b", reader.hostId(b.context)) << reader.module;
    }

    // A second Init of the process-wide instance frees the first, which
    // leaves the first agent's peers; the second agent has its own.
    Brix::Cluster::TarvoUtils::Init(a.context);
    // Checked before the second Init, as otherwise the null expected below could also mean that
    // the first one was never installed.
    EXPECT_NE(nullptr, a.context->Peers().Tarvo());
    Brix::Cluster::TarvoUtils::Init(b.context);
    // The first instance must clear its own entry in A's peers as it goes. The next line checks
    // that doing so did not remove the new one from B's.
    EXPECT_EQ(nullptr, a.context->Peers().Tarvo());
    EXPECT_EQ(Brix::Cluster::TarvoUtils::GetInstance(), b.context->Peers().Tarvo());
}

// Each agent's inventory has its own host objects on its own lumd
// connection, and its own monitors behind them: an update of one agent's
// host reaches that agent's inventory alone, and each inventory answers
// from its own monitors' tables.
TEST(AgentPeers, EachAgentsHostUpdatesReachOnlyItsOwnInventory) {
    // Feeds each agent's host objects with updates by hand, with no server behind them. The memory
    // size tests the way through the host object and the update queue, the datastore name the way
    // through a monitor's own table.
    KvxTest::ConfigPath();
    // The comma makes the value true after the call, and a static local is set once only, so
    // repeating the test in one process does not register the modules again from here.
    static const bool registered = (Bindings::RegisterAllSchemaModules(), true);
    (void)registered;
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    // What one agent is given and what must not show up in it: other is the datastore name of the
    // opposite side. The inventory starts as null and is made in the loop below.
    struct Side {
        Agent& agent;
        int64_t memory;
        std::string datastore, other;
        Ref<Brix::Inventory::InventoryManagerImpl> inventory;
    };
    // Values are mirrored between the sides, so that a mix-up shows in both: 4096 against 8192 for
    // the memory, and the two names swapped.
    Side sides[] = {{a, 4'096, "ds-a", "ds-b", nullptr}, {b, 8'192, "ds-b", "ds-a", nullptr}};
    for (Side& side : sides) {
        // A fresh inventory beside the one in Agent, with its queue, host objects and monitors
        // started here by hand.
        side.inventory = new Brix::Inventory::InventoryManagerImpl(side.agent.context);
        side.inventory->StartUpdateQueue();
        // What Start does before it connects.
        Hal::Init(side.inventory->HostConnection());
        side.inventory->StartMonitors();
    }
    // Both agents get an update for the same object id. The id therefore cannot tell them apart,
    // and only the host object of the right connection leads to the right inventory.
    const Ref<Ostik::MoRef> hostSystem =
        UpdateSets::Ref(Zund::HostSystem::_GetStaticType(), "host-0");
    for (Side& side : sides) {
        Ref<HalHost> host = Hal::GetHost(side.inventory->HostConnection());
        ASSERT_TRUE(host);
        // Acts as the host's notice of a changed property: one modification of
        // "hardware.memorySize", boxed as a 64-bit number, handed directly to the agent's host
        // object.
        host->HandleUpdates(UpdateSets::Set({UpdateSets::Update(
                                                hostSystem.GetPtr(), UpdateSets::Kind::modify,
                                                {{"hardware.memorySize",
                                                  UpdateSets::Box<int64_t>(side.memory)}})})
                                .GetPtr());
        // A list with a single pair, for example "ds-a" with the url "/vol/ds-a". It goes straight
        // to the monitor and not through the host object.
        Ref<Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>> pairs(
            Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>::CreateEmpty());
        Ref<Zund::Vm::ConfigInfo_::DatastoreUrlPair> pair(
            new Zund::Vm::ConfigInfo_::DatastoreUrlPair);
        pair->name = side.datastore;
        pair->url = "/vol/" + side.datastore;
        pairs->Append(pair.GetPtr());
        side.inventory->DsMonitor().UpdateDatastoreUrls(pairs.GetPtr());
    }
    // If both connections shared one host object, the second update would overwrite the first, so
    // this is checked before the values are.
    EXPECT_NE(Hal::GetHost(sides[0].inventory->HostConnection()),
              Hal::GetHost(sides[1].inventory->HostConnection()));
    clock.RunDue();  // the inventories' update queues run on the agents' clock
    for (Side& side : sides) {
        // Comes after RunDue, because the clock moves only when the test steps it. A failure here
        // means that the update never passed the queue, which is different from a wrong value
        // below.
        ASSERT_TRUE(side.inventory->WaitForUpdates(5000));
        Ref<Brix::Inventory::Host> local;
        side.inventory->GetHostCopy(Brix::Inventory::kLocalHostKey, local);
        ASSERT_TRUE(local);
        // A gets 4096 and B 8192; the update of the other side would leave the wrong one of the
        // two.
        EXPECT_EQ(side.memory, local->totalMemoryBytes) << side.datastore;
        Ref<Quillet::StringWriterImpl> dump(new Quillet::StringWriterImpl);
        side.inventory->DumpState(*dump, 1);
        const std::string text = dump->GetString();
        // The tab and the arrow tie the match to a line of the datastore table. The next check
        // looks for the bare name of the other side, so it would be noticed anywhere in the dump.
        EXPECT_NE(std::string::npos, text.find("\t" + side.datastore + " -> /vol/")) << text;
        EXPECT_EQ(std::string::npos, text.find(side.other)) << text;
    }
}


// Counts what the modules hand it: the events it is asked to name its host
// in, and those it is given to post.
class CountingEvents final : public EventManager, public Quillet::ObjectImpl {
  public:
    void SetHostId(const std::string&) override {}
    // Counted apart from the posts, because a module has to ask for the host to be filled in and
    // then hand over the event, and either half could go to the wrong manager.
    void SetLocalHost(Zund::Event::Event*) override { ++hosted; }
    void AppendEvent(Zund::Event::Event*) override { ++posted; }
    void SendEventToMaster(Zund::Event::Event*) override {}
    int hosted = 0;
    int posted = 0;
};

// The HA events an agent's modules raise go to that agent's event manager,
// which also names their host: never the other agent's nor the process's.
TEST(AgentPeers, EachAgentsEventsGoToItsOwnEventManager) {
    // Three counters are in place at a time: one for each agent and one as the process-wide
    // instance. An event raised for one agent must move only that agent's counter, which leaves no
    // wrong destination unobserved among the three.
    KvxTest::ConfigPath();
    static const bool registered = (Bindings::RegisterAllSchemaModules(), true);
    (void)registered;
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    // Keeps the former instance alive as well as known, so that it can be put back at the end.
    const Ref<EventManager> before(EventManager::GetInstance());
    Ref<CountingEvents> process(new CountingEvents);
    EventManager::SetInstance(process.GetPtr());
    // One way of raising an event, given the agent it is raised for.
    struct Poster {
        const char* module;
        std::function<void(Agent&)> post;
    };
    const Poster posters[] = {
        {"monitors",
         [](Agent& agent) {
             Brix::Monitor::MakeAgentMonitorServices(agent.context)
                 ->PostEvent({"com.tolvex.qvp.HA.TestEvent", "warning", {{"key", "value"}}});
         }},
        {"isolation policy",
         [](Agent& agent) {
             Brix::Policies::MakeAgentIsolationServices(agent.context)
                 ->PostEvent({"com.tolvex.qvp.HA.TestEvent", "info", "vm-1", {}});
         }},
        {"failover host, a failed failover",
         [](Agent& agent) {
             // Raises the event through the callback that execution uses for a failed failover.
             // The host is built from the agent's inventory and context, so both must belong to
             // the same agent.
             Brix::Execution::InventoryFailoverHost(*agent.inventory, agent.context)
                 .postEvent(Brix::kVmFailoverFailedEvent, "error", "vm-1",
                            "zund.fault.InvalidState", "");
         }},
        {"secondary host",
         [](Agent& agent) {
             Brix::Execution::InventorySecondaryHost(*agent.inventory)
                 .postEvent("com.tolvex.qvp.HA.TestEvent", "info", "vm-1", "/vol/ds/vm.cfg",
                            "host-c", "");
         }},
        {"placement's cluster event",
         [](Agent& agent) {
             // This call takes the event manager as an argument, so what it covers is that the
             // manager it is given is the one used.
             Brix::Placement::PlacementManager::PostClusterEventToManager(
                 "com.tolvex.qvp.HA.TestEvent", {{"pendingVms", 1}},
                 agent.context->Peers().Events());
         }},
        {"election",
         [](Agent& agent) {
             // The first call makes the poster from the agent's peers, the second posts with it.
             Brix::Cluster::ElectionEventPoster(&agent.context->Peers())(
                 "com.tolvex.qvp.HA.TestEvent", "error", "reason", "lost");
         }},
        {"execution's question answers",
         [](Agent& agent) {
             Brix::Execution::AgentExecutionPeers(agent.context)
                 .questions.postEvent("vm-1", "com.tolvex.qvp.HA.TestEvent");
         }},
        {"inventory",
         [](Agent& agent) {
             Brix::Inventory::FollowClusterState(agent.context->Peers());
             agent.inventory->PostEvent("vm-1", "com.tolvex.qvp.HA.TestEvent", "info", {});
         }},
    };
    for (const Poster& poster : posters)
        for (int to : {0, 1}) {
            // New counters for each of the 16 rounds, eight posters for two agents, so the exact
            // numbers below do not depend on the rounds before.
            Ref<CountingEvents> eventsA(new CountingEvents), eventsB(new CountingEvents);
            a.context->Peers().Install(eventsA.GetPtr());
            b.context->Peers().Install(eventsB.GetPtr());
            // This counter lives through all rounds, unlike the two above, and so has to be
            // cleared by hand.
            process->hosted = process->posted = 0;
            poster.post(to == 0 ? a : b);
            // The agent posted for is the owner: in round 1 that is B, so own is eventsB and other
            // is eventsA.
            CountingEvents& own = to == 0 ? *eventsA : *eventsB;
            CountingEvents& other = to == 0 ? *eventsB : *eventsA;
            // Exactly one: 0 would mean that the event went out without its host, 2 that it was
            // named twice.
            EXPECT_EQ(1, own.hosted) << poster.module << ", agent " << to;
            EXPECT_EQ(1, own.posted) << poster.module << ", agent " << to;
            // Neither count goes below 0, so a sum of 0 shows that both are 0.
            EXPECT_EQ(0, other.hosted + other.posted) << poster.module << ", agent " << to;
            EXPECT_EQ(0, process->hosted + process->posted) << poster.module << ", agent " << to;
            // Taken out while the counters still exist, so that the peers do not keep their
            // addresses once the references end with this round.
            a.context->Peers().Uninstall(eventsA.GetPtr());
            b.context->Peers().Uninstall(eventsB.GetPtr());
        }
    // The counter ends with this test, so the former instance goes back in its place for the tests
    // that follow.
    EventManager::SetInstance(before.GetPtr());
}

// Each agent's modules register the listeners of their message types in
// their agent's own table, which its connections dispatch through: none in
// the process's, whose connections would hand them to whichever agent
// registered last.
TEST(AgentPeers, EachAgentsModulesListenInItsOwnTable) {
    // Starts all modules for two agents, each context with its own listener table, and then looks
    // up the message types in three tables: both agents' and the process's. The check comes after
    // both starts, so that a type which the second agent's start took away from the first would be
    // missed there.
    KvxTest::ConfigPath();
    static const bool registered = (Bindings::RegisterAllSchemaModules(), true);
    (void)registered;
    Brix::SteppableScheduler clock(1'000'000'000);
    // The event manager's start below changes the process-wide instance, which is put back at the
    // end.
    const Ref<EventManager> before(EventManager::GetInstance());
    struct Type {
        const char* module;
        uint32_t type;
    };
    // Ten message types of six modules. The module's name serves only the failure message; the
    // type is what is looked up.
    const Type types[] = {
        {"cluster manager", Brix::Cluster::QEL_SM_SLAVE_MSG},
        {"cluster manager", Brix::Cluster::QEL_FETCH_PERSISTENT_DATA_MSG},
        {"election", Brix::Cluster::QEL_VERIFY_MASTER_MSG},
        {"election", Brix::Cluster::QEL_VERIFY_MASTER_REPLY},
        {"inventory", Brix::Cluster::QEL_VM_STATE_UPDATE_MSG},
        {"inventory", Brix::Cluster::QEL_VM_RESERVATION_REQUEST_MSG},
        {"execution", Brix::Cluster::QEL_EXECUTION_MSG},
        {"execution", Brix::Cluster::QEL_EXECUTION_UPDATE_MSG},
        {"policies", Brix::Cluster::QEL_VM_RESERVATION_RESULT_MSG},
        {"events", Brix::Cluster::QEL_EVENT_MSG},
    };
    // Earlier tests of this process started modules of agents without a
    // table of their own, whose entries stay in the process's.
    for (const Type& type : types) MsgLib::ProcessListeners().Register(type.type, {});
    // Everything one agent needs to stay alive until the checks. The table comes first, because
    // the context is made with it.
    struct Listening {
        Ref<MsgLib::ListenerTable> table{new MsgLib::ListenerTable};
        Ref<Brix::AgentContext> context;
        Ref<ClusterManagerImpl> cluster;
        // The modules' own starts keep only the last agent's.
        Ref<Quillet::Object> inventory, execution, policies, events;
    };
    // Both agents live outside the loop: if the first ended before the second started, its
    // listeners could be gone for a reason that this test is not about.
    Listening agents[2];
    const char* ids[] = {"host-a", "host-b"};
    for (int i = 0; i < 2; ++i) {
        Listening& agent = agents[i];
        // The agent's own table is the last argument. The null before it stand for parts that this
        // test leaves to the context.
        agent.context = new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr,
                                               nullptr, nullptr, agent.table);
        Brix::Cluster::ClusterSettings settings;
        settings.useSSL = false;
        agent.cluster = new ClusterManagerImpl(settings, clock.NowUs(), agent.context);
        agent.cluster->SetHostId(ids[i]);
        agent.context->Peers().Install(agent.cluster.GetPtr());
        auto hosts = std::make_shared<Brix::Cluster::ClusterHostList>();
        hosts->version = 1;
        // The host list has one entry, under the id that the cluster manager was given above, so
        // the agent finds itself in its own list. The address is the loopback one.
        hosts->hosts.push_back({ids[i], ids[i], {"127.0.0.1"}, "", false, {}, {}, {}, {}});
        agent.cluster->Initialize(hosts);
        // From here each module is started by its own Init and then fetched from the agent's peers
        // into a reference at once, before the next agent's start can replace it.
        ASSERT_TRUE(Brix::Inventory::InventoryManager::Init(agent.context));
        agent.inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(
            agent.context->Peers().Inventory());
        ASSERT_TRUE(Brix::Execution::ExecutionManagerImpl::Init(agent.context));
        agent.execution = agent.context->Peers().Execution();
        ASSERT_TRUE(Brix::Policies::PolicyManager::Init(agent.context));
        agent.policies = agent.context->Peers().Policies();
        ASSERT_TRUE(EventManagerImpl::Init(DefaultEventManagerLinks(agent.context)));
        // Fetched through the peers and not through the process-wide instance, which holds only
        // one agent's at a time.
        agent.events = dynamic_cast<EventManagerImpl*>(agent.context->Peers().Events());
    }
    // Three checks for each of the ten types: present in both agents' tables and absent from the
    // process's. The last is meaningful because those entries were cleared before the start.
    for (const Type& type : types) {
        EXPECT_TRUE(agents[0].table->Get(type.type)) << type.module << " " << type.type;
        EXPECT_TRUE(agents[1].table->Get(type.type)) << type.module << " " << type.type;
        EXPECT_FALSE(MsgLib::ProcessListeners().Get(type.type)) << type.module << " " << type.type;
    }
    EventManager::SetInstance(before.GetPtr());
}

// Placement's HA events and its automatic dumps at a failover's start and
// end reach its own agent's event manager and service object: never the
// other agent's nor the process's.
TEST(AgentPeers, EachAgentsPlacementPostsAndDumpsToItsOwn) {
    // Drives one agent's placement through a failover and a VM that is given up, while counters
    // and dump lists watch both agents and the process. The expected count grows from 0 to 2 and
    // then to 3 events.
    KvxTest::ConfigPath();
    static const bool registered = (Bindings::RegisterAllSchemaModules(), true);
    (void)registered;
    using Brix::Service::DumpQelState::FailoverEnd;
    using Brix::Service::DumpQelState::FailoverStart;
    Brix::SteppableScheduler clock(1'000'000'000);
    // Each with its own bus, on which its service object's dumps appear.
    Agent a(clock, "host-a", new Brix::Notifications::Bus),
        b(clock, "host-b", new Brix::Notifications::Bus);
    const Ref<EventManager> before(EventManager::GetInstance());
    Ref<CountingEvents> process(new CountingEvents);
    EventManager::SetInstance(process.GetPtr());
    // The roles are swapped in the second round, so each agent is once the one that acts and once
    // the one that must stay untouched.
    for (int to : {0, 1}) {
        Agent& own = to == 0 ? a : b;
        Agent& other = to == 0 ? b : a;
        Ref<CountingEvents> ownEvents(new CountingEvents), otherEvents(new CountingEvents);
        own.context->Peers().Install(ownEvents.GetPtr());
        other.context->Peers().Install(otherEvents.GetPtr());
        // Shared with the listener that fills it, which keeps its own hold on the list.
        auto ownDumps = std::make_shared<std::vector<uint32_t>>();
        auto otherDumps = std::make_shared<std::vector<uint32_t>>();
        // Held until the end of the round, because letting go of it would stop the dumps from
        // being recorded.
        const Ref<Quillet::Object> ownService = StartAgentServiceObject(own.context, ownDumps);
        const Ref<Quillet::Object> otherService =
            StartAgentServiceObject(other.context, otherDumps);
        ASSERT_TRUE(Brix::Placement::PlacementManager::Init(own.context));
        Brix::Placement::PlacementManager& placement = *own.context->Peers().Placement();
        // Must not be 0 while the test works: in that state a reevaluation does nothing, which the
        // end of the round makes use of.
        placement.SetClusterState(3);
        // A failover that starts, then ends.
        for (size_t vms : {1, 0}) {
            // Replaces the records as a whole. The first pass leaves one VM, "/vol/ds/vm0/vm.cfg",
            // waiting for resources, which begins the failover; the second leaves none, which ends
            // it.
            placement.WithRecords([vms](Brix::Placement::RecordRepository& records) {
                records.Clear();
                for (size_t i = 0; i < vms; ++i)
                    records.AddOrUpdate("/vol/ds/vm" + std::to_string(i) + "/vm.cfg",
                                        Brix::Placement::VmFailover,
                                        Brix::Placement::AwaitingResource, 0);
                return 0;
            });
            // Asks for the reevaluation, and the step of the clock after it runs what has been put
            // on the agent's timers. Both are needed in each pass, or the two states would fall
            // together.
            placement.ReevaluateAllVms(false);
            clock.RunDue();
        }
        // One event for the start and one for the end. The dumps below are compared as a list, so
        // their order counts too.
        EXPECT_EQ(2, ownEvents->posted) << "agent " << to;
        EXPECT_EQ(*ownDumps, (std::vector<uint32_t>{FailoverStart, FailoverEnd}))
            << "agent " << to;
        // A VM that fails until it reaches its restart limit, given up with
        // its HA event.
        const std::string vm = "/vol/ds/limited/vm.cfg";
        // A single VM entered as already being placed, the state from which an attempt can fail.
        placement.WithRecords([&vm](Brix::Placement::RecordRepository& records) {
            return records.AddOrUpdate(vm, Brix::Placement::VmFailover,
                                       Brix::Placement::BeingPlaced, 0);
        });
        // Stops as soon as the third event appears, so the test need not know the restart limit.
        // The bound of 10 keeps it from looping for ever if that event never comes.
        for (int attempt = 0; attempt < 10 && ownEvents->posted == 2; ++attempt) {
            // Each attempt needs the record back in the state of a running execution on
            // "localhost". The steps are joined with && because each builds on the one before.
            placement.WithRecords([&vm](Brix::Placement::RecordRepository& records) {
                return records.SetState(vm, Brix::Placement::BeingPlaced) &&
                       records.StartExecution(vm, "localhost", "VmFailover") &&
                       records.SetExecutionHost(vm, "localhost");
            });
            // Reports the attempt as failed for this one VM with its fault, and with no VMs in the
            // retry sets.
            placement.HandleFailedPlacement(Brix::Placement::VmFailover, "localhost",
                                            {{vm, "zund.fault.InvalidState"}},
                                            Brix::Placement::RetryVmSets{});
        }
        placement.SetClusterState(0);  // the pending reevaluations then do nothing
        // The two events of the failover and the one for the VM given up. If ten attempts did not
        // reach the limit, the count would still be 2 and fail here.
        EXPECT_EQ(3, ownEvents->posted) << "agent " << to;
        // The other agent has a service object and an event manager of its own throughout, so a
        // misdirected call would be recorded and not lost.
        EXPECT_EQ(0, otherEvents->hosted + otherEvents->posted) << "agent " << to;
        EXPECT_TRUE(otherDumps->empty()) << "agent " << to;
        EXPECT_EQ(0, process->hosted + process->posted) << "agent " << to;
        // Both counters leave the peers before they end with the round; the next round installs
        // new ones with the roles exchanged.
        own.context->Peers().Uninstall(ownEvents.GetPtr());
        other.context->Peers().Uninstall(otherEvents.GetPtr());
    }
    EventManager::SetInstance(before.GetPtr());
}

}  // namespace
