// The failover action's paths on a fake host whose calls complete at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <memory>
#include <utility>
#include <tuple>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.vm.device.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/events/EventPosting.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/execution/StartSecondaryAction.h"
#include "brix/qel/inventory/Host.h"
#include "brix/qel/inventory/Vm.h"
#include "brix/qel/service/test/PostedEvents.h"
#include "quillet/system/Exception.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

struct FakeHost {
    bool registered = false;      // the inventory knows the VM
    bool appearsAfterRegister = true;
    bool registeredMeanwhile = false;  // by someone else, while ours was asked
    bool poweredOn = false;
    bool localOn = false;
    int64_t comesOnAtUs = -1;  // a power-on that ends late: the VM is on from then
    // After a power-on that ended well, the inventory has the VM running
    // this long later (-1: never), and lumd answers whether it runs.
    int64_t seenAfterUs = 0;
    bool runs = true;
    bool stoppedCleanly = false;  // as lumd tells of a VM that does not run
    int untoldAsks = 0;           // and the asks before it tells, not connected meanwhile
    int64_t stallUs = 0;          // the host stalls this long once, after that many asks
    int stallAfterAsks = 0;
    bool clean = false;
    bool dralo = false;
    int powerOffFileStatus = 1;
    bool powerOffFileStarts = true;  // false: no datastore holds the VM's path
    std::string registerFault, powerOnFault;
    bool connected = true;
    bool secondary = false;
    std::string configFault;
    bool portsShort = false;
    std::string portLoadFault;
    bool reportFails = false;
    bool lumdAnswering = true;
    // While the VM is reconfigured: a host taken for dead reports it
    // running, or the master that placed it here loses its mastership.
    bool onElsewhereMeanwhile = false;
    bool masterLostMeanwhile = false;
    bool issuedByMaster = true;
    // Or, to the master, a host it took for dead answers again.
    bool holderBackMeanwhile = false;
    bool heldByHostNotDead = false;
    // The call of that name is held in lumd until answered through held.
    std::string holds;
    std::function<void(const std::string& fault)> held;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    int completions = 0;
    int64_t clockUs = 0;
    FailoverHost host;

    FakeHost() {
        host.lumdAnswering = [this] { return lumdAnswering; };
        host.issuedByMaster = [this](const std::string&, uint64_t) { return issuedByMaster; };
        host.heldByHostNotDead = [this](const std::string&, const std::string&) {
            return heldByHostNotDead;
        };
        host.lookup = [this](const std::string&, FailoverHost::VmState& out) {
            out.poweredOn = poweredOn;
            out.localPoweredOn = localOn || (comesOnAtUs >= 0 && clockUs >= comesOnAtUs);
            out.connected = connected;
            return registered;
        };
        host.ftSecondary = [this](const std::string&, bool& out) {
            out = secondary;
            return configFault;
        };
        host.registerVm = [this](const std::string&, auto done, auto failed) {
            calls.push_back("register");
            if (registeredMeanwhile) {
                registered = true;
                return failed(kAlreadyExistsFault);
            }
            if (!registerFault.empty()) return failed(registerFault);
            auto answer = [this, done, failed](const std::string& fault) {
                if (!fault.empty()) return failed(fault);
                registered = appearsAfterRegister;
                done("vm-42");
            };
            if (holds == "register") return void(held = answer);
            answer({});
        };
        // By the key the inventory has, as lumd is asked.
        host.reload = [this](const std::string&) {
            calls.push_back("reload");
            return registered ? std::string() : std::string("zund.fault.InvalidKey");
        };
        host.cleanlyPoweredOff = [this](const std::string&, bool& out) {
            out = clean;
            return std::string();
        };
        host.onDralo = [this](const std::string&) { return dralo; };
        host.powerOffFile = [this](const std::string&, std::function<void(int)> done) {
            calls.push_back("power-off file");
            if (!powerOffFileStarts) return false;
            done(powerOffFileStatus);
            return true;
        };
        host.reportQelPowerOff = [this](const std::string&) { calls.push_back("report power-off"); };
        host.reconfigure = [this](const std::string&, double, double, bool, auto done,
                                  auto failed) {
            calls.push_back("reconfigure");
            if (onElsewhereMeanwhile) poweredOn = true;
            if (masterLostMeanwhile) issuedByMaster = false;
            if (holderBackMeanwhile) heldByHostNotDead = true;
            auto answer = [done, failed](const std::string& fault) {
                if (!fault.empty()) return failed(fault);
                done();
            };
            if (holds == "reconfigure") return void(held = answer);
            answer({});
        };
        host.dvsPortsAvailable = [this](const std::string&) { return !portsShort; };
        host.loadDvPorts = [this](const std::string&) {
            calls.push_back("load ports");
            return portLoadFault;
        };
        host.postEvent = [this](const char* id, const char* severity, const std::string&,
                                const std::string& fault, const std::string& reason) {
            events.push_back(std::string(id) + " " + severity + (fault.empty() ? "" : " " + fault) +
                             (reason.empty() ? "" : " (" + reason + ")"));
        };
        host.reportFailoverFailEvent = [this] { return reportFails; };
        host.powerOn = [this](const std::string&, int64_t, auto done, auto failed) {
            calls.push_back("power on");
            auto answer = [this, done, failed](const std::string& fault) {
                if (!fault.empty()) return failed(fault);
                if (comesOnAtUs < 0 && seenAfterUs >= 0) comesOnAtUs = clockUs + seenAfterUs;
                done();
            };
            if (holds == "power on") return void(held = answer);
            answer(powerOnFault);
        };
        host.runsHere = [this](const std::string&, bool& on, FailoverHost::Stop& stop) {
            calls.push_back("runs here?");
            on = runs;
            stop = !runs && untoldAsks > 0 ? FailoverHost::Stop::Untold
                   : !runs && stoppedCleanly ? FailoverHost::Stop::Clean
                                             : FailoverHost::Stop::Unclean;
            if (!runs && untoldAsks > 0) --untoldAsks;
            return std::string();
        };
        host.removePowerOffFile = [this](const std::string&) {
            calls.push_back("remove power-off file");
        };
        host.unregister = [this](const std::string&) { calls.push_back("unregister"); };
        host.completed = [this](const Ref<CommandAction>&) { ++completions; };
        host.isVmMonitored = [](const std::string&) { return true; };
        host.nowUs = [this] { return clockUs; };
        host.sleepUs = [this](int64_t us) { clockUs += us; };
        host.inventoryEpoch = [] { return uint64_t{0}; };
        host.waitForInventory = [this](uint64_t, int64_t us) {
            clockUs += us;
            if (std::count(calls.begin(), calls.end(), "runs here?") == stallAfterAsks)
                clockUs += std::exchange(stallUs, 0);
        };
    }
};

