/*
 * Checks the life of a VM's placement record against a clock that the tests move by hand. A VM is
 * added, an attempt is started and given its host, and its failure is turned into a retry decision
 * that is then applied to the same repository. The repository holds the state and the retry rules
 * read the attempt history from it, so the order add, start, set host, fail matters in each test.
 * The later tests cover the requests built from due records and the resets, which must not disturb
 * an attempt that still runs.
 */
#include "brix/qel/placement/RecordRepository.h"

#include <gtest/gtest.h>

#include <functional>

#include "brix/qel/placement/RetryRules.h"

namespace Brix::Placement {
namespace {

// Times in the repository are in microseconds, while the settings and the expected delays are in
// seconds.
constexpr int64_t kSec = 1000000;

struct RecordsFixture : ::testing::Test {
    // A VM in its first running attempt on host-a, carried out there.
    void Running(const std::string& id, uint32_t type = VmFailover) {
        records.AddVm(type, id);
        // A failed assertion here ends this helper only; the calling test goes on.
        ASSERT_TRUE(records.StartExecution(id, "host-a", TypeName(type)));
        records.SetExecutionHost(id, "host-a");
    }
    // Fails the running attempt with `fault`; false when the VM is given up.
    bool Fail(const std::string& id, const std::string& fault,
              uint32_t type = VmFailover) {
        // Deciding and applying are two steps: the decision is worked out from the history,
        // settings and sets first, and ApplyRetry then writes it to the record.
        RetryDecision d =
            DecideRetry(records, settings, type, id, sets, fault, simpleEngine, false);
        return ApplyRetry(records, d, id, "host-a", fault);
    }
    int64_t DelaySeconds(const std::string& id) const {
        // Measured from the present value of `now`, so moving the clock after a failure shortens
        // the result. The division drops fractions of a second.
        return (records.GetNextAttemptTime(id) - now) / kSec;
    }

