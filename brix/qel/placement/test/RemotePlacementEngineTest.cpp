/*
 * Runs the engine against callbacks that record each call, so both ends of the exchange can be
 * inspected without a network or a real clock. A request is published and a timer is armed; then
 * either an answer arrives and goes to the update callback, or the timer or a failed publication
 * hands the request to the failover callback. The first outcome settles the request and later ones
 * for the same id must do nothing. Tests run the stored timers by hand to choose the order.
 */
#include "brix/qel/placement/RemotePlacementEngine.h"

#include <gtest/gtest.h>

#include "brix/qel/placement/test/PlacementFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

struct RemoteFixture : ::testing::Test {
    RemoteFixture() {
        engine.SetEngineId(1);
        engine.SetUpdateCallback(
            [this](uint32_t, const PlacementResult& r) { updates.push_back(r); });
    }
    // One VM in each of the agent and mossel groups and two in the general one. "none" has no list
    // of compatible hosts, and the local host appears under its local name.
    PlacementRequestInfo Request(uint32_t id) {
        PlacementRequestInfo r;
        r.requestId = id;
        r.visibleHosts = {"host-a", "host-b", "localhost"};
        r.agentVms = {MakeVm("k")};
        r.mosselVms = {MakeVm("m")};
        r.vms = {MakeVm("v"), MakeVm("none")};
        r.compatibleHosts = {{"k", {"host-a"}}, {"v", {"host-a", "localhost"}}};
        r.mosselCompatibleHosts = {{"m", {"host-b"}}};
        r.placementTypes = {{"k", "VmFailover"},
                            {"m", "VmFailover"},
                            {"v", "VmReservation"},
                            {"none", "VmFailover"}};
        return r;
    }
    // The arrays run in parallel, and recommendedHosts holds positions in hostIndex, so 0 places
    // each VM on host-a.
    PlacementResult Answer(uint32_t id, const std::vector<std::string>& vms) {
        PlacementResult u;
        u.requestId = id;
        u.requestStatus = "RequestCompleted";
        u.hasRecommendation = true;
        u.hostIndex = {"host-a"};
        for (const auto& vm : vms) {
            u.vms.push_back(vm);
            u.types.push_back("VmFailover");
            u.recommendedHosts.push_back(0);
        }
        return u;
    }

    // Both flags are read when the engine calls back, so a test can set them after the fixture is
    // built.
    bool publishOk = true, simpleInUse = false;
    int historiesCleared = 0;
    std::vector<RemotePlacementRequest> published;
    std::vector<std::function<void()>> timers;
    std::vector<uint32_t> failedOver;
    std::vector<PlacementResult> updates;
    // Declared last because its callbacks use the members above, which then exist before the
    // engine and outlive it.
    RemotePlacementEngine engine{{
        [this](const RemotePlacementRequest& r) {
            // Recorded before the result is returned, so a failed publication shows up here too.
            published.push_back(r);
            return publishOk;
        },
        [this](int64_t, std::function<void()> f) { timers.push_back(std::move(f)); },
        [this](PlacementRequestInfo& r) { failedOver.push_back(r.requestId); },
        [this] { return std::exchange(simpleInUse, false); },
        [this] { ++historiesCleared; },
        "localhost",
        [] { return std::string("cluster-id-me"); },
    }};
};

TEST_F(RemoteFixture, RequestListsAgentMosselOtherVmsWithExcludedHosts) {
    // The callback hands this flag out once and resets it, so the histories are cleared for the
    // first request only.
    simpleInUse = true;
    PlacementRequestInfo r = Request(3);
    ASSERT_TRUE(engine.ProcessRequest(r));
    EXPECT_EQ(historiesCleared, 1);
    ASSERT_EQ(published.size(), 1u);
    const auto& out = published[0];
    EXPECT_EQ(out.requestId, 3u);
    // The local name is replaced by the cluster id, as the receiver could not tell whose
    // "localhost" is meant.
    EXPECT_EQ(out.visibleHosts,
              (std::vector<std::string>{"host-a", "host-b", "cluster-id-me"}));
    ASSERT_EQ(out.entries.size(), 4u);
    std::vector<std::string> order;
    for (const auto& e : out.entries) order.push_back(e.vmCfgPath);
    EXPECT_EQ(order, (std::vector<std::string>{"k", "m", "v", "none"}));
    // Excluded hosts are the visible ones minus the compatible ones: "k" may run on host-a, which
    // leaves host-b and the local host.
    EXPECT_EQ(out.entries[0].excludeHosts,
              (std::vector<std::string>{"host-b", "cluster-id-me"}));
    EXPECT_EQ(out.entries[1].excludeHosts,
              (std::vector<std::string>{"host-a", "cluster-id-me"}));
    EXPECT_EQ(out.entries[2].type, "VmReservation");
    // "v" lists "localhost" as compatible. The name must be translated here as well, or its own
    // host would be excluded.
    EXPECT_EQ(out.entries[2].excludeHosts, std::vector<std::string>{"host-b"});
    EXPECT_EQ(out.entries[3].excludeHosts,
              out.visibleHosts);  // no compatible host at all
    // The next request does not clear again.
    engine.ProcessRequest(r);
    EXPECT_EQ(historiesCleared, 1);
}