using Calls = std::vector<std::string>;

}  // namespace

TEST(FailoverAction, PathsToTheEnd) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> setup;
        uint32_t state;
        std::string fault;
        Calls calls;
    };
    const Case cases[] = {
        {"registered and on", [](FakeHost& h) { h.registered = h.poweredOn = true; }, 5, "",
         {"reload"}},
        {"registered here", [](FakeHost&) {}, 5, "", {"register", "reconfigure", "load ports", "power on"}},
        {"registered by someone else meanwhile",
         [](FakeHost& h) { h.registeredMeanwhile = true; },
         5, "", {"register", "reload", "reconfigure", "load ports", "power on"}},
        {"power-on fails",
         [](FakeHost& h) { h.powerOnFault = "zund.fault.InsufficientResourcesFault"; }, 6,
         "zund.fault.InsufficientResourcesFault", {"register", "reconfigure", "load ports", "power on"}},
        {"powered off by an agent of this cluster",
         [](FakeHost& h) {
             h.clean = true;
             h.powerOffFileStatus = 0;
         },
         5, "", {"register", "power-off file", "report power-off", "reconfigure", "load ports",
                 "power on"}},
        {"powered off by its user", [](FakeHost& h) { h.clean = true; }, 6, kFailoverAbortFault,
         {"register", "power-off file"}},
        {"power-off file check fails",
         [](FakeHost& h) {
             h.clean = true;
             h.powerOffFileStatus = 2;
         },
         6, kSystemErrorFault, {"register", "power-off file"}},
        {"cleanly off on Dralo",
         [](FakeHost& h) { h.clean = h.dralo = true; }, 6, kFailoverAbortFault, {"register"}},
        {"too few ports on a switch", [](FakeHost& h) { h.portsShort = true; }, 6,
         kInsufficientResourcesFault, {"register", "reconfigure"}},
        {"a port file cannot be loaded",
         [](FakeHost& h) { h.portLoadFault = "zund.fault.DvsFault"; }, 6, "zund.fault.DvsFault",
         {"register", "reconfigure", "load ports"}},
        {"registered before, never connected",
         [](FakeHost& h) {
             h.registered = true;
             h.connected = false;
         },
         6, kTimedOutFault, {"reload"}},
        {"registered here, not yet connected", [](FakeHost& h) { h.connected = false; }, 5, "",
         {"register", "reconfigure", "load ports", "power on"}},
        {"an FT secondary", [](FakeHost& h) { h.secondary = true; }, 6, kOnSecondaryVmFault,
         {"register"}},
        {"configuration unreadable", [](FakeHost& h) { h.configFault = "zund.fault.InvalidKey"; },
         6, "zund.fault.InvalidKey", {"register"}},
        {"never reaches the inventory", [](FakeHost& h) { h.appearsAfterRegister = false; }, 6,
         kTimedOutFault, {"register"}},
        // Failed before lumd is asked anything, registered or not: nothing
        // left behind can start the VM once lumd answers again.
        {"lumd does not answer", [](FakeHost& h) { h.lumdAnswering = false; }, 6,
         kHostCommunicationFault, {}},
        {"lumd does not answer, registered and off",
         [](FakeHost& h) {
             h.lumdAnswering = false;
             h.registered = true;
         },
         6, kHostCommunicationFault, {}},
        {"the VM may run on a host no longer taken for dead",
         [](FakeHost& h) { h.heldByHostNotDead = true; }, 6, kHostConnectFault, {}},
        // What the calls before the power-on waited through: no power-on
        // is sent, and the registration made here is undone.
        {"the VM is reported running elsewhere meanwhile",
         [](FakeHost& h) { h.onElsewhereMeanwhile = true; }, 6, kInvalidPowerStateFault,
         {"register", "reconfigure", "load ports"}},
        {"its master loses the mastership meanwhile",
         [](FakeHost& h) { h.masterLostMeanwhile = true; }, 6, kHostConnectFault,
         {"register", "reconfigure", "load ports"}},
        {"the host that held the VM is no longer taken for dead meanwhile",
         [](FakeHost& h) { h.holderBackMeanwhile = true; }, 6, kHostConnectFault,
         {"register", "reconfigure", "load ports"}},
    };
    for (const Case& c : cases) {
        FakeHost h;
        c.setup(h);
        Ref<FailoverAction> action(new FailoverAction("/tqfs/ds1/vm/vm.tqx", "cmd-0", false, 10, 2, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), c.state) << c.name;
        EXPECT_EQ(action->GetFaultType(), c.fault) << c.name;
        EXPECT_EQ(h.calls, c.calls) << c.name;
        EXPECT_EQ(h.completions, 1) << c.name;
        if (c.state == FailoverAction::kUnregistering && !h.calls.empty() &&
            h.calls.front() == "register") {
            EXPECT_TRUE(action->RegisteredByUs()) << c.name;
        }
    }
}

