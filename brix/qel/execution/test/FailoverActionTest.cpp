// The failover action's paths on a fake host whose calls complete at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brix/qel/execution/FailoverAction.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

struct FakeHost {
    bool registered = false;      // the inventory knows the VM
    bool appearsAfterRegister = true;
    bool registeredMeanwhile = false;  // by someone else, while ours was asked
    bool poweredOn = false;
    bool clean = false;
    bool dralo = false;
    int powerOffFileStatus = 1;
    std::string registerFault, powerOnFault;
    std::vector<std::string> calls;
    int completions = 0;
    int64_t clockUs = 0;
    FailoverHost host;

    FakeHost() {
        host.lookup = [this](const std::string&, FailoverHost::VmState& out) {
            out.poweredOn = poweredOn;
            return registered;
        };
        host.registerVm = [this](const std::string&, auto done, auto failed) {
            calls.push_back("register");
            if (registeredMeanwhile) {
                registered = true;
                return failed(kAlreadyExistsFault);
            }
            if (!registerFault.empty()) return failed(registerFault);
            registered = appearsAfterRegister;
            done("vm-42");
        };
        host.reload = [this](const std::string&) {
            calls.push_back("reload");
            return std::string();
        };
        host.cleanlyPoweredOff = [this](const std::string&, bool& out) {
            out = clean;
            return std::string();
        };
        host.onDralo = [this](const std::string&) { return dralo; };
        host.powerOffFile = [this](const std::string&, std::function<void(int)> done) {
            calls.push_back("power-off file");
            done(powerOffFileStatus);
            return true;
        };
        host.reportQelPowerOff = [this](const std::string&) { calls.push_back("report power-off"); };
        host.reconfigure = [this](const std::string&, double, double, auto done, auto) {
            calls.push_back("reconfigure");
            done();
        };
        host.powerOn = [this](const std::string&, auto done, auto failed) {
            calls.push_back("power on");
            if (!powerOnFault.empty()) return failed(powerOnFault);
            done();
        };
        host.unregister = [this](const std::string&) { calls.push_back("unregister"); };
        host.completed = [this](const Ref<CommandAction>&) { ++completions; };
        host.isVmMonitored = [](const std::string&) { return true; };
        host.nowUs = [this] { return clockUs; };
        host.sleepUs = [this](int64_t us) { clockUs += us; };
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
        {"registered here", [](FakeHost&) {}, 5, "", {"register", "reconfigure", "power on"}},
        {"registered by someone else meanwhile",
         [](FakeHost& h) { h.registeredMeanwhile = true; },
         5, "", {"register", "reload", "reconfigure", "power on"}},
        {"power-on fails",
         [](FakeHost& h) { h.powerOnFault = "zund.fault.InsufficientResourcesFault"; }, 6,
         "zund.fault.InsufficientResourcesFault", {"register", "reconfigure", "power on"}},
        {"powered off by an agent of this cluster",
         [](FakeHost& h) {
             h.clean = true;
             h.powerOffFileStatus = 0;
         },
         5, "", {"register", "power-off file", "report power-off", "reconfigure", "power on"}},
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
        {"never reaches the inventory", [](FakeHost& h) { h.appearsAfterRegister = false; }, 6,
         kTimedOutFault, {"register"}},
    };
    for (const Case& c : cases) {
        FakeHost h;
        c.setup(h);
        Ref<FailoverAction> action(new FailoverAction("/vmfs/ds1/vm/vm.tqx", "cmd-0", false, 10, 2, &h.host));
        action->Execute();
        EXPECT_EQ(action->GetState(), c.state) << c.name;
        EXPECT_EQ(action->GetFaultType(), c.fault) << c.name;
        EXPECT_EQ(h.calls, c.calls) << c.name;
        EXPECT_EQ(h.completions, 1) << c.name;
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
