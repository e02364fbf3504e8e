// The global policy's rules: a VM state change, with the inventory's
// records of the VM and its FT partner, against what it leaves in the VM
// operation table of each VM.

#include "brix/public/VmChanges.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/globalPolicy/GlobalPolicy.h"
#include "brix/qel/policies/test/PolicyTestEnv.h"

namespace PolicyTest {
namespace {

using Brix::Inventory::poweredOff;
using Brix::Inventory::poweredOn;
using Brix::Inventory::unknown;
using Brix::Notifications::VmStateChange;

// Target of the change in every case; the other path is the second half of an FT pair and gets a
// record only where a case asks for one.
const std::string kVm = "/tarvo/volumes/ds1/p/p.tqx";
const std::string kPartner = "/tarvo/volumes/ds1/s/s.tqx";

// What the table holds for a VM: "none", "monitor <seconds>" or the
// requests of its Place state ("VmFailover:cancel FtRestartSecondary:place").
std::string Describe(VmOperationsManager& manager, const std::string& vmId) {
    // Held until the return, because the raw pointer that Find hands out is still read after the
    // lookup.
    KvxMutex::Locker hold(manager.GetLock());
    State* state = manager.GetTable().Find(vmId);
    if (!state) return "none";
    // Expiry minus creation gives the length of the watch whatever the clock reads: 30,000,000
    // microseconds apart becomes "monitor 30". The division drops fractions of a second.
    if (auto* monitor = dynamic_cast<MonitorState*>(state))
        return "monitor " + std::to_string((monitor->GetExpirationTime() -
                                            monitor->GetCreationTime()) /
                                           1'000'000);
    // Requests are joined in the order in which GetRequests iterates, so the expected strings must
    // list VmFailover before FtRestartSecondary. A Place state without requests gives an empty
    // text, which is different from "none".
    if (auto* place = dynamic_cast<PlaceState*>(state)) {
        std::string text;
        for (const auto& [type, request] : place->GetRequests()) {
            if (!text.empty()) text += " ";
            // Whatever is not CANCEL reads as ":place".
            text += std::string(PlacementTypeName(type)) +
                    (request == PlaceState::CANCEL ? ":cancel" : ":place");
        }
        return text;
    }
    // A state of another type falls through to its own description, so a case that meets one fails
    // with a readable text.
    return state->Describe();
}

// What the inventory holds before the change arrives. By default it knows neither VM. The power,
// FT state, clean and checkpoint values of the partner take effect only when its record is asked
// for.
struct Records {
    bool vm = false, partner = false;
    bool paired = false;     // kVm the primary, kPartner its secondary
    bool secondary = false;  // kPartner the primary, kVm its secondary
    Brix::Inventory::VmPowerState partnerPower = poweredOn;
    // Uses the same numbers as the ftState of a change, which the cases at the end of the table
    // name: 1 disabled, 2 enabled, 3 needSecondary, 5 running.
    int32_t partnerFtState = 0;
    // Unset is a third value beside true and false, and SecondaryOf leaves it that way.
    Quillet::Optional<bool> partnerClean;
    // The checkpoint flag is phrased as a negative so that its false default leaves the record as
    // AddVm made it.
    bool partnerMarked = false, partnerNotCheckpoint = false, onDralo = false;
};

// The change function edits a newly made VmStateChange for kVm. Fields it does not touch stay as
// the constructor left them, and several cases depend on that, for example on protection being
// unset.
struct Case {
    const char* name;
    std::function<void(VmStateChange&)> change;
    Records records;
    std::string vm, partner;  // expected descriptions
};

class GlobalPolicyTest : public PolicyFixture {
  protected:
    GlobalPolicyTest()
        : queue(new Brix::WorkQueue("GlobalPolicyTest", 1)),
          manager(new VmOperationsManager(queue.GetPtr(), context, placementLinks, &env)),
          cache(new ClusterConfigCache),
          policy(new GlobalPolicy(queue.GetPtr(), manager.GetPtr(), cache.GetPtr())) {}

    // Each case gets its own manager and policy, so no state or request from the case before can
    // show up in the table. ProcessChanges is called directly instead of through the queue, and
    // the table is read right after it returns.
    void Run(const Case& c) {
        SCOPED_TRACE(c.name);
        Ref<VmOperationsManager> fresh(
            new VmOperationsManager(queue.GetPtr(), context, placementLinks, &env));
        manager = fresh;
        // Replaced after the manager, since the policy is built on the manager's pointer. The
        // configuration cache is shared by the cases.
        policy = new GlobalPolicy(queue.GetPtr(), manager.GetPtr(), cache.GetPtr());
        agent.vms.clear();
        agent.ftMarked.clear();
        agent.dralo.clear();
        const Records& r = c.records;
        // The record of kVm starts as powered off; the power a case is about comes with the
        // change, not from here.
        if (r.vm) agent.AddVm(kVm, poweredOff);
        if (r.partner) {
            Vm& partner = agent.AddVm(kPartner, r.partnerPower);
            partner.ftState = r.partnerFtState;
            partner.cleanPwrOff = r.partnerClean;
            if (r.partnerNotCheckpoint) partner.isCptFt = false;
        }
        // Pair takes the primary first, and both records are added before it. The two flags are
        // meant as alternatives: with both set, each VM would be paired as primary of the other.
        if (r.paired) agent.Pair(kVm, kPartner);
        if (r.secondary) agent.Pair(kPartner, kVm);
        if (r.partnerMarked) agent.ftMarked.insert(kPartner);
        // Works without a record of the VM: the distributed-storage case sets this flag and leaves
        // the inventory empty.
        if (r.onDralo) agent.dralo.insert(kVm);

        Ref<VmStateChange> change(new VmStateChange(kVm));
        c.change(*change);
        policy->ProcessChanges({change});
        EXPECT_EQ(Describe(*manager, kVm), c.vm);
        // The partner's entry is checked in each case too, because a change of one half of a pair
        // can watch or place the other half.
        EXPECT_EQ(Describe(*manager, kPartner), c.partner);
    }