// lumd refuses the registration: another one of the VM, sent by an agent
// of this host that has ended, landed first. The inventory learns of that
// one from lumd's update 20 ms later; the reload waits for it, since it
// asks lumd by the key that update brings.
TEST(FailoverAction, AVmRegisteredMeanwhileIsReloadedOnceTheInventoryHasIt) {
    FakeHost h;
    int64_t refusedAt = -1;
    h.host.registerVm = [&](const std::string&, auto, auto failed) {
        h.calls.push_back("register");
        refusedAt = h.clockUs;
        failed(kAlreadyExistsFault);
    };
    const auto lookup = h.host.lookup;
    h.host.lookup = [&](const std::string& id, FailoverHost::VmState& out) {
        if (refusedAt >= 0 && h.clockUs - refusedAt >= 20000) h.registered = true;
        return lookup(id, out);
    };
    Ref<FailoverAction> action(
        new FailoverAction("/tqfs/ds1/vm/vm.tqx", "cmd-0", false, 10, 2, &h.host));
    action->Execute();
    EXPECT_EQ(action->GetFaultType(), "");
    EXPECT_EQ(action->GetState(), 5u);
    EXPECT_EQ(h.calls, (Calls{"register", "reload", "reconfigure", "load ports", "power on"}));
    EXPECT_FALSE(action->RegisteredByUs());
}

TEST(FailoverAction, AVmTheInventoryLearnsJustAfterItsRegistrationIsTakenUpAtOnce) {
    // The host's inventory shows the registered VM 20 ms after the
    // registration task ends, as lumd's updates do; the action powers it on
    // without sleeping seconds on it, and still gives up after about a
    // minute on one that never shows up.
    FakeHost h;
    h.appearsAfterRegister = false;
    const auto lookup = h.host.lookup;
    int64_t registeredAt = -1;
    h.host.lookup = [&](const std::string& id, FailoverHost::VmState& out) {
        if (registeredAt < 0 && !h.calls.empty()) registeredAt = h.clockUs;
        if (registeredAt >= 0 && h.clockUs - registeredAt >= 20000) h.registered = true;
        return lookup(id, out);
    };
    Ref<FailoverAction> action(
        new FailoverAction("/tqfs/ds1/vm/vm.tqx", "cmd-0", false, 10, 2, &h.host));
    action->Execute();
    EXPECT_EQ(action->GetState(), 5u);
    EXPECT_EQ(h.calls, (Calls{"register", "reconfigure", "load ports", "power on"}));
    EXPECT_LT(h.clockUs, 200000);

    FakeHost never;
    never.appearsAfterRegister = false;
    Ref<FailoverAction> late(
        new FailoverAction("/tqfs/ds1/vm/vm.tqx", "cmd-0", false, 10, 2, &never.host));
    late->Execute();
    EXPECT_EQ(late->GetFaultType(), kTimedOutFault);
    EXPECT_GE(never.clockUs, 60000000);
    EXPECT_LE(never.clockUs, 66000000);
}

TEST(FailoverAction, AVmTheInventoryTakesJustAfterALookMissedItEndsTheWaitAtOnce) {
    // The inventory takes the VM between the look that missed it and the
    // wait: the wait was given the count from before the look, so it ends
    // at once instead of after the poll's interval.
    FakeHost h;
    h.appearsAfterRegister = false;
    uint64_t epoch = 0;
    const auto lookup = h.host.lookup;
    h.host.lookup = [&](const std::string& id, FailoverHost::VmState& out) {
        const bool found = lookup(id, out);
        if (!found && !h.calls.empty()) {
            h.registered = true;
            ++epoch;
        }
        return found;
    };
    h.host.inventoryEpoch = [&] { return epoch; };
    h.host.waitForInventory = [&](uint64_t seen, int64_t us) {
        if (seen == epoch) h.clockUs += us;
    };
    Ref<FailoverAction> action(
        new FailoverAction("/tqfs/ds1/vm/vm.tqx", "cmd-0", false, 10, 2, &h.host));
    action->Execute();
    EXPECT_EQ(action->GetState(), 5u);
    EXPECT_EQ(h.clockUs, 0);
}

// This host still unregisters the VM after an earlier failover; its lumd
// stops answering meanwhile, or the unregistration never ends. The failover
// waits only so long: then it fails as lumd does not answer, before it asks
// lumd anything, or after a minute goes on with the VM as it stands.
TEST(FailoverAction, AWaitForThisHostsUnregistrationOfTheVmEndsWithLumdsAnswersOrAMinute) {
    struct Case {
        const char* name;
        int64_t lumdStopsUs;  // -1: it answers
        uint32_t state;
        std::string fault;
        Calls calls;
        int64_t minUs, maxUs;  // when the action ends
    };
    const Case cases[] = {
        {"lumd stops answering", 1'000'000, 6, kHostCommunicationFault, {}, 1'000'000, 1'250'000},
        {"the unregistration never ends", -1, 5, "", {"reload", "reconfigure", "load ports",
                                                      "power on"},
         60'000'000, 60'250'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.registered = true;
        h.host.unregistering = [](const std::string&) { return true; };
        h.host.lumdAnswering = [&h, &c] { return c.lumdStopsUs < 0 || h.clockUs < c.lumdStopsUs; };
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), c.state);
        EXPECT_EQ(action->GetFaultType(), c.fault);
        EXPECT_EQ(h.calls, c.calls);
        EXPECT_GE(h.clockUs, c.minUs);
        EXPECT_LE(h.clockUs, c.maxUs);
    }
}

