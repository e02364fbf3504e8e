// The reservation manager: the result text of message 29, the intake of
// requests with its 300-second duplicate rule, the 30-second batch, and
// the expiry and drop rules, on a fake clock.

#include <gtest/gtest.h>

#include "brix/qel/policies/VmcpVmReservationManager.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace Brix::Vmcp {
namespace {

// Times in these tests are in microseconds, so 30 * kSec is 30 seconds.
constexpr int64_t kSec = 1000000;

// The text is a count, then for each entry the length of the VM id, the id, the value with no
// space before it, and the issue time. "1 6 /ds/a10 77 " is one entry: six characters "/ds/a1",
// value 0 and time 77. The length is what separates id and value, and it also lets an id contain
// spaces, as "/b c" does.
TEST(VmReservationResult, TextTable) {
    VmReservationResult one;
    one.entries = {{"/ds/a1", VmReservationResult::RESOURCE_RESERVED, 77}};
    std::string text;
    one.Serialize(text);
    EXPECT_EQ(text, "1 6 /ds/a10 77 ");

    // Where a text breaks off decides the outcome. A count of 3 with one whole entry keeps that
    // entry, but an id announced as 9 characters with 6 present fails the whole text, including
    // the good entry before it. A count of 0, an empty text, a length that is no number and an id
    // of 2049 characters, though all of them are there, fail too.
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::string> vms;
    } cases[] = {
        {"1 6 /ds/a10 77 ", true, {"/ds/a1"}},
        {"2 6 /ds/a10 77 4 /b c1 -5 ", true, {"/ds/a1", "/b c"}},
        {"3 6 /ds/a10 77 ", true, {"/ds/a1"}},  // ends early: what was read stays
        {"2 6 /ds/a10 77 9 /short", false, {}},  // a VM id that cannot be read
        {"0 ", false, {}},
        {"", false, {}},
        {"1 2049 " + std::string(2049, 'x') + "0 1 ", false, {}},
        {"1 x", false, {}},
    };
    for (const Case& c : cases) {
        VmReservationResult back;
        EXPECT_EQ(back.Deserialize(c.text), c.ok) << c.text;
        // After a failure the entries are not looked at, so the table makes no promise about what
        // they hold.
        if (!c.ok) continue;
        std::vector<std::string> vms;
        for (const auto& e : back.entries) vms.push_back(e.vmId);
        EXPECT_EQ(vms, c.vms) << c.text;
    }
    VmReservationResult two;
    ASSERT_TRUE(two.Deserialize("2 6 /ds/a10 77 4 /b c1 -5 "));
    // In "/b c1 -5 " the four id characters end before the 1, which is therefore the value; the
    // issue time may be negative.
    EXPECT_EQ(two.entries[1].value, 1);
    EXPECT_EQ(two.entries[1].issueTime, -5);
}