    // Starts well above zero, so a next attempt time of 0 lies in the past and the VM is due. It
    // is declared before `records` because the repository's clock reads it.
    int64_t now = 1000 * kSec;
    RecordRepository records{[this] { return now; }};
    RetrySettings settings;
    RetryVmSets sets;
    bool simpleEngine = false;
};

TEST_F(RecordsFixture, ExecutionRecordsEdgeCases) {
    Running("a");
    // A second start is refused while an attempt runs, and the refused one leaves no trace in the
    // count.
    EXPECT_FALSE(records.StartExecution("a", "host-b", "VmFailover"));
    EXPECT_EQ(records.GetAttemptCount("a"), 1);
    // An update from another host than the one carrying it out is ignored.
    EXPECT_FALSE(
        records.UpdateExecution("a", "host-b", ToBePlaced, "f", true, false, 0, 0));
    EXPECT_TRUE(records.HasRunningExecution("a"));
    // An empty host name skips the comparison with the executing host, so this ends the attempt
    // that the update from host-b could not.
    EXPECT_TRUE(records.UpdateExecution("a", "", ToBePlaced, "f", true, false, 0, 0));
    EXPECT_TRUE(records.SetExecutionHost("a", "host-c"));  // also on a finished attempt
    std::set<std::string> failed;
    // The failed host is still host-a, the one the attempt was started on; setting host-c after
    // the end does not change it.
    records.GetFailedHostsOfType("a", VmFailover, failed);
    EXPECT_EQ(failed, std::set<std::string>{"host-a"});
    // An attempt that does not count leaves the history as it was.
    ASSERT_TRUE(records.StartExecution("a", "host-b", "VmFailover"));
    EXPECT_TRUE(records.UpdateExecution("a", "", ToBePlaced, "f", false, false, 0, 0));
    // One counted failure plus one uncounted attempt gives 1, because the uncounted one is taken
    // out again when it ends.
    EXPECT_EQ(records.GetAttemptCount("a"), 1);
    // An unknown VM gives -1, so it can be told from a known VM without attempts, which gives 0.
    EXPECT_EQ(records.GetAttemptCount("missing"), -1);
}

TEST_F(RecordsFixture, BackoffDoublesUpToItsLimit) {
    // Zero lifts the limit on restarts. With the default limit the sixth counted failure would
    // give the VM up and end the loop early.
    settings.maxVmRestartCount = 0;
    records.AddVm(VmFailover, "a");
    std::vector<int64_t> delays;
    for (int i = 0; i < 7; ++i) {
        // The clock stands still here, so each start comes before the next attempt time.
        // StartExecution does not enforce that time; building the entries does.
        ASSERT_TRUE(records.StartExecution("a", "host-a", "VmFailover"));
        records.SetExecutionHost("a", "host-a");
        ASSERT_TRUE(Fail("a", "zund.fault.FileLocked"));
        delays.push_back(DelaySeconds("a"));
    }
    // The delay is 60 s doubled per counted failure: the sixth would be 60 * 32 = 1920 s and is
    // cut to 1800, where it stays.
    EXPECT_EQ(delays, (std::vector<int64_t>{60, 120, 240, 480, 960, 1800, 1800}));
}

TEST_F(RecordsFixture, LongRetryDelayDoesNotWrap) {
    // 3600 s are 3,600,000,000 microseconds, more than the 2,147,483,647 a signed 32-bit integer
    // can hold, so the product has to be formed in 64 bits.
    settings.retryDelaySeconds = 3600;
    Running("a");
    ASSERT_TRUE(Fail("a", "zund.fault.NoAccess"));
    EXPECT_EQ(DelaySeconds("a"), 3600);
}

TEST_F(RecordsFixture, FaultsDecideStatusDelayAndCount) {
    // Each row gives a fault and the sets the VM is in, then what its record must look like
    // afterwards. NoAccess shows how the sets matter: alone it is counted and waits 120 s, for a
    // VM in draloVms it waits for a change uncounted, and with ftVms as well it goes straight back
    // to ToBePlaced.
    struct Case {
        const char* fault;
        bool onDralo, ft;
        bool retried;
        // In the rows that are not retried the record is left as it was: still BeingPlaced, with
        // the attempt still in the count.
        uint32_t status;
        int64_t delay;  // -1: next attempt unchanged
        // 0 marks a fault that does not use up a restart, as the failed attempt is dropped from
        // the history.
        int32_t attempts;
    };
    const Case cases[] = {
        {"zund.fault.NoAccess", false, false, true, ToBePlaced, 120, 1},
        {"zund.fault.Timedout", false, false, true, ToBePlaced, 60, 1},
        {"zund.fault.HostConnectFault", false, false, true, ToBePlaced, -1, 0},
        {"zund.fault.InvalidKey", false, false, true, ToBePlaced, -1, 0},
        {"zund.fault.NoAccess", true, false, true, AwaitingDraloVmChg, -1, 0},
        {"zund.fault.NoAccess", true, true, true, ToBePlaced, -1, 0},
        {"zund.fault.InvalidOperationOnSecondaryVm", false, false, false, BeingPlaced, -1,
         1},
        {"brix.fault.FailoverAbort", false, false, false, BeingPlaced, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.onDralo ? " dralo" : "") +
                     (c.ft ? " ft" : ""));
        // Without clearing, attempts of the previous row would add to the count, and Running could
        // not start from a new record.
        records.Clear();
        sets = {};
        if (c.onDralo) sets.draloVms.insert("a");
        if (c.ft) sets.ftVms.insert("a");
        Running("a");
        // Taken after the attempt has started, so the comparison below covers the failure alone.
        const int64_t before = records.GetNextAttemptTime("a");
        EXPECT_EQ(Fail("a", c.fault), c.retried);
        uint32_t status = 0, type = 0;
        records.GetStatusAndType("a", status, type);
        EXPECT_EQ(status, c.status);
        if (c.delay < 0)
            EXPECT_EQ(records.GetNextAttemptTime("a"), before);
        else
            EXPECT_EQ(DelaySeconds("a"), c.delay);
        EXPECT_EQ(records.GetAttemptCount("a"), c.attempts);
    }
}

// A target that cannot be reached started nothing: the VM is due for
// another host at once, whichever engine places it, and is not given up.
TEST_F(RecordsFixture, AVmWhoseTargetCannotBeReachedIsDueAtOnce) {
    const struct {
        const char* fault;
        bool atOnce;
    } cases[] = {
        {"zund.fault.HostConnectFault", true},
        {"pravl.fault.HostCommunication", true},
        {"pravl.fault.HostNotReachable", true},
        {"pravl.fault.HostNotConnected", true},
        {"zund.fault.NoAccess", false},
    };
    for (const bool simple : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.fault) + (simple ? " simple engine" : ""));
            simpleEngine = simple;
            records.Clear();
            Running("a");
            // Goes on for as many failures as the restart limit allows, to show that these faults
            // neither add a delay nor end the retries.
            for (int attempt = 0; attempt < settings.maxVmRestartCount; ++attempt) {
                ASSERT_TRUE(Fail("a", c.fault));
                // The contrast row: an ordinary fault must wait the full retry delay, so one
                // failure is enough and the loop stops.
                if (!c.atOnce) {
                    EXPECT_EQ(DelaySeconds("a"), settings.retryDelaySeconds);
                    break;
                }
                // Less or equal, because such a fault leaves the next attempt time unchanged and
                // that time may lie in the past.
                EXPECT_LE(records.GetNextAttemptTime("a"), now);
                ASSERT_TRUE(records.StartExecution("a", "host-a", "VmFailover"));
                records.SetExecutionHost("a", "host-a");
            }
        }
    }
}