// lumd stops answering while a call of the failover is held there.
TEST(FailoverAction, AHeldCallThatCannotStartTheVmIsWithdrawnAndUndoneWhenAnswered) {
    struct Case {
        const char* name;
        const char* holds;
        bool registeredBefore;
        const char* answer;  // the held call's fault; empty: it succeeds
        bool withdrawn;
        Calls calls;  // once the held call answered
    };
    const Case cases[] = {
        {"registration", "register", false, "", true, {"register", "unregister"}},
        {"registration that fails", "register", false, "zund.fault.InvalidState", true,
         {"register"}},
        {"reconfiguration of a VM registered here", "reconfigure", false, "", true,
         {"register", "reconfigure", "unregister"}},
        {"reconfiguration of a VM registered before", "reconfigure", true, "", true,
         {"reload", "reconfigure"}},
        {"power-on", "power on", false, "", false,
         {"register", "reconfigure", "load ports", "power on"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.holds = c.holds;
        h.registered = c.registeredBefore;
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        ASSERT_TRUE(h.held);
        EXPECT_EQ(action->Withdraw(), c.withdrawn);
        EXPECT_FALSE(action->Withdraw());  // once
        EXPECT_EQ(h.completions, c.withdrawn ? 1 : 0);
        if (c.withdrawn) {
            EXPECT_EQ(action->GetFaultType(), kHostCommunicationFault);
        }
        h.held(c.answer);
        EXPECT_EQ(h.calls, c.calls);
        EXPECT_EQ(h.completions, 1);
        EXPECT_EQ(action->Succeeded(), !c.withdrawn);
    }
    // An answer that came first leaves nothing to withdraw.
    FakeHost h;
    h.holds = "register";
    Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
    action->Execute();
    h.holds.clear();
    h.held({});
    EXPECT_FALSE(action->Withdraw());
    EXPECT_TRUE(action->Succeeded());
    // A call sent just after lumd was found not answering is withdrawn at once.
    FakeHost late;
    late.holds = "register";
    late.host.registerVm = [&late, inner = late.host.registerVm](const std::string& id,
                                                                  auto done, auto failed) {
        late.lumdAnswering = false;
        inner(id, done, failed);
    };
    Ref<FailoverAction> sent(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &late.host));
    sent->Execute();
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(sent->GetFaultType(), kHostCommunicationFault);
}

// The registration read the VM's clean power-off flag while it ran on
// another host; its user powers it off there while the reconfiguration
// waits in a slow lumd, and the master, told of that power-off, places the
// VM here again. The action reads the state once more before any power-on,
// and checks it as a failover that began then would.
TEST(FailoverAction, AVmPlacedHereAgainWhileItsFailoverRunsHasItsStateReadOnceMore) {
    struct Case {
        const char* name;
        bool placedAgain;
        bool cleanSince;
        int powerOffFileStatus;
        uint32_t state;
        std::string fault;
        Calls calls;  // once the held reconfiguration answered
    };
    const Case cases[] = {
        {"its user powered it off", true, true, 1, 6, kFailoverAbortFault,
         {"register", "reconfigure", "reload", "power-off file"}},
        {"an isolation response powered it off", true, true, 0, 5, "",
         {"register", "reconfigure", "reload", "power-off file", "report power-off",
          "reconfigure", "load ports", "power on"}},
        {"it stopped uncleanly", true, false, 1, 5, "",
         {"register", "reconfigure", "reload", "reconfigure", "load ports", "power on"}},
        {"not placed again", false, true, 1, 5, "",
         {"register", "reconfigure", "load ports", "power on"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.holds = "reconfigure";
        h.powerOffFileStatus = c.powerOffFileStatus;
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        ASSERT_TRUE(h.held);
        h.clean = c.cleanSince;
        if (c.placedAgain) action->PlacedAgain();
        h.holds.clear();
        h.held({});
        EXPECT_EQ(h.calls, c.calls);
        EXPECT_EQ(action->GetState(), c.state);
        EXPECT_EQ(action->GetFaultType(), c.fault);
        EXPECT_EQ(h.completions, 1);
    }
}

// The held call's answer comes on the host connection's thread while the
// withdrawal comes on another: exactly one of them takes the action, and a
// withdrawn action goes no further than undoing its registration.
TEST(FailoverAction, AWithdrawalRacingTheHeldCallsAnswerTakesTheActionOrLeavesIt) {
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
        const bool reconfiguring = round % 2 == 1;
        FakeHost h;
        h.holds = reconfiguring ? "reconfigure" : "register";
        std::atomic<int> completions{0};
        // As the execution manager completes it: a failure's registration
        // is undone there, and once only, with the answer's undo.
        h.host.completed = [&completions](const Ref<CommandAction>& done) {
            ++completions;
            auto* failover = dynamic_cast<FailoverAction*>(done.GetPtr());
            if (failover && failover->UnregistersOnCompletion())
                failover->UnregisterAfterFailure();
        };
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        ASSERT_TRUE(h.held);
        h.holds.clear();
        // In half the rounds a withdrawal that has the held call waits there
        // until the answer is through: what the answer does then is all it
        // ever does after a withdrawal.
        std::atomic<bool> answered{false};
        if (round % 4 < 2)
            h.host.withdrawTaken = [&answered] { answered.wait(false); };
        std::atomic<int> ready{0};
        auto start = [&ready] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        bool tookIt = false;
        std::thread withdrawal([&] {
            start();
            tookIt = action->Withdraw();
        });
        std::thread answer([&] {
            start();
            h.held({});
            answered = true;
            answered.notify_all();
        });
        withdrawal.join();
        answer.join();
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ASSERT_EQ(completions.load(), 1);
        const Calls reconfigured = {"register", "reconfigure", "load ports", "power on"};
        if (tookIt) {
            // Withdrawn in its registration or, once that answered, in its
            // reconfiguration: either way it powers nothing on.
            const Calls undone = {"register", "unregister"};
            const Calls undoneLater = {"register", "reconfigure", "unregister"};
            if (reconfiguring)
                ASSERT_EQ(h.calls, undoneLater);
            else
                ASSERT_TRUE(h.calls == undone || h.calls == undoneLater)
                    << ::testing::PrintToString(h.calls);
            ASSERT_EQ(action->GetFaultType(), kHostCommunicationFault);
        } else {
            ASSERT_EQ(h.calls, reconfigured);
            ASSERT_TRUE(action->Succeeded());
        }
    }
}

TEST(FailoverAction, AFailedPowerOnIsLeftToTheMasterAndUndoesOnlyItsOwnRegistration) {
    RetryPolicy policy;
    uint32_t delay = 99;
    for (bool someoneElseRegistered : {false, true}) {
        FakeHost h;
        h.powerOnFault = "zund.fault.InsufficientResourcesFault";
        h.registeredMeanwhile = someoneElseRegistered;
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_FALSE(action->ShouldRetry(&policy, delay));
        EXPECT_EQ(delay, 0u);
        action->UnregisterAfterFailure();
        EXPECT_EQ(h.calls.back() == "unregister", !someoneElseRegistered);
    }
}

// A power-on that ended well ends the action once the inventory has the
// VM running here. A VM that stopped again before this host's monitor saw
// it run is off as its registration left it, and no update would say
// otherwise: lumd, asked while the inventory does not have it running,
// tells. Killed, the VM's failover fails for its start to be retried, and
// its registration here goes. Stopped cleanly, it is its user's power-off:
// the failover aborts (the master gives the VM up), the power-off file
// that an isolation response left goes, and the VM stays registered here.
// While lumd has the VM not connected it cannot tell how it stopped, and
// is asked again: a stop still untold as the wait ends fails the failover.
TEST(FailoverAction, AVmOffAgainBeforeThisHostSawItRunFailsItsFailoverUnlessItsUserStoppedIt) {
    constexpr int64_t kSecond = 1'000'000;
    const struct {
        const char* name;
        int64_t seenAfterUs;
        bool runs;
        bool stoppedCleanly;
        int untoldAsks;
        uint32_t state;
        std::string fault;
        int asked;
        int64_t endsAfterUs;  // after the power-on
        int64_t stallUs = 0;  // once it was asked that many times: untoldAsks, or none
    } cases[] = {
        {"seen at once", 0, true, false, 0, FailoverAction::kDone, "", 0, 0},
        {"seen after 12 s, running", 12 * kSecond, true, false, 0, FailoverAction::kDone, "", 2,
         12 * kSecond},
        {"killed before it was seen", -1, false, false, 0, FailoverAction::kUnregistering,
         kSystemErrorFault, 1, 5 * kSecond},
        {"powered off by its user before it was seen", -1, false, true, 0,
         FailoverAction::kUnregistering, kFailoverAbortFault, 1, 5 * kSecond},
        {"never seen, running, asked as the wait ends too", -1, true, false, 0,
         FailoverAction::kDone, "", 12, 60 * kSecond},
        {"not connected, then connected and powered off by its user", -1, false, true, 2,
         FailoverAction::kUnregistering, kFailoverAbortFault, 3, 15 * kSecond},
        {"not connected, then connected and killed", -1, false, false, 2,
         FailoverAction::kUnregistering, kSystemErrorFault, 3, 15 * kSecond},
        {"not connected until the wait ends, asked as it ends too", -1, false, true, 100,
         FailoverAction::kUnregistering, kSystemErrorFault, 12, 60 * kSecond},
        // As the host's stall ends, the wait is over, its answer from before.
        {"not connected, the host stalled past the wait, then powered off by its user", -1,
         false, true, 1, FailoverAction::kUnregistering, kFailoverAbortFault, 2,
         125 * kSecond + kSecond / 20, 120 * kSecond},
        {"killed, the host stalled past the wait before it asked", -1, false, false, 0,
         FailoverAction::kUnregistering, kSystemErrorFault, 1, 120 * kSecond + kSecond / 20,
         120 * kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.seenAfterUs = c.seenAfterUs;
        h.runs = c.runs;
        h.stoppedCleanly = c.stoppedCleanly;
        h.untoldAsks = c.untoldAsks;
        h.stallUs = c.stallUs;
        h.stallAfterAsks = c.untoldAsks;
        int64_t poweredOnUs = -1;
        const auto powerOn = h.host.powerOn;
        h.host.powerOn = [&](const std::string& id, int64_t trackUs, auto done, auto failed) {
            poweredOnUs = h.clockUs;
            powerOn(id, trackUs, done, failed);
        };
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), c.state);
        EXPECT_EQ(action->GetFaultType(), c.fault);
        EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "runs here?"), c.asked);
        EXPECT_EQ(h.completions, 1);
        EXPECT_GE(h.clockUs - poweredOnUs, c.endsAfterUs);
        EXPECT_LT(h.clockUs - poweredOnUs, c.endsAfterUs + kSecond / 10);
        // The restart was one all the same: the event went out.
        EXPECT_EQ(h.events, std::vector<std::string>{"com.tolvex.qvp.ha.VmRestartedByHAEvent warning"});
        // What the action's failure undoes: a registration made for a
        // start to be retried, not one of a VM its user stopped here.
        if (action->GetState() == FailoverAction::kUnregistering) action->UnregisterAfterFailure();
        EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "unregister"),
                  c.fault == kSystemErrorFault ? 1 : 0);
        EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "remove power-off file"),
                  c.fault == kFailoverAbortFault ? 1 : 0);
    }
}