struct Reservations : ::testing::Test {
    // State 3 makes this manager the master; in state 2 it takes no requests. The body runs after
    // all members are built, so the callbacks are usable by then.
    Reservations() { manager.SetClusterState(3); }
    // Runs the pending timers whatever their delay, without moving the clock; a test that needs
    // time to pass changes `now` first. The list is moved out beforehand because a timer may set
    // another one, which would upset the loop. The new timer waits for the next Fire().
    void Fire() {
        auto due = std::move(timers);
        // A moved-from vector is valid but its content is unspecified, so it is emptied
        // explicitly.
        timers.clear();
        for (auto& [delay, f] : due) f();
    }
    int64_t now = 1000 * kSec;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    // One element per batch handed on for placement, so its size counts the batches.
    std::vector<std::map<std::string, PlacementType>> handed;
    std::vector<std::pair<std::string, std::string>> sent;
    // Holds only the first VM id of each result delivered on this host; a result with three
    // entries adds one string.
    std::vector<std::string> local;
    // Reserves each VM for its type on h2, as asked by h1.
    void Reserve(const std::map<std::string, PlacementType>& vms) {
        // The request takes plain integers as types, while the recommendation further down takes
        // their names, so both forms are derived from the one map. The batch timer is left pending
        // and the results are thrown away: only the reservations made matter to the caller.
        std::map<std::string, int32_t> asked(vms.begin(), vms.end());
        manager.ProcessVmReservationRequest(asked, "h1", 5);
        ReservationResults results;
        for (const auto& [vm, type] : vms)
            manager.ProcessRecommendation(
                vm, "h2",
                type == VmReservation        ? "VmReservation"
                : type == FtReserveSecondary ? "FtReserveSecondary"
                                             : "FtReserveFailover",
                results);
    }
    // An inventory record; an FT VM names its partner.
    Quillet::Ref<Inventory::Vm> Known(const std::string& id,
                                      Inventory::FtVmType type = Inventory::nonFt,
                                      const std::string& partner = "") {
        // The returned reference is the record stored in `vms`, so a caller can still change its
        // state or health. Without a partner the pair field is left unset, not set to an empty
        // string. A second call with the same id replaces the record.
        Quillet::Ref<Inventory::Vm> vm(new Inventory::Vm(id));
        vm->vmType = type;
        if (!partner.empty()) vm->ftPairCfg = partner;
        vms[id] = vm;
        return vm;
    }
    // Collects the ids in an ordered set, so that the comparison does not depend on the order of
    // the unordered map.
    std::set<std::string> Held() {
        std::unordered_map<std::string, VmcpVmReservationManagerImpl::Reservation> held;
        manager.GetReservations(held);
        std::set<std::string> out;
        for (const auto& entry : held) out.insert(entry.first);
        return out;
    }
    std::map<std::string, Quillet::Ref<Inventory::Vm>> vms;  // the inventory
    int reevaluations = 0;
    // When false, the send callback records nothing and reports failure, as for a requester that
    // has left the cluster.
    bool slavePresent = true;
    // Kept as the last member: its callbacks use the members above, which are then built before it
    // and destroyed after it. The callbacks are matched by position, so their order here must
    // follow the manager's parameter struct.
    VmcpVmReservationManagerImpl manager{{
        [this](int64_t us, std::function<void()> f) { timers.emplace_back(us, std::move(f)); },
        [this] { return now; },
        [this](const std::map<std::string, PlacementType>& vms) { handed.push_back(vms); },
        [this] { ++reevaluations; },
        [] { return std::string("host-own"); },
        "__localhost__",
        [this](const std::string& id) {
            auto it = vms.find(id);
            // An unknown id gives a null reference, which is how the manager learns that a VM has
            // left the inventory.
            return it == vms.end() ? Quillet::Ref<Inventory::Vm>() : it->second;
        },
        [this](const std::string& host, const std::string& text) {
            if (!slavePresent) return false;
            sent.emplace_back(host, text);
            return true;
        },
        [this](const VmReservationResult& r) { local.push_back(r.entries.at(0).vmId); },
    }};
};

TEST_F(Reservations, RequestsAreBatchedForThirtySecondsAndDuplicatesFollowTheWindow) {
    // "/bad" asks for a failover, which is no reservation type; it is dropped here and must not
    // appear in the batch checked below.
    manager.ProcessVmReservationRequest({{"/a", VmReservation}, {"/bad", VmFailover}}, "h1", 10 * kSec);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 30 * kSec);
    // 200 s later from the same host, nothing granted yet: ignored.
    manager.ProcessVmReservationRequest({{"/a", VmReservation}}, "h1", 210 * kSec);
    Fire();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], (std::map<std::string, PlacementType>{{"/a", VmReservation}}));

    ReservationResults results;
    manager.ProcessRecommendation("/a", "h2", "VmReservation", results);
    ASSERT_EQ(results.count("h1"), 1u);
    // Results are grouped by the host that asked, h1, not by h2 where the capacity lies. The time
    // is still 10 s, since the request at 210 s was ignored and did not replace the stored one.
    EXPECT_EQ(results["h1"]->entries.at(0).issueTime, 10 * kSec);
    manager.SendReservationResults(results);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"h1", "1 2 /a0 10000000 "}));

    // Asked again while the reservation stands: answered at once with the new time.
    manager.ProcessVmReservationRequest({{"/a", VmReservation}}, "h1", 250 * kSec);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second, "1 2 /a0 250000000 ");
    // 400 s after the stored request: a new request, the old reservation goes.
    manager.ProcessVmReservationRequest({{"/a", VmReservation}}, "h1", 410 * kSec);
    std::unordered_map<std::string, VmcpVmReservationManagerImpl::Reservation> held;
    manager.GetReservations(held);
    EXPECT_TRUE(held.empty());
}