TEST_F(RemoteFixture, FailedPublicationGoesToTheSimpleEngineAtOnce) {
    publishOk = false;
    PlacementRequestInfo r = Request(3);
    engine.ProcessRequest(r);
    EXPECT_EQ(failedOver, std::vector<uint32_t>{3});
    // The request is already settled, so no timer may be left to fail it over a second time.
    EXPECT_TRUE(timers.empty());
}

TEST_F(RemoteFixture, TimeoutFailsOverOnceAndALateAnswerIsIgnored) {
    PlacementRequestInfo r = Request(3);
    engine.ProcessRequest(r);
    ASSERT_EQ(timers.size(), 1u);
    timers[0]();
    EXPECT_EQ(failedOver, std::vector<uint32_t>{3});
    engine.HandlePlacementUpdate(Answer(3, {"v"}));
    EXPECT_TRUE(updates.empty());
    // An explicit fallback for a settled request has no effect either, so the count stays at 1.
    engine.FallBack(3);
    EXPECT_EQ(failedOver.size(), 1u);
}

TEST_F(RemoteFixture, NewerRequestReplacesThePendingOne) {
    PlacementRequestInfo first = Request(3), second = Request(4);
    engine.ProcessRequest(first);
    engine.ProcessRequest(second);
    // Belongs to request 3. The timer of a replaced request still fires, so it has to do nothing
    // once its id is no longer pending.
    timers[0]();
    engine.HandlePlacementUpdate(Answer(3, {"v"}));
    EXPECT_TRUE(failedOver.empty());
    EXPECT_TRUE(updates.empty());
    engine.HandlePlacementUpdate(Answer(4, {"v"}));
    EXPECT_EQ(updates.size(), 1u);
    // Request 4 has been answered by now, so its timer must not fail it over.
    timers[1]();
    EXPECT_TRUE(failedOver.empty());
}

TEST_F(RemoteFixture, AnswerKeepsOnlyTheRequestsVmsUnderTheirKeys) {
    PlacementRequestInfo r = Request(3);
    auto secondary = MakeVm("sec");
    secondary->vmType = Inventory::ftSecondary;
    // A secondary is tracked under the path of its primary, so the placement type is keyed by
    // "prim" and the answer for "sec" must come back as "prim".
    secondary->ftPairCfg = std::string("prim");
    r.vms.push_back(secondary);
    r.placementTypes["prim"] = "FtRestartSecondary";
    NotPlacedVm own;
    own.vm = "early";
    r.notPlacedVms = {own};
    engine.ProcessRequest(r);

    PlacementResult answer = Answer(3, {"v", "stranger", "sec"});
    answer.recommendedHosts = {0, 0, 0};
    answer.types[2] = "FtRestartSecondary";
    NotPlacedVm a, b;
    a.vm = "k";
    b.vm = "stranger";
    answer.notPlacedVms = {a, b};
    engine.HandlePlacementUpdate(answer);
    ASSERT_EQ(updates.size(), 1u);
    const auto& u = updates[0];
    EXPECT_EQ(u.vms, (std::vector<std::string>{"v", "prim"}));
    // The type of "v" comes from the answer; the request had it as VmReservation.
    EXPECT_EQ(u.types, (std::vector<std::string>{"VmFailover", "FtRestartSecondary"}));
    // "stranger" is dropped from this list too, and the VM that was ruled out before sending is
    // appended after those of the answer.
    ASSERT_EQ(u.notPlacedVms.size(), 2u);
    EXPECT_EQ(u.notPlacedVms[0].vm, "k");
    EXPECT_EQ(u.notPlacedVms[1].vm, "early");
}

TEST_F(RemoteFixture, AnswerWithShortArraysDoesNotCrash) {
    PlacementRequestInfo r = Request(3);
    engine.ProcessRequest(r);
    PlacementResult answer = Answer(3, {"v", "k"});
    // Two VMs, one type and no recommended host: no VM has a full set of values, so none is passed
    // on, but the update itself is still delivered.
    answer.types.resize(1);
    answer.recommendedHosts.clear();
    engine.HandlePlacementUpdate(answer);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].vms.empty());
}

}  // namespace
}  // namespace Brix::Placement