// A power-on out as this host leaves its cluster (its host list leaves it
// out) may still land: the master, which hears this host no more, starts
// the VM elsewhere, so a VM that comes on then is stopped again (as its
// process ends, so that the restart elsewhere goes ahead) and the failover
// fails. One that comes on while the host is listed stays on.
TEST(FailoverAction, AVmThatComesOnOnceThisHostLeftItsClusterIsStoppedAgain) {
    constexpr int64_t kSecond = 1'000'000;
    const struct {
        const char* name;
        bool leaves;
        bool timesOut;  // the power-on's tracking gives up; the VM comes on late
        std::string stopFault;
        uint32_t state;
        std::string fault;
    } cases[] = {
        {"listed", false, false, "", FailoverAction::kDone, ""},
        {"left", true, false, "", FailoverAction::kUnregistering, kHostConnectFault},
        {"left, on after the time-out", true, true, "", FailoverAction::kUnregistering,
         kHostConnectFault},
        {"left, the stop fails", true, false, kSystemErrorFault, FailoverAction::kUnregistering,
         kHostConnectFault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        bool left = false;
        h.host.leftCluster = [&left] { return left; };
        h.host.terminate = [&](const std::string&, auto done, auto failed) {
            h.calls.push_back("terminate");
            if (!c.stopFault.empty()) return failed(c.stopFault);
            done();
        };
        if (c.timesOut) h.powerOnFault = kTimedOutFault;
        const auto powerOn = h.host.powerOn;
        h.host.powerOn = [&](const std::string& id, int64_t trackUs, auto done, auto failed) {
            left = c.leaves;
            if (c.timesOut) h.comesOnAtUs = h.clockUs + 10 * kSecond;
            powerOn(id, trackUs, done, failed);
        };
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), c.state);
        EXPECT_EQ(action->GetFaultType(), c.fault);
        EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "terminate"), c.leaves ? 1 : 0);
        EXPECT_EQ(h.completions, 1);
        // Its registration made here goes with it.
        EXPECT_EQ(action->UnregistersOnCompletion(), c.leaves);
    }
}