TEST_F(Reservations, ReservationsExpireAndFreeCapacity) {
    manager.ProcessVmReservationRequest({{"/a", VmReservation}, {"/b", VmReservation}}, "h1", 1);
    // Gets the batch timer out of the way, so the single timer expected below is the expiry check.
    Fire();
    ReservationResults results;
    manager.ProcessRecommendation("/a", "h2", "VmReservation", results);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 180 * kSec);
    // "/a" was granted at 1000 s and "/b" is granted at 1100 s. At 1180 s "/a" is exactly 180 s
    // old, which already counts as expired, while "/b" is 80 s old.
    now += 100 * kSec;
    manager.ProcessRecommendation("/b", "h2", "VmReservation", results);
    now += 80 * kSec;
    Fire();  // "/a" is 180 s old, "/b" stays and is checked again in 10 s
    std::unordered_map<std::string, VmcpVmReservationManagerImpl::Reservation> held;
    manager.GetReservations(held);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(held.count("/b"), 1u);
    // One reevaluation, because the expiry of "/a" gave capacity back that other placements may
    // use.
    EXPECT_EQ(reevaluations, 1);
    ASSERT_EQ(timers.size(), 1u);
    // The next check comes after a fixed 10 s, not after the 100 s that "/b" has left.
    EXPECT_EQ(timers[0].first, 10 * kSec);
}

TEST_F(Reservations, FailuresAnswerTheRequesterAndGoneHostsDropTheirRequests) {
    // "host-own" is the name the fixture reports as this host's own, so these answers must go to
    // the local callback and not over the network.
    manager.ProcessVmReservationRequest(
        {{"/a", VmReservation}, {"/b", VmReservation}, {"/c", FtReserveSecondary}}, "host-own", 5);
    manager.ProcessVmReservationRequest({{"/d", VmReservation}}, "h9", 5);
    ReservationResults results;
    // The two flags choose the answer: neither gives NO_RESOURCE, `invalid` gives INVALID_REQUEST
    // and `unknown` gives UNKNOWN_RESOURCE. The null pointers mean that no FT records take part.
    auto fail = [&](const char* vm, PlacementType type, bool invalid, bool unknown) {
        manager.ProcessFailedReservationRequest(vm, type, invalid, unknown, nullptr, nullptr,
                                                results);
    };
    fail("/a", VmReservation, false, false);
    fail("/b", VmReservation, true, false);
    fail("/c", FtReserveSecondary, false, true);
    fail("/c", FtReserveSecondary, false, true);  // gone
    // Four calls but three entries: the first answer for "/c" used up its request, so the second
    // finds nothing to answer.
    ASSERT_EQ(results["host-own"]->entries.size(), 3u);
    EXPECT_EQ(results["host-own"]->entries[0].value, VmReservationResult::NO_RESOURCE);
    EXPECT_EQ(results["host-own"]->entries[1].value, VmReservationResult::INVALID_REQUEST);
    EXPECT_EQ(results["host-own"]->entries[2].value, VmReservationResult::UNKNOWN_RESOURCE);
    manager.SendReservationResults(results);
    EXPECT_EQ(local, std::vector<std::string>{"/a"});  // the master asked itself
    EXPECT_TRUE(sent.empty());

    Quillet::Ref<Notifications::HostStateChange> dead(new Notifications::HostStateChange("h9"));
    dead->state = 2u;
    // Drops "/d", the only request still open. The batch timer fired next then has nothing to hand
    // on, and the placement callback is not called.
    manager.HandleHostStateChanges({dead});
    Fire();
    EXPECT_TRUE(handed.empty());  // every request was answered or went with its host
}

