// The local policies on the agent's own inventory connected to a lumdsim
// process: a VM whose guest heartbeat stops is reset, and a VM whose
// datastore is lost is terminated once its reservation is answered (here
// by this host, as the master answers its own requests). The state
// machine's clock is the fake one; everything else is real.

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "brix/qel/inventory/StatsProviderImpl.h"
#include "brix/qel/inventory/test/LumdInventory.h"
#include "brix/qel/policies/LocalVmcpPolicy.h"
#include "brix/qel/policies/localVmMonitoringPolicy/LocalVmMonitoringPolicy.h"
#include "brix/qel/policies/test/LocalPolicyFixture.h"

namespace LocalPolicyTest {
namespace {

using namespace std::chrono_literals;
using Brix::Notifications::Notification;
using Brix::Notifications::NotificationHandler;
using Brix::Notifications::VmReservationRequest;

// The agent's inventory, with every VM taken as desired protected (this
// host has no compatibility list without a master).
class ProtectedInventory : public LocalPolicyInventory {
  public:
    // Only a reference is kept, so the wrapped inventory must outlive this object. Calls other
    // than IsDesiredProtected go straight through to it, so the policy still sees the live VMs,
    // power states and datastores.
    explicit ProtectedInventory(LocalPolicyInventory& agent) : _agent(agent) {}
    std::string GetLocalHostId() override { return _agent.GetLocalHostId(); }
    void GetVmsOnHost(const std::string& host, std::vector<Ref<Vm>>& out) override {
        _agent.GetVmsOnHost(host, out);
    }
    bool GetVm(const std::string& id, Ref<Vm>& out) override { return _agent.GetVm(id, out); }
    bool LookupVm(const std::string& id, Ref<Vm>& out) override {
        return _agent.LookupVm(id, out);
    }
    bool IsVmOnHost(const std::string& host, const std::string& id) override {
        return _agent.IsVmOnHost(host, id);
    }
    bool GetLocalPowerState(const std::string& id,
                            Quillet::Optional<Brix::Inventory::VmPowerState>& out) override {
        return _agent.GetLocalPowerState(id, out);
    }
    // The id is ignored, so even a VM the agent does not know counts as protected.
    bool IsDesiredProtected(const std::string&) override { return true; }
    void GetDatastores(std::vector<Ref<Datastore>>& out) override { _agent.GetDatastores(out); }
    bool GetDatastore(const std::string& path, Ref<Datastore>& out) override {
        return _agent.GetDatastore(path, out);
    }
    bool IsConnected() override { return _agent.IsConnected(); }
    bool IsZezSupportedHost() override { return _agent.IsZezSupportedHost(); }
    Brix::Inventory::StatsProvider* GetStatsProvider() override {
        return _agent.GetStatsProvider();
    }

  private:
    LocalPolicyInventory& _agent;
};

// Grants every reservation request of this host.
class ReservationAnswerer : public NotificationHandler<VmReservationRequest>,
                            public Quillet::ObjectImpl {
  public:
    // Builds one result for the whole notification, with an entry for each VM of each request, so
    // two requests naming two VMs each give four entries. The placement type is not looked at.
    // Each entry carries back the issueTime of its own request.
    void Handle(const Notification<VmReservationRequest>* notification) override {
        Brix::VmReservationResult result;
        for (const auto& request : notification->changes)
            for (const auto& [vmId, type] : request->placementTypes)
                result.entries.push_back({vmId, Brix::VmReservationResult::RESOURCE_RESERVED,
                                          request->issueTime});
        // Counted before the policy is looked up, so a request that arrives while there is no
        // policy instance still shows in the count.
        ++answered;
        if (LocalVmcpPolicy* policy = LocalVmcpPolicy::GetInstance())
            policy->ProcessVmReservationResult(result);
    }
    // Atomic so that the test can read it whichever thread delivers the notification.
    std::atomic<int> answered{0};
};

// Both tests share one simulator and one inventory, so what a test changes there is still in place
// for the next. That is why each test uses a VM name of its own.
class LocalPoliciesLumd : public PolicyFixture {
  protected:
    static void SetUpTestSuite() {
        PolicyFixture::SetUpTestSuite();
        lumd = new InventoryTest::LumdInventory(InventoryTest::StartLumdInventory("local-policies"));
    }