// A power-on whose task tracking timed out is reported as it ended: done when
// the VM comes on after all, failed only when it stays off.
TEST(FailoverAction, ATimedOutPowerOnIsReportedAsItEnded) {
    struct Case {
        const char* name;
        int64_t comesOnAfterUs;  // -1: never
        uint32_t state;
        std::string fault;
    } cases[] = {
        {"comes on late", 30000000, FailoverAction::kDone, ""},
        {"stays off", -1, FailoverAction::kUnregistering, kTimedOutFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.powerOnFault = kTimedOutFault;
        const auto powerOn = h.host.powerOn;
        h.host.powerOn = [&](const std::string& id, int64_t trackUs, auto done, auto failed) {
            if (c.comesOnAfterUs >= 0) h.comesOnAtUs = h.clockUs + c.comesOnAfterUs;
            powerOn(id, trackUs, done, failed);
        };
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), c.state);
        EXPECT_EQ(action->GetFaultType(), c.fault);
        EXPECT_EQ(h.completions, 1);
    }
}

// The master waits an hour after placing a VM for this host's answer, then may
// place it elsewhere: the answer reaches it within that hour and says how the
// power-on ended. The task is followed past the host's own 40-minute task
// time-out, for what the steps before it left of the hour.
TEST(FailoverAction, APowerOnIsAnsweredAsItEndedBeforeTheMasterStopsWaiting) {
    constexpr int64_t kMinute = 60'000'000;
    constexpr int64_t kMasterWaitsUs = 60 * kMinute;
    struct Case {
        const char* name;
        int64_t registerTakesUs;
        int64_t endsAfterUs;  // after the power-on started; -1: never
        uint32_t state;
    } cases[] = {
        {"ends within the task time-out", 0, 30 * kMinute, FailoverAction::kDone},
        {"ends past the task time-out", 0, 50 * kMinute, FailoverAction::kDone},
        {"never ends", 0, -1, FailoverAction::kUnregistering},
        {"never ends after a slow registration", 20 * kMinute, -1,
         FailoverAction::kUnregistering},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.clockUs = 7 * kMinute;
        const int64_t start = h.clockUs;
        const auto registerVm = h.host.registerVm;
        h.host.registerVm = [&](const std::string& id, auto done, auto failed) {
            h.clockUs += c.registerTakesUs;
            registerVm(id, done, failed);
        };
        // The tracking follows the task for trackUs, then gives up.
        h.host.powerOn = [&](const std::string&, int64_t trackUs, auto done, auto failed) {
            if (c.endsAfterUs >= 0 && c.endsAfterUs <= trackUs) {
                h.clockUs += c.endsAfterUs;
                return done();
            }
            h.clockUs += trackUs;
            failed(kTimedOutFault);
        };
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), c.state);
        EXPECT_EQ(h.completions, 1);
        EXPECT_LE(h.clockUs - start, kMasterWaitsUs - kMinute);
    }
}

TEST(FailoverAction, ADisabledVmIsRetriedOnceAfterTenSeconds) {
    FakeHost h;
    RetryPolicy policy;
    Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
    action->SetFault(kDisabledLocally);
    action->Execute();
    EXPECT_TRUE(h.calls.empty());
    uint32_t delay = 0;
    ASSERT_TRUE(action->ShouldRetry(&policy, delay));
    EXPECT_EQ(delay, 10u);
    EXPECT_EQ(action->GetAbortReason(), kNotAborted);
    std::string text;
    action->Describe(text);
    EXPECT_EQ(text, "State = init, cfgPath = /vm/a, opId = cmd-0, Fault = N/A, Reason = 0");
    action->SetFault(kDisabledLocally);
    EXPECT_FALSE(action->ShouldRetry(&policy, delay));
}

TEST(FailoverAction, ARestartIsAnEventAndAFailureOnlyWhenAskedFor) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> setup;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"powered on",
         [](FakeHost&) {},
         {"com.tolvex.qvp.ha.VmRestartedByHAEvent warning"}},
        {"failed, not reported",
         [](FakeHost& h) { h.powerOnFault = "zund.fault.FileLocked"; },
         {}},
        {"failed, reported",
         [](FakeHost& h) {
             h.powerOnFault = "zund.fault.FileLocked";
             h.reportFails = true;
         },
         {"Zund::Event::VmFailoverFailed error zund.fault.FileLocked"}},
        {"kept off by its user, reported",
         [](FakeHost& h) {
             h.clean = true;
             h.reportFails = true;
         },
         {}},
        {"invalid power state, reported",
         [](FakeHost& h) {
             h.powerOnFault = kInvalidPowerStateFault;
             h.reportFails = true;
         },
         {}},
    };
    for (const Case& c : cases) {
        FakeHost h;
        c.setup(h);
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(h.events, c.events) << c.name;
    }
}

// The master reads the fault names it is sent, and the failed-failover event
// carries the fault they name: each must be a fault the type system knows.
TEST(FailoverAction, TheFaultsItNamesAreRegisteredFaults) {
    Bindings::RegisterAllSchemaModules();
    for (const char* name :
         {kFailoverAbortFault, kTimedOutFault, kNotFoundFault, kSystemErrorFault,
          kAlreadyExistsFault, kInsufficientResourcesFault, kInvalidDatastoreFault,
          kInvalidPowerStateFault, kOnSecondaryVmFault, kInvalidStateFault, kHostConnectFault,
          kTaskInProgressFault}) {
        Ref<Ostik::MethodFault> fault = Brix::FaultOfType(name);
        EXPECT_EQ(fault ? fault->GetType()->GetName() : "unknown", name);
    }
}