TEST_F(Reservations, AResultForAVanishedSlaveCancelsItsReservations) {
    manager.ProcessVmReservationRequest({{"/a", VmReservation}}, "h1", 5);
    ReservationResults results;
    manager.ProcessRecommendation("/a", "h2", "VmReservation", results);
    // Set only after the reservation exists. Since h1 cannot be told about it, the capacity held
    // on h2 would be of use to nobody, and the failed send has to release it.
    slavePresent = false;
    manager.SendReservationResults(results);
    std::unordered_map<std::string, VmcpVmReservationManagerImpl::Reservation> held;
    manager.GetReservations(held);
    EXPECT_TRUE(held.empty());
}

// A failed FT primary whose running pair has a healthy secondary needs no
// capacity of its own: it is answered as reserved.
TEST_F(Reservations, AFailedFtPrimaryWithAHealthySecondaryIsAnsweredReserved) {
    using R = VmReservationResult;
    // The cases fix the precedence: an invalid request stays invalid, then a healthy secondary of
    // a running pair gives "reserved", and only then does "unknown" count. The same pair with
    // `unknown` set is still answered as reserved.
    struct Case {
        const char* name;
        Inventory::FtVmType role;  // of the failed VM; nonFt: no records
        // The cases use 5 for a running pair and 3 for one that is not running.
        int32_t ftState;
        // `partner` says whether a partner record is passed at all; `partnerHealthy` matters only
        // when it is.
        bool partner, partnerHealthy, invalid, unknown;
        int32_t expected;
    } cases[] = {
        {"running pair, healthy secondary", Inventory::ftPrimary, 5, true, true, false, false,
         R::RESOURCE_RESERVED},
        {"the same while resources are unknown", Inventory::ftPrimary, 5, true, true, false, true,
         R::RESOURCE_RESERVED},
        {"unhealthy secondary", Inventory::ftPrimary, 5, true, false, false, false, R::NO_RESOURCE},
        {"pair not running", Inventory::ftPrimary, 3, true, true, false, true,
         R::UNKNOWN_RESOURCE},
        {"no partner record", Inventory::ftPrimary, 5, false, true, false, false, R::NO_RESOURCE},
        {"an invalid request stays invalid", Inventory::ftPrimary, 5, true, true, true, false,
         R::INVALID_REQUEST},
        {"a secondary gets no such answer", Inventory::ftSecondary, 5, true, true, false, false,
         R::NO_RESOURCE},
        {"not FT", Inventory::nonFt, 5, false, true, false, false, R::NO_RESOURCE},
    };
    Quillet::Service::Logger* vmcp = GetVmcpLogger();
    KvxTest::LogCapture log;  // before the level: it sets the test configuration up
    // The logger is shared with other tests, so its level is remembered here and put back at the
    // end. The message checked below is looked for at Verbose.
    const int32_t level = vmcp->GetLevel();
    vmcp->SetLevel(Quillet::Service::Level::Verbose);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An answered request is gone, so each case has to ask again before it can fail.
        manager.ProcessVmReservationRequest({{"/p", FtReserveFailover}}, "h1", 5);
        // References left empty give null pointers in the call below, which is how a missing
        // record is passed.
        Quillet::Ref<Inventory::Vm> record, partner;
        if (c.role != Inventory::nonFt) {
            record = Known("/p", c.role, "/s");
            record->ftState = c.ftState;
        }
        if (c.partner) {
            // The partner gets the opposite role and points back at "/p", so the two records agree
            // with each other.
            partner = Known("/s", c.role == Inventory::ftPrimary ? Inventory::ftSecondary
                                                                 : Inventory::ftPrimary,
                            "/p");
            partner->componentHealthy = c.partnerHealthy;
        }
        // Searching starts at this offset; otherwise the same message from an earlier case could
        // satisfy the check.
        const size_t logged = log.Get().size();
        ReservationResults results;
        manager.ProcessFailedReservationRequest("/p", FtReserveFailover, c.invalid, c.unknown,
                                                record.GetPtr(), partner.GetPtr(), results);
        ASSERT_EQ(results.count("h1"), 1u);
        EXPECT_EQ(results["h1"]->entries.at(0).value, c.expected);
        const bool ft = c.role != Inventory::nonFt;
        // "FT-" appears only when the VM has an FT role, and both flags follow that role. The
        // non-FT case therefore expects "for VM (/p)" with Primary:false and Secondary:false.
        EXPECT_NE(log.Get().find(std::string("Reservation request for ") + (ft ? "FT-" : "") +
                                 "VM (/p) did not get recommendation Primary:" +
                                 (c.role == Inventory::ftPrimary ? "true" : "false") +
                                 " Secondary:" +
                                     (c.role == Inventory::ftSecondary ? "true" : "false"),
                                 logged),
                  std::string::npos)
            << log.Get().substr(logged);
    }
    vmcp->SetLevel(level);
}