// Two VMs fail in step, one with a counted fault and one with an uncounted one, so the same number
// of failures ends the first and leaves the second in play.
TEST_F(RecordsFixture, RestartCountLimitGivesUpButNotForUncountedFaults) {
    Running("a");
    Running("b");
    int givenUpAt = 0;
    for (int i = 1; i <= 10 && !givenUpAt; ++i) {
        if (!Fail("a", "zund.fault.NoAccess"))
            givenUpAt = i;
        else
            records.StartExecution("a", "host-a", "VmFailover"),
                records.SetExecutionHost("a", "host-a");
        ASSERT_TRUE(Fail("b", "zund.fault.HostConnectFault"));
        records.StartExecution("b", "host-a", "VmFailover");
        records.SetExecutionHost("b", "host-a");
    }
    // Five failures are retried and the sixth is refused. The loop bound of 10 only keeps a broken
    // limit from running on.
    EXPECT_EQ(givenUpAt, 6);
    EXPECT_EQ(records.GetAttemptCount("b"), 1);  // only the running one
    // The simple engine retries without a limit.
    RetryDecision d = DecideRetry(records, settings, VmFailover, "a", sets,
                                  "zund.fault.NoAccess", true, false);
    EXPECT_FALSE(d.stop);
}

TEST_F(RecordsFixture, RestartPeriodEndsTheVm) {
    settings.maxVmRestartPeriod = 300;
    Running("a");
    ASSERT_TRUE(Fail("a", "zund.fault.NoAccess"));
    records.StartExecution("a", "host-a", "VmFailover");
    records.SetExecutionHost("a", "host-a");
    // One second past the period of 300 s, counted from a first attempt at the old clock value.
    now += 301 * kSec;
    // This fault does not use up the restart count, yet the period still ends the VM: the two
    // limits are checked independently.
    EXPECT_FALSE(Fail("a", "zund.fault.HostConnectFault"));
}

TEST_F(RecordsFixture, RequestsAndEntries) {
    EntrySettings entrySettings;
    std::vector<std::string> haDisabledEvents;
    // Priority 0 means that restarts are disabled for the VM.
    entrySettings.restartPriority = [](const std::string& id) {
        return id == "off" ? 0 : 3;
    };
    entrySettings.postHaDisabledEvent = [&](const std::string& id) {
        haDisabledEvents.push_back(id);
    };
    records.AddVm(VmFailover, "a");
    records.AddVm(VmFailover, "off");
    records.AddVm(FtRestartSecondary, "p");
    // Due in 10 s, so it has to stay out of the request although its status is ToBePlaced.
    records.AddOrUpdate("later", VmFailover, ToBePlaced, now + 10 * kSec);

    PlacementRequest request;
    ASSERT_TRUE(records.CreateRequest(entrySettings, request));
    EXPECT_EQ(request.requestId, 0u);
    // Of four records two remain: "later" is not due and "off" is disabled.
    ASSERT_EQ(request.entries.size(), 2u);
    EXPECT_EQ(request.entries[0].vmCfgPath, "a");
    EXPECT_EQ(request.entries[1].type, "FtRestartSecondary");
    EXPECT_EQ(haDisabledEvents, std::vector<std::string>{"off"});
    // Building the request does more than skip a disabled VM: it posts the event and removes the
    // record, so the count is -1.
    EXPECT_EQ(records.GetAttemptCount("off"), -1);

    // Creating a request leaves the records open; adding it is what moves its VMs to BeingPlaced.
    records.AddRequest(request, 1);
    uint32_t status = 0, type = 0;
    records.GetStatusAndType("a", status, type);
    EXPECT_EQ(status, BeingPlaced);
    // Removing the request puts its VMs back to ToBePlaced. A second removal finds nothing and
    // returns false.
    EXPECT_TRUE(records.RemoveRequest(0, true));
    records.GetStatusAndType("a", status, type);
    EXPECT_EQ(status, ToBePlaced);
    EXPECT_FALSE(records.RemoveRequest(0, true));

    // With failover off only the FT secondary is still placed.
    entrySettings.failoverEnabled = false;
    PlacementRequest second;
    ASSERT_TRUE(records.CreateRequest(entrySettings, second));
    EXPECT_EQ(second.requestId, 1u);
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].vmCfgPath, "p");
    // Two states share this name, so a status cannot be recovered from its text.
    EXPECT_STREQ(StatusName(AwaitingResource), "ToBePlaced");
}