// A system error the action makes itself says why, in the action's fault and
// in the failed-failover event; a fault the host reported carries no reason.
TEST(FailoverAction, ItsOwnSystemErrorCarriesItsReason) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> setup;
        std::string fault, reason;
    };
    const Case cases[] = {
        {"power-off file check cannot start",
         [](FakeHost& h) {
             h.clean = true;
             h.powerOffFileStarts = false;
         },
         kSystemErrorFault, "Could not initiate power off file check for /vm/a"},
        {"power-off file check fails",
         [](FakeHost& h) {
             h.clean = true;
             h.powerOffFileStatus = 2;
         },
         kSystemErrorFault, "Failed to check for power-off file for /vm/a"},
        {"power-on fails", [](FakeHost& h) { h.powerOnFault = "zund.fault.FileLocked"; },
         "zund.fault.FileLocked", ""},
    };
    for (const Case& c : cases) {
        FakeHost h;
        c.setup(h);
        h.reportFails = true;
        Ref<FailoverAction> action(new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), FailoverAction::kUnregistering) << c.name;
        EXPECT_EQ(action->GetFaultType(), c.fault) << c.name;
        EXPECT_EQ(action->GetFaultReason(), c.reason) << c.name;
        const std::string event = "Zund::Event::VmFailoverFailed error " + c.fault +
                                  (c.reason.empty() ? "" : " (" + c.reason + ")");
        EXPECT_EQ(h.events, std::vector<std::string>{event}) << c.name;
    }
}

// The agent's hook hands the same events to the event manager: the restart
// as an extended event, the failed failover typed with its fault.
TEST(FailoverAction, TheAgentPostsItsEventsThroughTheEventManager) {
    Bindings::RegisterAllSchemaModules();
    QelTest::PostedEvents posted("host-2");
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> setup;
        std::vector<std::string> lines;
    } cases[] = {
        {"powered on", [](FakeHost&) {},
         {"com.tolvex.qvp.ha.VmRestartedByHAEvent warning vm=/vm/a host=host-2"}},
        {"power-on fails", [](FakeHost& h) { h.powerOnFault = "zund.fault.FileLocked"; },
         {"zund.event.VmFailoverFailed vm=/vm/a host=host-2 "
          "reason=zund.fault.FileLocked"}},
        {"an unknown fault", [](FakeHost& h) { h.powerOnFault = "no.such.Fault"; },
         {"zund.event.VmFailoverFailed vm=/vm/a host=host-2 reason="}},
        {"power-off file check cannot start",
         [](FakeHost& h) {
             h.clean = true;
             h.powerOffFileStarts = false;
         },
         {"zund.event.VmFailoverFailed vm=/vm/a host=host-2 reason=pravl.fault.SystemError"
          "(Could not initiate power off file check for /vm/a)"}},
        {"power-off file check fails",
         [](FakeHost& h) {
             h.clean = true;
             h.powerOffFileStatus = 2;
         },
         {"zund.event.VmFailoverFailed vm=/vm/a host=host-2 reason=pravl.fault.SystemError"
          "(Failed to check for power-off file for /vm/a)"}},
    };
    for (const Case& c : cases) {
        FakeHost h;
        c.setup(h);
        h.reportFails = true;
        h.host.postEvent = [](const char* id, const char* severity, const std::string& vm,
                              const std::string& faultType, const std::string& faultReason) {
            PostFailoverEvent(EventManager::GetInstance(), id, severity, vm, faultType,
                              faultReason);
        };
        Ref<FailoverAction> action(
            new FailoverAction("/vm/a", "cmd-0", false, 0, 0, &h.host));
        action->Execute();
        EXPECT_EQ(posted.Take(), c.lines) << c.name;
    }
}

TEST(FailoverAction, SwitchPortsAreCountedPerSwitchAndTheirFilesFoundByDatastore) {
    Brix::Inventory::Vm vm("/tarvo/volumes/ds1/vm/vm.tqx");
    vm.dvsSwitchMap = std::make_shared<const Brix::Inventory::Vm::DvsSwitchMap>(
        Brix::Inventory::Vm::DvsSwitchMap{
            {4000, {"p1", "uuid-a"}}, {4001, {"p2", "uuid-a"}}, {4002, {"p3", "uuid-b"}}});
    struct Case {
        int32_t portsA, portsB;
        bool enough;
    };
    for (const Case& c : {Case{2, 1, true}, Case{1, 5, false}, Case{9, 0, false}}) {
        Brix::Inventory::Host host("__localhost__");
        for (const auto& [key, uuid, ports] :
             {std::tuple{"dvs-a", "uuid-a", c.portsA}, std::tuple{"dvs-b", "uuid-b", c.portsB},
              std::tuple{"dvs-c", "uuid-c", 0}}) {
            Quillet::Ref<Brix::Inventory::Host::ProxySwitchInfo> proxy(
                new Brix::Inventory::Host::ProxySwitchInfo);
            proxy->uuid = uuid;
            proxy->ports = ports;
            host.proxySwitches[key] = proxy;
        }
        EXPECT_EQ(DvsPortsAvailable(vm, &host), c.enough) << c.portsA << " " << c.portsB;
    }
    Brix::Inventory::Vm noPorts("/tarvo/volumes/ds1/x/x.tqx");
    Brix::Inventory::Host empty("__localhost__");
    EXPECT_TRUE(DvsPortsAvailable(noPorts, &empty));

    EXPECT_EQ(DvPortFilesDirectory("/tarvo/volumes/ds1/vm/vm.tqx", false, false),
              "/tarvo/volumes/ds1");
    EXPECT_EQ(DvPortFilesDirectory("/tarvo/volumes/ds1/vm/vm.tqx", true, false),
              "/tarvo/volumes/ds1/vm");
    EXPECT_EQ(DvPortFilesDirectory("/tarvo/volumes/ds1/vm/vm.tqx", false, true),
              "/tarvo/volumes/ds1/vm");
    EXPECT_EQ(DvPortFilesDirectory("vm.tqx", true, false), "");

    std::vector<std::string> loaded;
    auto load = [&](const std::string& key, const std::string& uuid, const std::string& file) {
        if (key == "p3") throw Quillet::InvalidStateException("lumd went away");
        loaded.push_back(key + " " + uuid + " " + file);
    };
    Brix::Inventory::Vm::DvsSwitchMap ports = {{4000, {"p1", "uuid-a"}}, {4001, {"p2", "uuid-b"}}};
    EXPECT_EQ(LoadDvPortFiles("/tarvo/volumes/ds1", ports, load), "");
    EXPECT_EQ(loaded, (std::vector<std::string>{
                          "p1 uuid-a /tarvo/volumes/ds1/.dvsData/uuid-a/p1",
                          "p2 uuid-b /tarvo/volumes/ds1/.dvsData/uuid-b/p2"}));
    EXPECT_EQ(LoadDvPortFiles("/d", {{1, {"p3", "uuid-a"}}}, load), kSystemErrorFault);
    for (const auto& [key, uuid] : {std::pair{"../../etc", "uuid-a"}, std::pair{"p1", ".."},
                                    std::pair{"", "uuid-a"}, std::pair{"p1", "a/b"}}) {
        loaded.clear();
        EXPECT_EQ(LoadDvPortFiles("/d", {{1, {key, uuid}}}, load), kSystemErrorFault) << key;
        EXPECT_TRUE(loaded.empty()) << key << " " << uuid;
    }
}