    // Declaration order matters: members are built from top to bottom, and the manager and the
    // policy take pointers to the members above them.
    Ref<Brix::WorkQueue> queue;
    Ref<VmOperationsManager> manager;
    Ref<ClusterConfigCache> cache;
    Ref<GlobalPolicy> policy;
};

// The secondary's view: kPartner is the primary, kVm turns secondary.
Records SecondaryOf(Brix::Inventory::VmPowerState primaryPower, int32_t primaryFtState) {
    // Both records are needed for the pairing. A case that needs a clean or unclean primary, an FT
    // mark or a pair without checkpoint FT sets that on the returned copy.
    Records r;
    r.vm = r.partner = r.secondary = true;
    r.partnerPower = primaryPower;
    r.partnerFtState = primaryFtState;
    return r;
}

TEST_F(GlobalPolicyTest, RulesTable) {
    const std::string cancelBoth = "VmFailover:cancel FtRestartSecondary:cancel";
    // Leaves protection unset; the cases that use it set isProtected to false themselves.
    auto unclean = [](VmStateChange& c) {
        c.pwrState = poweredOff;
        c.cleanPwrOff.Set(false);
    };
    // Here kVm is the primary, with its secondary powered on and in FT state 0.
    Records pair;
    pair.vm = pair.partner = pair.paired = true;
    Records recordOnly;
    recordOnly.vm = true;
    Records onDralo;
    onDralo.onDralo = true;

    // Neighbouring cases often differ in one value only, so that the value alone explains the
    // different outcome. The last two strings are the expected entries of kVm and of kPartner, in
    // that order.
    const Case cases[] = {
        {"not to be protected cancels both, whatever its power",
         [](VmStateChange& c) {
             // Unknown power alone would give "monitor 10", as two cases further down; the
             // expected cancels show that losing protection is decided first.
             c.desireProtected = false;
             c.pwrState = unknown;
         },
         {}, cancelBoth, "none"},
        {"powered on cancels both", [](VmStateChange& c) { c.pwrState = poweredOn; }, {},
         cancelBoth, "none"},
        {"unknown power is watched", [](VmStateChange& c) { c.pwrState = unknown; }, {},
         "monitor 10", "none"},
        {"unknown power on distributed storage is watched longer",
         [](VmStateChange& c) { c.pwrState = unknown; }, onDralo, "monitor 60", "none"},
        {"unknown power of an FT VM watches its partner too",
         [](VmStateChange& c) { c.pwrState = unknown; }, pair, "monitor 10", "monitor 10"},
        {"protected and cleanly off is watched",
         [](VmStateChange& c) {
             c.pwrState = poweredOff;
             c.cleanPwrOff.Set(true);
             c.isProtected = true;
         },
         {}, "monitor 30", "none"},
        {"unprotected and cleanly off is not",
         [](VmStateChange& c) {
             // Same change as the case before except for the protection flag, which turns "monitor
             // 30" into no entry.
             c.pwrState = poweredOff;
             c.cleanPwrOff.Set(true);
             c.isProtected = false;
         },
         {}, "none", "none"},
        {"unset protection and cleanly off is not",
         [](VmStateChange& c) {
             c.pwrState = poweredOff;
             c.cleanPwrOff.Set(true);
         },
         {}, "none", "none"},
        {"off without the clean value and unprotected is not",
         [](VmStateChange& c) { c.pwrState = poweredOff; }, {}, "none", "none"},
        // An isolation response or a terminate for lost storage, which a
        // hung lumd may carry out long after it was sent.
        {"cleanly off by this agent itself is watched",
         [](VmStateChange& c) {
             // Protection is left unset, which for a clean power-off normally means no entry. The
             // reason is what brings the watch, as the next case shows with userAction and the
             // same record.
             c.pwrState = poweredOff;
             c.cleanPwrOff.Set(true);
             c.pwrStateReason = Brix::Notifications::qelPowerOff;
         },
         recordOnly, "monitor 30", "none"},
        {"cleanly off by a user is not",
         [](VmStateChange& c) {
             c.pwrState = poweredOff;
             c.cleanPwrOff.Set(true);
             c.pwrStateReason = Brix::Notifications::userAction;
         },
         recordOnly, "none", "none"},
        {"an FT secondary off by this agent itself is not: its primary asks for another",
         [](VmStateChange& c) {
             // The role decides here: kVm is the secondary of a primary that is on, so the agent's
             // own power-off leaves no watch on either VM.
             c.pwrState = poweredOff;
             c.pwrStateReason = Brix::Notifications::qelPowerOff;
         },
         SecondaryOf(poweredOn, 3), "none", "none"},
        {"unclean and unprotected, not a secondary, is watched",
         [&](VmStateChange& c) {
             // Unlike a clean power-off, an unclean one is watched even when the VM is
             // unprotected.
             unclean(c);
             c.isProtected = false;
         },
         recordOnly, "monitor 30", "none"},
        {"unclean without a record is watched",
         [&](VmStateChange& c) {
             unclean(c);
             c.isProtected = false;
         },
         {}, "monitor 30", "none"},
        {"unclean unprotected secondary: its primary is watched (with it as partner)",
         [&](VmStateChange& c) {
             unclean(c);
             c.isProtected = false;
         },
         [] {
             // The primary's power is unknown and not clean, so both halves are watched for 30
             // seconds. With the primary cleanly off, as in the next case, the same change leaves
             // nothing.
             Records r = SecondaryOf(unknown, 2);
             r.partnerClean = false;
             return r;
         }(),
         "monitor 30", "monitor 30"},
        {"unclean unprotected secondary with a cleanly off primary: nothing",
         [&](VmStateChange& c) {
             unclean(c);
             c.isProtected = false;
         },
         [] {
             Records r = SecondaryOf(poweredOff, 2);
             r.partnerClean = true;
             return r;
         }(),
         "none", "none"},
        {"turning secondary while the primary is in an FT operation cancels only its own",
         [](VmStateChange& c) { c.type = Brix::Inventory::ftSecondary; },
         [] {
             // These are the records of the next case, a primary that is on in state 3, plus the
             // mark. The mark alone keeps "FtRestartSecondary:place" away from the primary.
             Records r = SecondaryOf(poweredOn, 3);
             r.partnerMarked = true;
             return r;
         }(),
         cancelBoth, "none"},
        {"turning secondary of a primary on that needs one restarts the secondary",
         [](VmStateChange& c) { c.type = Brix::Inventory::ftSecondary; },
         SecondaryOf(poweredOn, 3), cancelBoth, "FtRestartSecondary:place"},
        {"turning secondary of a primary on in another FT state places nothing",
         [](VmStateChange& c) { c.type = Brix::Inventory::ftSecondary; },
         SecondaryOf(poweredOn, 5), cancelBoth, "none"},
        {"turning secondary of a primary off uncleanly restarts the primary",
         [](VmStateChange& c) { c.type = Brix::Inventory::ftSecondary; },
         SecondaryOf(unknown, 5), cancelBoth, "VmFailover:place"},
        {"turning secondary of a primary cleanly off places nothing",
         [](VmStateChange& c) { c.type = Brix::Inventory::ftSecondary; },
         [] {
             // Only a clean power-off holds back the failover of the primary: the case before,
             // with unknown power and the clean value unset, expects "VmFailover:place".
             Records r = SecondaryOf(poweredOff, 5);
             r.partnerClean = true;
             return r;
         }(),
         cancelBoth, "none"},
        {"turning secondary of a pair that is not checkpoint FT places nothing",
         [](VmStateChange& c) { c.type = Brix::Inventory::ftSecondary; },
         [] {
             // Again a primary that is on in state 3, which would ask for a new secondary if the
             // pair were checkpoint FT.
             Records r = SecondaryOf(poweredOn, 3);
             r.partnerNotCheckpoint = true;
             return r;
         }(),
         cancelBoth, "none"},
        {"needSecondary while on requests a secondary restart",
         [](VmStateChange& c) { c.ftState = 3; }, pair, "FtRestartSecondary:place", "none"},
        {"needSecondary while off cancels the secondary restart",
         [](VmStateChange& c) {
             // The state still says needSecondary, but the power-off wins and turns the request
             // into a cancel. Only the secondary restart is cancelled; no VmFailover request
             // appears.
             c.ftState = 3;
             c.pwrState = poweredOff;
             c.cleanPwrOff.Set(true);
         },
         pair, "FtRestartSecondary:cancel", "none"},
        {"running cancels both", [](VmStateChange& c) { c.ftState = 5; }, pair, cancelBoth,
         "none"},
        {"disabled cancels the secondary restart", [](VmStateChange& c) { c.ftState = 1; }, pair,
         "FtRestartSecondary:cancel", "none"},
        {"enabled is left alone", [](VmStateChange& c) { c.ftState = 2; }, pair, "none", "none"},
    };
    // Run uses EXPECT checks and a trace with the case's name, so a failing case is identified and
    // the remaining ones still run.
    for (const Case& c : cases) Run(c);
}

}  // namespace
}  // namespace PolicyTest