    // Steps until done holds, for at most ten seconds.
    static bool WaitUntil(const std::function<bool()>& done, const std::function<void()>& step) {
        // 200 rounds of 50 ms make the ten seconds of real time; time spent in step comes on top.
        // The condition is tested before the first step, so one that already holds runs no step at
        // all.
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            step();
            std::this_thread::sleep_for(50ms);
        }
        // The loop tests only before a step, so this last look catches a condition that the final
        // step made true.
        return done();
    }
    // A powered-on VM of the host, once the inventory has it with its
    // datastore.
    std::string PoweredOnVm(const std::string& name) {
        // The name is pasted into the JSON, the path and later a regular expression without
        // escaping, so it must be plain letters and digits like "hb1".
        lumd->lumd->Control("/vm/create", R"({"datastore":"ds1","name":")" + name + "\"}");
        lumd->lumd->Control("/vm/power", R"({"state":"on","name":")" + name + "\"}");
        // The id is the path of the VM's file: for "hb1" it ends in volumes/ds1/hb1/hb1.tqx.
        const std::string id = (lumd->dir / "volumes/ds1" / name / (name + ".tqx")).string();
        // The step is empty because the inventory is expected to pick up the VM by itself. On a
        // timeout the failure is recorded but the id is still returned, as a fatal assertion
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(WaitUntil(
            [&] {
                Ref<Vm> vm;
                return lumd->inventory->GetLocalVmCopy(id, vm) && vm->localPowerState.IsSet() &&
                       vm->localPowerState.GetValue() == Brix::Inventory::poweredOn &&
                       vm->datastoresInUse && !vm->datastoresInUse->empty();
            },
            [] {}))
            << id << Describe();
        return id;
    }
    // The inventory's local VMs, for failure messages.
    std::string Describe() {
        std::vector<Ref<Vm>> vms;
        lumd->inventory->GetHostVms("__localhost__", vms);
        std::string text;
        // A VM without a datastore list and one with an empty list both print datastores=0.
        for (const Ref<Vm>& vm : vms)
            text += " " + vm->id + " power=" +
                    (vm->localPowerState.IsSet() ? std::to_string(vm->localPowerState.GetValue())
                                                 : "unset") +
                    " datastores=" +
                    std::to_string(vm->datastoresInUse ? vm->datastoresInUse->size() : 0);
        return text;
    }
    // Searches the whole state text, so a call made for another VM would match as well. The quotes
    // keep a longer method name from matching.
    bool LumdRan(const std::string& method) {
        return lumd->lumd->State().find("\"" + method + "\"") != std::string::npos;
    }
    // Whether lumd has the VM called name powered off.
    bool LumdPoweredOff(const std::string& name) {
        // Relies on name, path and powerState following each other in this order without spaces.
        const std::regex entry("\"name\":\"" + name + "\",\"path\":\"[^\"]*\",\"powerState\":\"([^\"]*)\"");
        std::smatch match;
        // Kept in a local because match points into this string and is read after the search. A VM
        // missing from the state gives false, the same as one that is powered on.
        const std::string state = lumd->lumd->State();
        return std::regex_search(state, match, entry) && match[1].str() == "poweredOff";
    }
    Brix::StatsProviderImpl* Stats() {
        // The cast is unchecked and holds only while the inventory hands out this implementation;
        // the tests need it for Poll.
        return static_cast<Brix::StatsProviderImpl*>(lumd->inventory->GetStatsProvider());
    }

    static inline InventoryTest::LumdInventory* lumd = nullptr;
};