namespace {

namespace Dev = Zund::Vm::Device;

Ref<Dev::VirtualNVDIMM> Nvdimm(int32_t key, Quillet::Optional<int32_t> unit, int64_t configured,
                               const char* backingObject) {
    Ref<Dev::VirtualNVDIMM> nvdimm(new Dev::VirtualNVDIMM);
    nvdimm->key = key;
    nvdimm->capacityInMB = 1;
    nvdimm->configuredCapacityInMB = configured;
    nvdimm->unitNumber = unit;
    Ref<Dev::VirtualNVDIMM::BackingInfo> backing(new Dev::VirtualNVDIMM::BackingInfo);
    backing->fileName = "[ds1] vm/nv" + std::to_string(key);
    if (backingObject) backing->backingObjectId = std::string(backingObject);
    nvdimm->backing = backing;
    return nvdimm;
}

Ref<Zund::Option::OptionValue> Option(const std::string& key, const std::string& value) {
    Ref<Zund::Option::OptionValue> option(new Zund::Option::OptionValue);
    option->key = key;
    option->value = new Ostik::Primitive<std::string>(value);
    return option;
}

}  // namespace

TEST(FailoverAction, UnreachableNvdimmsAreReplacedOnTheirControllerWithTheirAffinity) {
    struct Case {
        const char* name;
        std::vector<Ref<Dev::VirtualDevice>> devices;
        // "remove <key>" or "add <capacity> <controller key> <unit>"
        std::vector<std::string> changes;
        std::vector<std::string> options;
    };
    Ref<Dev::VirtualNVDIMMController> controller(new Dev::VirtualNVDIMMController);
    controller->key = 30000;
    controller->busNumber = 1;
    const Case cases[] = {
        {"all reachable", {controller, Nvdimm(1, 0, 512, "obj-1")}, {}, {}},
        {"no controller", {Nvdimm(1, 0, 512, nullptr)}, {}, {}},
        {"two unreachable",
         {controller, Nvdimm(1, 0, 512, nullptr), Nvdimm(2, 1, 64, "obj-2"),
          Nvdimm(3, 2, 1024, "")},
         {"remove 1", "add 512 30000 0", "remove 3", "add 1024 30000 2"},
         {"nvdimm1:0.nodeAffinity=0", "nvdimm1:2.nodeAffinity=1"}},
        {"without a unit number",
         {controller, Nvdimm(1, Quillet::Optional<int32_t>(), 256, nullptr)},
         {"remove 1", "add 256 30000 <unset>"},
         {}},
    };
    for (const Case& c : cases) {
        Ref<Zund::Vm::ConfigInfo> config(new Zund::Vm::ConfigInfo);
        config->hardware = new Zund::Vm::VirtualHardware;
        for (const auto& device : c.devices) config->hardware->GetDevice()->Append(device.GetPtr());
        for (const auto& option :
             {Option("nvdimm1:0.nodeAffinity", "0"), Option("nvdimm1:1.nodeAffinity", "9"),
              Option("nvdimm1:2.nodeAffinity", "1"), Option("other", "x")})
            config->GetExtraConfig()->Append(option.GetPtr());
        Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec);
        ReplaceUnreachableNvdimms(*config, "/vm/a", *spec);
        std::vector<std::string> changes;
        for (uint32_t i = 0; spec->deviceChange && i < spec->deviceChange->GetLength(); ++i) {
            Dev::VirtualDeviceSpec* change = spec->deviceChange->Get(i);
            auto* nvdimm = dynamic_cast<Dev::VirtualNVDIMM*>(change->device.GetPtr());
            ASSERT_NE(nvdimm, nullptr) << c.name;
            if (change->operation.GetValue() == Dev::VirtualDeviceSpec_::Operation::remove) {
                changes.push_back("remove " + std::to_string(nvdimm->key));
                continue;
            }
            EXPECT_EQ(change->fileOperation.GetValue(), Dev::VirtualDeviceSpec_::FileOperation::create);
            EXPECT_NE(nvdimm->backing, nullptr);
            changes.push_back("add " + std::to_string(nvdimm->capacityInMB) + " " +
                              std::to_string(nvdimm->controllerKey.GetValue()) + " " +
                              (nvdimm->unitNumber.IsSet() ? std::to_string(nvdimm->unitNumber.GetValue())
                                                          : std::string("<unset>")));
        }
        EXPECT_EQ(changes, c.changes) << c.name;
        std::vector<std::string> options;
        for (uint32_t i = 0; spec->extraConfig && i < spec->extraConfig->GetLength(); ++i)
            options.push_back(
                spec->extraConfig->Get(i)->key + "=" +
                dynamic_cast<Ostik::Primitive<std::string>&>(*spec->extraConfig->Get(i)->value).value);
        EXPECT_EQ(options, c.options) << c.name;
    }
}
