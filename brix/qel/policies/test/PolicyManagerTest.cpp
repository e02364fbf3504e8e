// The policy manager: which policies each cluster state switches and in
// what order, the component-protection manager told of every state, the
// dump, and a VM of a failed host from the inventory's change to the
// placement manager on the master.

#include <sstream>

#include "brix/public/VmChanges.h"
#include "brix/qel/policies/PolicyManager.h"
#include "brix/qel/policies/globalPolicy/GlobalPolicy.h"
#include "brix/qel/policies/test/PolicyTestEnv.h"
#include "quillet/system/Writer.h"

namespace PolicyTest {
namespace {

// Writes "+name" or "-name" to a log shared by all recorders, so the order of switches across
// policies can be compared. The base calls these hooks only when the policy is in the other state,
// so an entry means a real switch and not a repeated request.
class RecordingPolicy : public Policy, public Quillet::ObjectImpl {
  public:
    RecordingPolicy(std::string name, std::vector<std::string>& log)
        : _name(std::move(name)), _log(log) {}

  protected:
    bool OnEnable() override {
        _log.push_back("+" + _name);
        // True lets the base move to ENABLED; with false the policy would stay disabled and a
        // later Enable would call the hook again.
        return true;
    }
    bool OnDisable() override {
        _log.push_back("-" + _name);
        return true;
    }

  private:
    std::string _name;
    // A reference to the test's log, which must still exist whenever the policy is switched.
    std::vector<std::string>& _log;
};

class PolicyManagerTest : public PolicyFixture {
  protected:
    PolicyManagerTest() : manager(new PolicyManager(context, placementLinks, &env)) {
        // Creates the policies, the work queue and the VM operations managers. Before this call
        // they are null, as the dump of an uninitialized manager below shows.
        manager->Initialize();
    }
    ~PolicyManagerTest() override {
        // Switches off whatever the test left on. It has to happen here: switched is declared
        // after manager and so is destroyed first, and the recorders still write to it.
        manager->HandleClusterState(Brix::ClusterInfo::Uninitialized);
        scheduler.RunAll();  // the manager's queue runs on the test's scheduler
        manager->GetWorkQueue()->WaitIdle(5000);
        // Registered for the life of the process, as the agent's own.
        Brix::Notifications::Notification<Brix::Notifications::ClusterStateChange>::RemoveListener(
            manager.GetPtr());
        // Without both removals a notification sent by a later test would still reach this
        // manager.
        Brix::Notifications::Notification<Brix::Notifications::DumpStateChange>::RemoveListener(
            manager.GetPtr());
    }
    // Replaces the four policies that Initialize created. Call it before the first cluster state,
    // so that the switches are logged from the start.
    void InstallRecorders() {
        auto make = [this](PolicyManager::OwnedPolicy& slot, const char* name) {
            Ref<RecordingPolicy> policy(new RecordingPolicy(name, switched));
            slot.Set(policy.GetPtr());
        };
        make(manager->LocalIsolationPolicy(), "isolation");
        make(manager->LocalVmMonitoringPolicy(), "monitoring");
        make(manager->LocalVmcpPolicy(), "vmcp");
        make(manager->GlobalFailurePolicy(), "global");
    }

