/*
 * Checks how SimplePlacementEngine answers a placement request, with a fake host source and a fake
 * engine switch in place of the real ones. The fixture's update callback copies the engine's
 * answer into result and engineId, and the tests read these once ProcessRequest returns, so they
 * rely on the callback having run by then. They cover the order of the VM groups, records of VMs
 * not placed, the clearing of histories and a host source that throws.
 */
#include "brix/qel/placement/SimplePlacementEngine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "brix/qel/placement/test/PlacementFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

struct FakeSwitch : EngineSwitch {
    bool MarkSimpleEngineInUse() override {
        // Returns the flag as it was before the call, so the caller learns whether the simple
        // engine was already in use; a test resets inUse to mimic a change of engine.
        const bool was = inUse;
        inUse = true;
        return was;
    }
    void ClearAllExecutionHistories() override { ++clears; }
    bool inUse = false;
    int clears = 0;
};

struct EngineFixture : ::testing::Test {
    EngineFixture() {
        source.hosts = {MakeHost("a"), MakeHost("b")};
        engine.SetEngineId(1);
        engine.SetUpdateCallback([this](uint32_t id, const PlacementResult& r) {
            engineId = id;
            result = r;
        });
    }
    // The map is a parameter because Mossel VMs have their own, while agent VMs share that of the
    // ordinary VMs.
    void Add(VmList& list, const std::string& id, CompatibleHostMap& compat) {
        list.push_back(MakeVm(id));
        compat[id] = {"a", "b"};
        request.placementTypes[id] = "VmFailover";
    }

    FakeSource source;
    FakeSwitch engineSwitch;
    // Members are built in declaration order, so source and engineSwitch must stand above the
    // engine constructed from them.
    SimplePlacementEngine engine{source, engineSwitch};
    PlacementRequestInfo request;
    PlacementResult result;
    uint32_t engineId = 0;
};

TEST_F(EngineFixture, GroupsInOrderAndOneIndexEntryPerHost) {
    request.requestId = 7;
    Add(request.vms, "vm-1", request.compatibleHosts);
    Add(request.vms, "vm-2", request.compatibleHosts);
    Add(request.mosselVms, "m-1", request.mosselCompatibleHosts);
    Add(request.agentVms, "agent-1", request.compatibleHosts);
    // Must follow Add, which would set both hosts for vm-2 again. Host a is now the only one open
    // to all four VMs.
    request.compatibleHosts["vm-2"] = {"a"};
    EXPECT_TRUE(engine.ProcessRequest(request));
    EXPECT_EQ(engineId, 1u);
    EXPECT_EQ(result.requestId, 7u);
    EXPECT_EQ(result.requestStatus, "RequestCompleted");
    ASSERT_TRUE(result.hasRecommendation);
    EXPECT_EQ(result.vms, (std::vector<std::string>{"agent-1", "m-1", "vm-1", "vm-2"}));
    EXPECT_EQ(result.hostIndex, (std::vector<std::string>{"a"}));
    // Each entry is a position in hostIndex, so four zeros place all four VMs on host a.
    EXPECT_EQ(result.recommendedHosts, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(result.types.front(), "VmFailover");
}

TEST_F(EngineFixture, EmptyRequestKeepsItsOwnNotPlacedRecords) {
    AddNotPlacedVm("vm-x", {}, PlacementFault::InsufficientResources, request.notPlacedVms);
    engine.ProcessRequest(request);
    EXPECT_EQ(result.requestStatus, "RequestCompleted");
    EXPECT_FALSE(result.hasRecommendation);
    ASSERT_EQ(result.notPlacedVms.size(), 1u);
    EXPECT_EQ(result.notPlacedVms[0].vm, "vm-x");
}

TEST_F(EngineFixture, HistoriesClearedOnlyWhenTheEngineChanges) {
    engine.ProcessRequest(request);
    engine.ProcessRequest(request);
    EXPECT_EQ(engineSwitch.clears, 1);
    engineSwitch.inUse = false;  // the remote engine placed in between
    engine.ProcessRequest(request);
    EXPECT_EQ(engineSwitch.clears, 2);
}

// A group that fails reports its VMs rather than dropping them unseen.
TEST_F(EngineFixture, FailedGroupReportsItsVms) {
    struct ThrowingSource : FakeSource {
        std::vector<Quillet::Ref<Inventory::Host>> GetHosts() override {
            throw std::runtime_error("no hosts");
        }
    } throwing;
    SimplePlacementEngine failing{throwing, engineSwitch};
    // The fixture's callback is set on engine only; this second engine needs one of its own to
    // fill result.
    failing.SetUpdateCallback([this](uint32_t, const PlacementResult& r) { result = r; });
    Add(request.vms, "vm-1", request.compatibleHosts);
    Add(request.vms, "vm-2", request.compatibleHosts);
    EXPECT_TRUE(failing.ProcessRequest(request));
    EXPECT_FALSE(result.hasRecommendation);
    ASSERT_EQ(result.notPlacedVms.size(), 2u);
    for (const auto& record : result.notPlacedVms) {
        EXPECT_EQ(record.fault, PlacementFault::InvalidState);
        EXPECT_EQ(record.vmStatus, "VmCannotPlace");
    }
}

}  // namespace
}  // namespace Brix::Placement
