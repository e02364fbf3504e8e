// The policy base's switch and the placement rule for FT pairs, over a
// small table of VM records.

#include <gtest/gtest.h>

#include <map>

#include "brix/qel/policies/Policy.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Brix::Policies;
using Brix::Inventory::Vm;

// The comma operator counts the call first and then returns the answer, so a refused switch is
// counted too.
struct CountingPolicy : Policy {
    bool OnEnable() override { return ++enables, answer; }
    bool OnDisable() override { return ++disables, answer; }
    int enables = 0, disables = 0;
    bool answer = true;
};

TEST(Policy, SwitchesOnlyFromTheOtherState) {
    CountingPolicy policy;
    EXPECT_FALSE(policy.Disable());
    EXPECT_EQ(policy.disables, 0);
    policy.answer = false;
    // A hook that refuses leaves the policy disabled, so the next Enable tries again.
    EXPECT_FALSE(policy.Enable());
    EXPECT_EQ(policy.GetState(), Policy::DISABLED);
    policy.answer = true;
    EXPECT_TRUE(policy.Enable());
    EXPECT_FALSE(policy.Enable());
    // Three calls of Enable, but two calls of the hook: the refused one and the successful one.
    // The third found the policy already enabled and returned false without calling it.
    EXPECT_EQ(policy.enables, 2);
    Quillet::Ref<Quillet::StringWriter> text;
    Quillet::CreateStringWriter(text);
    policy.Print(*text, 2);
    EXPECT_EQ(text->GetString(), "  Policy = (object)\n      _state = ENABLED\n");
}

constexpr int32_t kEnabled = 2, kNeedSecondary = 3, kRunning = 5;

// Builds one half of an FT pair. An empty pair leaves ftPairCfg unset.
Quillet::Ref<Vm> FtVm(const std::string& id, Brix::Inventory::FtVmType type,
                      Brix::Inventory::VmPowerState power, int32_t ftState,
                      const std::string& pair) {
    Quillet::Ref<Vm> vm = new Vm(id);
    vm->vmType = type;
    vm->globalPowerState = power;
    vm->ftState = ftState;
    if (!pair.empty()) vm->ftPairCfg = pair;
    return vm;
}

// The question is asked for the secondary /s.tqx in every row, and the answer may name its partner
// instead. With the secondary off and the primary on and enabled, it is /p.tqx that is placed,
// with the type that restarts a secondary.
TEST(Policy, FtPlacementRequestsTable) {
    using namespace Brix::Inventory;
    struct Case {
        const char* name;
        VmPowerState vmPower, pairPower;
        int32_t vmFt, pairFt;
        bool pairKnown;
        bool placed;
        std::vector<std::string> vms;
        // Not compared in rows where placed is false.
        Brix::PlacementType type;
    } cases[] = {
        {"both off", poweredOff, unknown, kRunning, kRunning, true, true,
         {"/s.tqx", "/p.tqx"}, Brix::VmFailover},
        {"both on and running", poweredOn, poweredOn, kRunning, kRunning, true, false, {},
         Brix::VmFailover},
        {"both on, both need a secondary", poweredOn, poweredOn, kNeedSecondary,
         kNeedSecondary, true, true, {"/s.tqx"}, Brix::FtRestartSecondary},
        {"both on, the pair needs a secondary", poweredOn, poweredOn, kRunning,
         kNeedSecondary, true, true, {"/p.tqx"}, Brix::FtRestartSecondary},
        {"secondary off, primary on and enabled", poweredOff, poweredOn, kRunning, kEnabled,
         true, true, {"/p.tqx"}, Brix::FtRestartSecondary},
        {"differ, neither enabled", poweredOff, poweredOn, kRunning, kRunning, true, false, {},
         Brix::VmFailover},
        {"pair missing from the inventory", poweredOff, poweredOn, kRunning, kRunning, false,
         true, {"/s.tqx"}, Brix::VmFailover},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, Quillet::Ref<Vm>> records{
            {"/s.tqx", FtVm("/s.tqx", ftSecondary, c.vmPower, c.vmFt, "/p.tqx")}};
        // Without this record the lookup fails for the partner, although the secondary's own
        // record still names it.
        if (c.pairKnown)
            records["/p.tqx"] = FtVm("/p.tqx", ftPrimary, c.pairPower, c.pairFt, "/s.tqx");
        VmLookup lookup = [&records](const std::string& id, Quillet::Ref<Vm>& out) {
            auto found = records.find(id);
            if (found == records.end()) return false;
            out = found->second;
            return true;
        };
        std::vector<std::string> vms;
        // No row expects this value, so a matching type proves that the function wrote it.
        Brix::PlacementType type = Brix::VmReservation;
        EXPECT_EQ(GetFtPlacementRequests("/s.tqx", vms, type, lookup), c.placed);
        // Also checked when nothing is placed: the list must then stay empty.
        EXPECT_EQ(vms, c.vms);
        if (c.placed) {
            EXPECT_EQ(type, c.type);
        }
    }
    // A VM that is not an FT VM is placed alone.
    std::vector<std::string> vms;
    Brix::PlacementType type = Brix::VmReservation;
    // Finds no record for any id, so the VM's type cannot be learned and it is treated as a plain
    // VM that fails over.
    VmLookup none = [](const std::string&, Quillet::Ref<Vm>&) { return false; };
    EXPECT_TRUE(GetFtPlacementRequests("/plain.tqx", vms, type, none));
    EXPECT_EQ(vms, std::vector<std::string>{"/plain.tqx"});
    EXPECT_EQ(type, Brix::VmFailover);
}

}  // namespace
