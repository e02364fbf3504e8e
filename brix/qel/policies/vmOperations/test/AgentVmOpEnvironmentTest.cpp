// The running agent's answers to the VM operation states, read from the
// cluster manager installed in its context. Apart from the table's tests:
// the fake cluster manager's bindings and the states' headers share names.

#include <gtest/gtest.h>

#include <memory>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/service/test/FakeCluster.h"

namespace {

using namespace Brix::Policies::VmOperations;

// A watch is extended for a datastore that the cluster manager locked
// recently: the master of a partition's other side may have held it just
// before, and what its hosts run is read from their power-on lists.
TEST(AgentVmOpEnvironment, ADatastoreIsRecentlyAcquiredWhileTheClusterManagerCachesIt) {
    Brix::SteppableScheduler clock(0);
    const Quillet::Ref<Brix::AgentContext> context(
        new Brix::AgentContext(clock, [&] { return clock.UtcUs(); }, nullptr));
    std::unique_ptr<VmOpEnvironment> agent = MakeAgentVmOpEnvironment(*context);
    EXPECT_FALSE(agent->IsDatastoreRecentlyAcquired("/tarvo/volumes/ds1"));  // no cluster
    const Quillet::Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster);
    cluster->recentlyLocked = {"/tarvo/volumes/ds1"};
    context->Peers().Install(cluster.GetPtr());
    EXPECT_TRUE(agent->IsDatastoreRecentlyAcquired("/tarvo/volumes/ds1"));
    EXPECT_FALSE(agent->IsDatastoreRecentlyAcquired("/tarvo/volumes/ds2"));
    context->Peers().Uninstall(cluster.GetPtr());
}

}  // namespace