TEST_F(Reservations, AnIncomingPlacementTakesOverAccordingToTheFtPartner) {
    struct Case {
        const char* name;
        std::map<std::string, PlacementType> held;
        bool ft;  // "/p" is an FT primary with the partner "/s"
        std::map<std::string, int32_t> incoming;
        // `canceled` is what the call reports as replaced by the placement, `left` what is still
        // held afterwards. A reservation in neither set was dropped without being reported, as for
        // "/gone" or for "/p" when its partner is reserved too.
        std::set<std::string> canceled, left;
    } cases[] = {
        {"a VM gone from the inventory only loses its reservation",
         {{"/gone", VmReservation}}, false, {{"/gone", VmFailover}}, {}, {}},
        {"a failover replaces a plain reservation",
         {{"/p", VmReservation}}, false, {{"/p", VmFailover}}, {"/p"}, {}},
        {"a restart of the secondary replaces its own reservation",
         {{"/p", FtReserveSecondary}}, true, {{"/p", FtRestartSecondary}}, {"/p"}, {}},
        {"with the partner reserved too, a failover reservation is replaced",
         {{"/p", FtReserveFailover}, {"/s", VmReservation}}, true,
         {{"/p", FtRestartSecondary}}, {"/p"}, {"/s"}},
        {"with the partner reserved, a secondary's reservation only goes",
         {{"/p", FtReserveSecondary}, {"/s", VmReservation}}, true,
         {{"/p", FtRestartSecondary}}, {}, {"/s"}},
        {"a VM without one leaves its partner's alone",
         {{"/s", VmReservation}}, true, {{"/p", VmFailover}}, {}, {"/s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaving and regaining the master role clears what the previous case left behind, so
        // Reserve() must come after these two calls.
        manager.SetClusterState(2);
        manager.SetClusterState(3);  // a new master starts empty
        vms.clear();
        if (c.ft) {
            Known("/p", Inventory::ftPrimary, "/s");
            Known("/s", Inventory::ftSecondary, "/p");
        } else {
            // "/gone" is never added, so the first case finds no record for it.
            Known("/p");
        }
        Reserve(c.held);
        std::set<std::string> canceled;
        manager.CancelReservationsForPlacement(c.incoming, canceled);
        EXPECT_EQ(canceled, c.canceled);
        EXPECT_EQ(Held(), c.left);
    }
}

TEST_F(Reservations, AnIncomingFailoverTakesOverTheReservation) {
    // Both VMs must be in the inventory, because the reservation of an unknown VM goes without
    // being reported as canceled.
    Known("/a");
    Known("/b");
    manager.ProcessVmReservationRequest({{"/a", VmReservation}, {"/b", VmReservation}}, "h1", 5);
    ReservationResults results;
    manager.ProcessRecommendation("/a", "h2", "VmReservation", results);
    manager.ProcessRecommendation("/b", "h2", "VmReservation", results);
    std::set<std::string> canceled;
    manager.CancelReservationsForPlacement({{"/a", VmFailover}, {"/b", VmReservation}}, canceled);
    // Only the failover is reported. "/b" comes in as another reservation, so it is not in the
    // set, yet its old reservation is gone as well, as the empty map below shows.
    EXPECT_EQ(canceled, std::set<std::string>{"/a"});
    std::unordered_map<std::string, VmcpVmReservationManagerImpl::Reservation> held;
    manager.GetReservations(held);
    EXPECT_TRUE(held.empty());
}

TEST_F(Reservations, NothingHappensOffTheMaster) {
    manager.SetClusterState(2);
    manager.ProcessVmReservationRequest({{"/a", VmReservation}}, "h1", 5);
    // No batch timer means that the request was not taken in at all, rather than held back for
    // later.
    EXPECT_TRUE(timers.empty());
}

}  // namespace
}  // namespace Brix::Vmcp