TEST_F(RecordsFixture, ResetsOfStatesTimeoutsAndFailedHosts) {
    records.AddOrUpdate("wait", VmFailover, AwaitingResource, 0);
    records.AddOrUpdate("other", VmFailover, AwaitingDraloVmChg, 0);
    records.SetResourceDeadline("other", now);
    // One VM is in the given state, but the resource deadline of "other" is cleared as well,
    // although that VM waits for something else.
    EXPECT_EQ(records.ResetVmsInState(AwaitingResource), 1u);
    // Starts at -1 so that the 0 below must have been written by the call.
    int64_t deadline = -1;
    records.GetResourceDeadline("other", deadline);
    EXPECT_EQ(deadline, 0);

    Running("slow");
    Running("onB");
    records.SetExecutionHost("onB", "host-b");
    now += 100 * kSec;
    // 100 s have passed against a limit of 50, so both running attempts are ended. The two VMs
    // without an attempt are not counted.
    EXPECT_EQ(records.ResetTimedOutPlacements(50, true), 2u);
    EXPECT_FALSE(records.HasRunningExecution("slow"));
    EXPECT_EQ(records.GetAttemptCount("slow"), 1);  // the timed-out attempt counts

    Running("c");
    EXPECT_EQ(records.ResetVmsOnFailedHosts({"host-z"}), 0u);
    // Only "c" still runs there. The ended attempt of "slow" also names host-a but does not make
    // it match.
    EXPECT_EQ(records.ResetVmsOnFailedHosts({"host-a"}), 1u);
    EXPECT_FALSE(records.HasRunningExecution("c"));
}

// Every road that puts a VM back to be placed leaves one whose attempt still
// runs where it is: no entry, still being placed, its execution host kept.
// Only the host carrying out the running attempt may be sent the VM again.
TEST_F(RecordsFixture, AVmIsExecutingOnlyOnTheHostOfItsRunningAttempt) {
    Running("a");
    Running("b");
    EXPECT_TRUE(records.IsExecutingOn("a", "host-a"));
    EXPECT_FALSE(records.IsExecutingOn("a", "host-b"));
    EXPECT_FALSE(records.IsExecutingOn("missing", "host-a"));
    // Ended, counted or not.
    ASSERT_TRUE(records.UpdateExecution("a", "host-a", ToBePlaced, "f", true, false, 0, 0));
    ASSERT_TRUE(records.UpdateExecution("b", "host-a", ToBePlaced, "f", false, false, 0, 0));
    EXPECT_FALSE(records.IsExecutingOn("a", "host-a"));
    EXPECT_FALSE(records.IsExecutingOn("b", "host-a"));
}