    Ref<PolicyManager> manager;
    std::vector<std::string> switched;
};

// The steps run on one manager, so each expectation depends on the state the previous step left.
// Master after Startup adds only "+global", since the local three are already on; Master after
// Uninitialized finds all four off and switches them all, the global one first.
TEST_F(PolicyManagerTest, ClusterStateTable) {
    InstallRecorders();
    using V = std::vector<std::string>;
    struct Step {
        uint32_t state;
        bool known;
        V switched;
    } steps[] = {
        {Brix::ClusterInfo::Startup, true, {"+isolation", "+monitoring", "+vmcp"}},
        {Brix::ClusterInfo::Master, true, {"+global"}},
        {Brix::ClusterInfo::IsolatedMaster, true, {"-global"}},
        {Brix::ClusterInfo::Master, true, {"+global"}},
        {Brix::ClusterInfo::Uninitialized, true, {"-global", "-isolation", "-monitoring", "-vmcp"}},
        {Brix::ClusterInfo::Master, true, {"+global", "+isolation", "+monitoring", "+vmcp"}},
        {Brix::ClusterInfo::Slave, true, {"-global"}},
        {7, false, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.state);
        // Keeps the entries of this step alone, so that an empty list means that nothing was
        // switched.
        switched.clear();
        KvxTest::LogCapture log;
        EXPECT_EQ(manager->HandleClusterState(step.state), step.known);
        EXPECT_EQ(switched, step.switched);
        // The log line must appear exactly when the state is unknown: both sides are booleans, so
        // a missing line for 7 and a stray line for a known state fail alike.
        EXPECT_EQ(log.Get().find("Received unknown cluster state value: (7)") != std::string::npos,
                  !step.known);
    }
}

TEST_F(PolicyManagerTest, EveryClusterStateReachesTheComponentProtectionManager) {
    VmOperationsManager* vmcp = manager->GetVmcpVmOpManager();
    // A pending reservation makes the forwarding visible from outside: it is kept on the unknown
    // state 7, sent a second time on Slave and dropped on Uninitialized.
    Ref<State> state(new InitialState(env, "/tarvo/volumes/ds1/a/a.tqx"));
    vmcp->PerformVmReservationRequest({{"/tarvo/volumes/ds1/a/a.tqx", state}});
    ASSERT_EQ(agent.requests.size(), 1u);
    EXPECT_FALSE(manager->HandleClusterState(7));
    EXPECT_EQ(vmcp->GetPendingReservationCount(), 1u);
    manager->HandleClusterState(Brix::ClusterInfo::Slave);
    EXPECT_EQ(agent.requests.size(), 2u);  // sent again to the new master
    manager->HandleClusterState(Brix::ClusterInfo::Uninitialized);
    EXPECT_EQ(vmcp->GetPendingReservationCount(), 0u);
}

// Uses no fixture and never calls Initialize, so all seven members are still null and the text
// holds no addresses. That allows comparing it whole, which also fixes the order of the members
// and their indentation.
TEST(PolicyManagerDump, MembersNotSetPrintNull) {
    KvxTest::ConfigPath();
    // Declared before the manager so that it outlives it; the manager's context refers to this
    // clock.
    KvxTest::SteppableScheduler clock;
    Ref<PolicyManager> manager(new PolicyManager(
        new Brix::AgentContext(clock, [] { return int64_t{0}; }, nullptr)));
    Ref<Quillet::StringWriter> writer;
    Quillet::CreateStringWriter(writer);
    manager->Dump(*writer);
    EXPECT_EQ(writer->GetString(),
              "\nMODULE = Policy Management\n"
              "    PolicyManager = (object)\n"
              "        _localIsolationPolicy = NULL\n"
              "        _localVmMonitoringPolicy = NULL\n"
              "        _localVmcpPolicy = NULL\n"
              "        _globalPolicy = NULL\n"
              "        _workQueue = NULL\n"
              "        _globalVmOpManager = NULL\n"
              "        _localVmOpManager = NULL\n"
              "\nEND MODULE = Policy Management\n");
}

TEST_F(PolicyManagerTest, TheDumpShowsTheGlobalPolicyAndTheManagers) {
    Ref<Quillet::StringWriter> writer;
    Quillet::CreateStringWriter(writer);
    manager->Dump(*writer);
    const std::string text = writer->GetString();
    // The pointers differ from run to run, so the check stops at the "0x" prefix, which is enough
    // to tell a set member from NULL.
    for (const char* member : {"_localIsolationPolicy", "_localVmMonitoringPolicy",
                               "_localVmcpPolicy", "_globalPolicy"}) {
        EXPECT_NE(text.find("        " + std::string(member) + " = 0x"), std::string::npos)
            << member << "\n" << text;
    }
    EXPECT_NE(text.find("            GlobalPolicy = (object)\n"), std::string::npos);
    EXPECT_NE(text.find("                base class = QueueingListener<VmStateChange>\n"),
              std::string::npos);
    // No cluster state has been handled yet, so the global policy is created but not switched on.
    EXPECT_NE(text.find("                            _state = DISABLED\n"), std::string::npos);
    EXPECT_NE(text.find("            VmOperationsManager = (object)\n"), std::string::npos);
    EXPECT_NE(text.find("                _vmOpTable rescan pending = false\n"), std::string::npos);
}

// On the master, a protected VM whose power state became unknown is watched
// for the unknown-state period and then handed to placement.
TEST_F(PolicyManagerTest, AnUnknownPowerStateOnTheMasterReachesPlacementAfterItsWatch) {
    const std::string vm = "/tarvo/volumes/ds1/a/a.tqx";
    agent.AddVm(vm, Brix::Inventory::unknown);
    // The fake agent's filter passes only the VMs listed here; without this line nothing would
    // reach placement.
    agent.protectedVms = {vm};
    // Must precede the notification: this is what switches on the global policy, which then
    // receives the VM's change.
    manager->HandleClusterState(Brix::ClusterInfo::Master);

    Ref<Brix::Notifications::VmStateChange> change(new Brix::Notifications::VmStateChange(vm));
    change->pwrState = Brix::Inventory::unknown;
    change->isProtected = true;
    change->desireProtected = true;
    Ref<Brix::Notifications::Notification<Brix::Notifications::VmStateChange>> notification(
        new Brix::Notifications::Notification<Brix::Notifications::VmStateChange>(change.GetPtr()));
    // Goes through the registered listeners instead of calling the policy, so the test also covers
    // the registration and the queue between them.
    notification->NotifyListeners();
    scheduler.RunAll();
    ASSERT_TRUE(manager->GetWorkQueue()->WaitIdle(5000));

    // The watch is still running after 9 s and has ended by 12 s. The test fixes this window and
    // not the exact second.
    AdvanceSec(9);
    EXPECT_TRUE(placement.added.empty());
    AdvanceSec(3);
    ASSERT_EQ(placement.added.size(), 1u);
    EXPECT_EQ(placement.added[0],
              (std::map<std::string, Brix::PlacementType>{{vm, Brix::VmFailover}}));
}

}  // namespace
}  // namespace PolicyTest