TEST_F(LocalPoliciesLumd, AVmWhoseGuestHeartbeatStopsIsReset) {
    ASSERT_NE(lumd->inventory, nullptr);
    const std::string vm = PoweredOnVm("hb1");
    lumd->lumd->Control("/perf", R"({"refreshRate":1})");
    lumd->lumd->Control("/perf", R"({"entity":"hb1","counter":262144,"value":600})");
    lumd->lumd->Control("/perf", R"({"entity":"hb1","counter":262145,"value":0})");
    Apply();
    Ref<LocalVmMonitoringPolicy> policy(
        new LocalVmMonitoringPolicy(queue.GetPtr(), manager.GetPtr(), cache.GetPtr()));
    ASSERT_TRUE(policy->Enable());
    Settle();

    lumd->lumd->Control("/vm/heartbeat", R"({"name":"hb1","status":"red"})");
    // The red heartbeat counts once the statistics show no heartbeat.
    ASSERT_TRUE(WaitUntil([&] { return StateOf(vm) == "VmOperationState(MonitorHeartbeat"; },
                          [&] {
                              Stats()->Poll();
                              Settle();
                          }));
    // The fake clock has not moved yet, so however long the wait above took in real time, no reset
    // is due.
    EXPECT_FALSE(LumdRan("ResetVM_Task"));
    env.AdvanceSec(31);
    EXPECT_TRUE(WaitUntil([&] { return LumdRan("ResetVM_Task"); },
                          [&] {
                              Stats()->Poll();  // answers the IO statistics query
                              Pass();
                          }));
    policy->Disable();
    Settle();
}

TEST_F(LocalPoliciesLumd, AVmOnALostDatastoreIsTerminatedAfterItsReservation) {
    ASSERT_NE(lumd->inventory, nullptr);
    ProtectedInventory protectedInventory(manager->PolicyInventory());
    // The wrapper lives on this test's stack, so the earlier inventory is remembered and put back
    // at the end.
    LocalPolicyInventory* previous = SetLocalPolicyInventory(&protectedInventory);
    Ref<ReservationAnswerer> answerer(new ReservationAnswerer);
    // Registered before the policy is enabled so that no reservation request goes unanswered.
    Notification<VmReservationRequest>::AddListener(answerer.GetPtr());

    const std::string vm = PoweredOnVm("apd1");
    Apply();
    Ref<LocalVmcpPolicy> policy =
        LocalVmcpPolicy::Create(queue.GetPtr(), manager.GetPtr(), cache.GetPtr());
    ASSERT_TRUE(policy->Enable());
    Settle();

    // ds1 is the datastore on which PoweredOnVm creates its VMs.
    lumd->lumd->Control("/datastore/access",
                        R"({"name":"ds1","accessible":false,"reason":"AllPathsDown_Timeout"})");
    EXPECT_TRUE(WaitUntil([&] { return StateOf(vm) == "VmOperationState(MonitorComponent"; },
                          [&] { Settle(); }));
    env.AdvanceSec(61);
    // Looked at after the clock moves but before any Pass, which shows that the power-off comes
    // from the passes that follow.
    EXPECT_FALSE(LumdPoweredOff("apd1"));
    EXPECT_TRUE(WaitUntil([&] { return LumdPoweredOff("apd1"); }, [&] { Pass(); }))
        << lumd->lumd->State();
    // At least one, as the policy may ask more than once while the passes run.
    EXPECT_GE(answerer->answered.load(), 1);

    // The simulator outlives this test, so the datastore is made accessible again.
    lumd->lumd->Control("/datastore/access", R"({"name":"ds1","accessible":true})");
    // The policy is stopped first, while the listener and the wrapped inventory it may still use
    // are in place.
    policy->Disable();
    Settle();
    Notification<VmReservationRequest>::RemoveListener(answerer.GetPtr());
    SetLocalPolicyInventory(previous);
}

}  // namespace
}  // namespace LocalPolicyTest