// Each road asks for the VM to be placed again while its attempt is out. Were an entry built, the
// VM could be started on a second host.
TEST_F(RecordsFixture, ARunningAttemptKeepsItsVmOutOfNewRequests) {
    struct Case {
        const char* road;
        std::function<void(RecordRepository&)> reset;
    } cases[] = {
        {"ResetNextAttempt", [](RecordRepository& r) { r.ResetNextAttempt({"a"}); }},
        {"AddOrUpdate",
         [](RecordRepository& r) { r.AddOrUpdate("a", VmFailover, ToBePlaced, 0); }},
        {"SetState", [](RecordRepository& r) { r.SetState("a", ToBePlaced); }},
        {"AddVm of another type", [](RecordRepository& r) { r.AddVm(FtRestartSecondary, "a"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        records.Clear();
        Running("a");
        c.reset(records);
        std::vector<PlacementRequestEntry> entries;
        records.BuildPlacementEntries(EntrySettings{}, entries);
        EXPECT_TRUE(entries.empty());
        // The running attempt already has its host, so another one is refused and the answer from
        // host-a can still be matched.
        EXPECT_FALSE(records.SetExecutionHost("a", "host-b"));
        std::string host;
        uint32_t type = 0;
        EXPECT_TRUE(records.GetRunningExecution("a", host, type));
        // Once the attempt has ended the VM is placed again.
        ASSERT_TRUE(records.UpdateExecution("a", "host-a", ToBePlaced, "f", true, false, 0, 0));
        // The update from host-a is accepted in each case, also after the type was changed, and
        // the VM gives one entry.
        records.BuildPlacementEntries(EntrySettings{}, entries);
        EXPECT_EQ(entries.size(), 1u);
    }
}

// A switch of engines forgets the failed attempts, not the one still out:
// its answer, here a failure, must find it, so that the VM is placed again
// at once rather than kept being placed until the execution time-out.
TEST_F(RecordsFixture, ForgettingAttemptsKeepsARunningOne) {
    const struct {
        const char* road;
        std::function<void(RecordRepository&)> forget;
    } cases[] = {
        {"ClearAllExecutionHistories",
         [](RecordRepository& r) { r.ClearAllExecutionHistories(); }},
        {"ClearExecutionHistory",
         [](RecordRepository& r) {
             r.ClearExecutionHistory("a");
             r.ClearExecutionHistory("b");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        records.Clear();
        Running("a");
        // "a" gets one failed and one running attempt, "b" a failed one only, so forgetting has
        // something to drop and something to keep.
        ASSERT_TRUE(Fail("a", "zund.fault.NoAccess"));
        now += settings.retryDelaySeconds * kSec;
        ASSERT_TRUE(records.StartExecution("a", "host-a", "VmFailover"));
        records.SetExecutionHost("a", "host-a");
        Running("b");
        ASSERT_TRUE(Fail("b", "zund.fault.NoAccess"));
        c.forget(records);
        // Two attempts before, one after: the failed one is gone and the running one stays.
        EXPECT_EQ(records.GetAttemptCount("a"), 1);
        EXPECT_TRUE(records.IsExecutingOn("a", "host-a"));
        // The record of "b" itself survives with an empty history, hence 0 and not -1.
        EXPECT_EQ(records.GetAttemptCount("b"), 0);
        ASSERT_TRUE(Fail("a", "pravl.fault.HostCommunication"));
        std::vector<PlacementRequestEntry> entries;
        records.BuildPlacementEntries(EntrySettings{}, entries);
        // "a" failed with a fault that sets no delay and is due now. "b" is still in its 120 s
        // wait, which forgetting the history does not shorten.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].vmCfgPath, "a");
    }
}

// The execution time-out moves an attempt away from its host only once that
// host cannot answer any more (it is not live), or its answer is overdue.
TEST_F(RecordsFixture, ATimedOutAttemptWaitsForTheAnswerOfALiveHost) {
    Running("a");
    now += 500 * kSec;
    // 500 s are past the limit of 480, but host-a is in the set of live hosts and may still
    // answer, so nothing is reset.
    EXPECT_EQ(records.ResetTimedOutPlacements(480, true, {"host-a"}), 0u);
    EXPECT_TRUE(records.HasRunningExecution("a"));
    std::vector<PlacementRequestEntry> entries;
    records.BuildPlacementEntries(EntrySettings{}, entries);
    EXPECT_TRUE(entries.empty());
    // The clock has not moved. Only the set of live hosts differs: host-a is no longer in it, so
    // the attempt is ended.
    EXPECT_EQ(records.ResetTimedOutPlacements(480, true, {"host-b"}), 1u);
    EXPECT_FALSE(records.HasRunningExecution("a"));

    Running("late");
    // Beyond this second, longer limit the attempt is ended even though its host is live, so a
    // lost answer cannot hold the VM for good.
    now += (RecordRepository::kAnswerOverdueSeconds + 1) * kSec;
    EXPECT_EQ(records.ResetTimedOutPlacements(480, true, {"host-a"}), 1u);
    EXPECT_FALSE(records.HasRunningExecution("late"));
}

}  // namespace
}  // namespace Brix::Placement
