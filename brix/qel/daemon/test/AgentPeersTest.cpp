// Two agents in one process, each with its own context on one steppable
// clock: every module made over an agent's context reaches that agent's
// cluster manager, never the other's nor a process-wide one.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"
#include "brix/qel/placement/PlacementManager.h"
#include "brix/qel/policies/LocalIsolationPolicy.h"
#include "brix/qel/policies/PolicyManager.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "brix/qel/service/EventManagerImpl.h"
#include "kvx/common/test/KvxTestEnv.h"

// AgentPeersServiceLinks.cpp: the cluster manager of the service object's
// default links.
std::string ServiceLinksHostId(const Quillet::Ref<Brix::AgentContext>& context);

namespace {

using Brix::Cluster::ClusterManagerImpl;
using Quillet::Ref;

struct Agent {
    Agent(Brix::SteppableScheduler& clock, const std::string& id)
        : context(new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr)),
          cluster(new ClusterManagerImpl(Brix::Cluster::ClusterSettings(), clock.NowUs(),
                                         context)) {
        cluster->SetHostId(id);
        // What ClusterManager::Init and InventoryManager::Init do for their
        // agent.
        context->Peers().Install(cluster.GetPtr());
        context->Peers().Install(static_cast<Brix::Inventory::InventoryManager*>(inventory.GetPtr()));
    }
    Ref<Brix::AgentContext> context;
    Ref<ClusterManagerImpl> cluster;
    Ref<Brix::Inventory::InventoryManagerImpl> inventory{
        new Brix::Inventory::InventoryManagerImpl(32, 131072, context)};
};

// The agent's policy manager, started once, as the module start does.
Brix::Policies::PolicyManager& Policies(const Ref<Brix::AgentContext>& context) {
    if (!context->Peers().Policies()) Brix::Policies::PolicyManager::Init(context);
    return *context->Peers().Policies();
}

// The host id each module of an agent reads from its cluster manager.
using HostIdOf = std::function<std::string(const Ref<Brix::AgentContext>&)>;

struct Reader {
    const char* module;
    HostIdOf hostId;
};

std::vector<Reader> Readers() {
    return {
        {"inventory",
         [](const Ref<Brix::AgentContext>& context) {
             Ref<Brix::Inventory::InventoryManagerImpl> inventory(
                 new Brix::Inventory::InventoryManagerImpl(32, 131072, context));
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
             return Brix::Policies::VmOperations::MakeAgentVmOperations(context)->GetMyHostId();
         }},
        {"policy manager's VM operations",
         [](const Ref<Brix::AgentContext>& context) {
             return Policies(context).GetVmcpVmOpManager()->Agent().GetMyHostId();
         }},
        {"placement",
         [](const Ref<Brix::AgentContext>& context) {
             // Started once per agent; a second start keeps the first.
             EXPECT_TRUE(Brix::Placement::PlacementManager::Init(context));
             EXPECT_TRUE(Brix::Placement::PlacementManager::Init(context));
             Brix::Placement::PlacementManager* placement = context->Peers().Placement();
             return placement ? placement->GetMyHostId() : std::string("no placement");
         }},
    };
}

// Records the host id the cluster manager tells it.
class HostIdEvents final : public EventManager, public Quillet::ObjectImpl {
  public:
    void SetHostId(const std::string& id) override { hostId = id; }
    void SetLocalHost(Zund::Event::Event*) override {}
    void AppendEvent(Zund::Event::Event*) override {}
    void SendEventToMaster(Zund::Event::Event*) override {}
    std::string hostId;
};

TEST(AgentPeers, EachAgentsModulesReachTheirOwnClusterManager) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    for (const Reader& reader : Readers()) {
        EXPECT_EQ("host-a", reader.hostId(a.context)) << reader.module;
        EXPECT_EQ("host-b", reader.hostId(b.context)) << reader.module;
    }
}

// The event manager's Init installs it into its agent's peers, and each
// agent's cluster manager tells its own event manager of its host id.
TEST(AgentPeers, EachAgentsClusterManagerTellsItsOwnEventManager) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a"), b(clock, "host-b");
    EventManagerLinks links = DefaultEventManagerLinks(a.context);
    links.listen = false;
    ASSERT_TRUE(EventManagerImpl::Init(links));
    EXPECT_EQ(EventManager::GetInstance(), a.context->Peers().Events());
    EXPECT_EQ(nullptr, b.context->Peers().Events());

    Ref<HostIdEvents> eventsA(new HostIdEvents), eventsB(new HostIdEvents);
    a.context->Peers().Install(eventsA.GetPtr());
    b.context->Peers().Install(eventsB.GetPtr());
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
    a.cluster = nullptr;
    EXPECT_EQ(nullptr, a.context->Peers().Cluster());
    EXPECT_EQ(b.cluster.GetPtr(), b.context->Peers().Cluster());
    for (const Reader& reader : Readers()) {
        EXPECT_EQ("", reader.hostId(a.context)) << reader.module;
        EXPECT_EQ("host-b", reader.hostId(b.context)) << reader.module;
    }

    // A second Init of the process-wide instance frees the first, which
    // leaves the first agent's peers; the second agent has its own.
    Brix::Cluster::TarvoUtils::Init(a.context);
    EXPECT_NE(nullptr, a.context->Peers().Tarvo());
    Brix::Cluster::TarvoUtils::Init(b.context);
    EXPECT_EQ(nullptr, a.context->Peers().Tarvo());
    EXPECT_EQ(Brix::Cluster::TarvoUtils::GetInstance(), b.context->Peers().Tarvo());
}

}  // namespace
