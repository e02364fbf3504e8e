/*
 * Tests how RestartTiers orders the VMs of a request by priority and holds lower tiers back until
 * higher ones are ready. The fake source answers for priorities, readiness, timeouts and
 * dependencies; Group passes VMs through GroupVmsByPriority and returns the order left, and
 * Waiting lists those held back. The fixture keeps one RestartTiers object and a settable clock,
 * so readiness recorded by one Group call affects the next. Tests of timeouts and delays therefore
 * group the high tier first, then move the clock and group the lower one.
 */
#include "brix/qel/placement/RestartTiers.h"

#include <gtest/gtest.h>

#include "brix/qel/placement/test/PlacementFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

struct FakeTiers : TierSource {
    void GetVmPriorities(const std::set<std::string>& ids,
                         std::unordered_map<std::string, bool>& enabledOut,
                         std::unordered_map<std::string, int32_t>& priorityOut) override {
        for (const auto& id : ids) {
            // A disabled VM gets no entry instead of a false one, so the code under test must
            // treat a missing id as disabled. Its priority is still filled in.
            if (!disabled.count(id)) enabledOut[id] = true;
            priorityOut[id] = priority.count(id) ? priority[id] : 3;
        }
    }
    // Above the 5 used as the highest priority in the tests, which puts restarted secondaries in
    // front of all other VMs.
    int32_t GetFtSecondaryPriority(const std::string&) override { return 6; }
    bool IsVmReady(const std::string& id) override { return ready.count(id) != 0; }
    uint32_t GetReadinessTimeout(const std::string&) override { return timeout; }
    uint32_t GetPostReadyDelay(const std::string&) override { return postDelay; }
    std::vector<std::string> GetVmDependencies(const std::string& id) override {
        return dependencies[id];
    }
    bool IsOrchestrationEnabled() override { return orchestration; }

    std::set<std::string> disabled, ready;
    std::unordered_map<std::string, int32_t> priority;
    std::unordered_map<std::string, std::vector<std::string>> dependencies;
    // Both in seconds, while the clock counts microseconds. With 600 nothing times out unless a
    // test moves the clock or lowers the value.
    uint32_t timeout = 600, postDelay = 0;
    bool orchestration = true;
};

struct TiersFixture : ::testing::Test {
    // Groups `ids` (all VmFailover unless typed) and returns the order left.
    std::vector<std::string> Group(const std::vector<std::string>& ids,
                                   const std::set<std::string>& canceled = {}) {
        VmList vms;
        for (const auto& id : ids) {
            vms.push_back(MakeVm(id));
            // Types set by the test beforehand are kept. The table also lives on between calls, so
            // an id keeps its type when grouped again.
            if (!types.count(id)) types[id] = "VmFailover";
        }
        notPlaced.clear();
        // Works on `vms` in place: the list is reordered, and VMs that are refused or must wait
        // are taken out and recorded in `notPlaced`.
        tiers.GroupVmsByPriority(types, canceled, vms, notPlaced);
        std::vector<std::string> order;
        for (const auto& vm : vms) order.push_back(vm->id);
        return order;
    }
    std::vector<std::string> Waiting() const {
        std::vector<std::string> ids;
        for (const auto& record : notPlaced) {
            if (record.vmStatus == "WaitingForDependencies") ids.push_back(record.vm);
        }
        return ids;
    }

    FakeTiers source;
    int64_t now = 1000000000;
    RestartTiers tiers{source, [this] { return now; }};
    TypeTable types;
    NotPlacedList notPlaced;
};

TEST_F(TiersFixture, OrderWithoutOrchestration) {
    source.orchestration = false;
    source.priority = {{"high", 5}, {"low", 1}};
    source.disabled = {"off"};
    types = {{"r-1", "VmReservation"}, {"r-2", "VmReservation"}, {"ft", "FtRestartSecondary"}};
    // By priority: "ft" 6, "high" 5, the VMs with the default 3, then "low" 1. Within priority 3
    // the canceled VMs come first, then the other failovers, both in reverse input order, and last
    // the reservations in input order.
    EXPECT_EQ(Group({"a", "b", "r-1", "r-2", "low", "high", "off", "ft", "c-1", "c-2"},
                    {"c-1", "c-2"}),
              (std::vector<std::string>{"ft", "high", "c-2", "c-1", "b", "a", "r-1", "r-2",
                                        "low"}));
    ASSERT_EQ(notPlaced.size(), 1u);
    EXPECT_EQ(notPlaced[0].vm, "off");
    EXPECT_EQ(notPlaced[0].vmStatus, "VmCannotPlace");
    EXPECT_FALSE(tiers.HasReadinessRecord("high"));
}

TEST_F(TiersFixture, LowerTierWaitsForAHigherTierNotReady) {
    source.priority = {{"top", 5}};
    EXPECT_EQ(Group({"top", "mid"}), std::vector<std::string>{"top"});
    // "mid" has no dependency of its own; being in tier 3 below the unready "top" is enough to get
    // this status.
    EXPECT_EQ(Waiting(), std::vector<std::string>{"mid"});
    EXPECT_EQ(notPlaced[0].placementType, "VmFailover");
    EXPECT_TRUE(tiers.HasReadinessRecord("top"));
    source.ready = {"top"};
    // "top" is not in this call. Its readiness is looked up through the record kept from the first
    // one.
    EXPECT_EQ(Group({"mid"}), std::vector<std::string>{"mid"});
}

TEST_F(TiersFixture, ReadyAtOnceWithoutDelayHoldsNothingBack) {
    source.priority = {{"top", 5}};
    source.ready = {"top"};
    EXPECT_EQ(Group({"top", "mid"}), (std::vector<std::string>{"top", "mid"}));
    // A VM that is ready when first seen and has no delay needs no tracking, so no record is made.
    EXPECT_FALSE(tiers.HasReadinessRecord("top"));
}

// A post-ready delay of 5000 s is longer than a 32-bit count of microseconds.
TEST_F(TiersFixture, LongPostReadyDelayHoldsTheTierBack) {
    source.priority = {{"top", 5}};
    source.postDelay = 5000;
    // Far beyond the 5001 s the test runs, so the tier can be released only by the end of the
    // delay and not by a timeout.
    source.timeout = 100000;
    Group({"top"});
    source.ready = {"top"};
    // A call without VMs still updates the records, and the delay starts here.
    Group({});  // first seen ready now
    // 5000 s are 5,000,000,000 microseconds; cut to 32 bits that would be about 705 s, and "mid"
    // would be let through at this point.
    now += 1000LL * 1000000;
    EXPECT_EQ(Group({"mid"}), std::vector<std::string>{});
    now += 4001LL * 1000000;
    EXPECT_EQ(Group({"mid"}), std::vector<std::string>{"mid"});
}

TEST_F(TiersFixture, TimedOutTierReleasesButDependentsWait) {
    source.priority = {{"top", 5}};
    source.timeout = 60;
    source.dependencies["dep"] = {"top"};
    Group({"top"});
    now += 61LL * 1000000;
    // 61 s exceed the timeout of 60, so the tier no longer holds "mid" back. "dep" names "top" as
    // a dependency, and a timeout does not stand in for being ready.
    EXPECT_EQ(Group({"mid", "dep"}), std::vector<std::string>{"mid"});
    EXPECT_EQ(Waiting(), std::vector<std::string>{"dep"});
}

}  // namespace
}  // namespace Brix::Placement
