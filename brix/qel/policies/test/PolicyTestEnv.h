/*
 * Lets a test drive the policy code by hand and read back what it asked of the outside. The
 * managers call the installed agent, which notes the call and then ends it as the test chose: at
 * once, by throwing, or when the test runs the held completion. What they decide to place or
 * remove arrives at the placement recorder as one entry per call. Timers and state ages follow one
 * scheduler, so AdvanceSec moves both together. The agent and the scheduler are installed
 * process-wide, and the destructor puts the previous ones back.
 */
#pragma once
// The policy module on a steppable scheduler whose clock the VM operation
// states share, with the inventory, cluster manager and placement manager
// replaced by recording fakes. Installed for the life of the fixture.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/policies/PlacementForPolicies.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "brix/qel/policies/vmOperations/test/FakeVmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/vmOpStates/ComponentStates.h"
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"

namespace PolicyTest {

using namespace Brix::Policies;
using namespace Brix::Policies::VmOperations;
using Brix::Inventory::Vm;
using Quillet::Ref;

class ClockedEnvironment : public VmOpTest::FakeEnvironment {
  public:
    explicit ClockedEnvironment(KvxTest::SteppableScheduler& scheduler) : _scheduler(scheduler) {}
    // Reads the same clock that fires the timers. With a separate clock a rescan could run without
    // its states having aged.
    int64_t NowUs() override { return _scheduler.NowUs(); }

  private:
    KvxTest::SteppableScheduler& _scheduler;
};

// How a fake asynchronous operation ends: at once with success or a fault,
// by throwing when issued, or later through held.
enum class Answer { Succeed, Fail, Throw, Hold };

// A test sets the outcome fields before the call and reads the recorded ones after it. Calls are
// logged as a verb and the VM id, for example "reset /tarvo/volumes/ds1/a/a.tqx".
class FakeAgent : public VmOperationsAgent {
  public:
    explicit FakeAgent(Brix::AgentPeers& peers) : VmOperationsAgent(peers) {}
    void CreateScreenshotAsync(const std::string& vmId, const Screenshot& onDone,
                               const Failed& onError) override {
        calls.push_back("screenshot " + vmId);
        // The lambda copies onDone, because a held completion runs after this method has returned.
        // It reads screenshotPath through this when it runs; an empty path means success without a
        // picture, reported as null.
        Run(screenshot, screenshotFault, [=, this] {
            if (screenshotPath.empty())
                onDone(nullptr);
            else
                onDone(Ref<Ostik::Primitive<std::string>>(
                           Brix::Policies::MakeStringValue(screenshotPath))
                           .GetPtr());
        }, onError);
    }
    void ResetAsync(const std::string& vmId, const Done& onDone, const Failed& onError) override {
        calls.push_back("reset " + vmId);
        Run(reset, resetFault, onDone, onError);
    }
    void TerminateAsync(const std::string& vmId, const Done& onDone,
                        const Failed& onError) override {
        calls.push_back("terminate " + vmId);
        Run(terminate, terminateFault, onDone, onError);
    }
    void QueryStats(const std::string& vmId, const Quillet::System::DateTime& start,
                    const Quillet::System::DateTime& end, int32_t maxSamples,
                    Brix::Inventory::StatsProvider::MetricIds* ids,
                    const Brix::Inventory::StatsProvider::QueryCallback& callback) override {
        calls.push_back("stats " + vmId);
        statsSpanUs = end.ToMicros() - start.ToMicros();
        statsEndUs = end.ToMicros();
        statsMaxSamples = maxSamples;
        statsIds = ids;
        // The callback is stored and not called, so the query stays open until the test invokes it
        // with metrics of its own. A second query for the same VM replaces the first.
        statsCallbacks[vmId] = callback;
    }
    void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest* request) override {
        requests.emplace_back(request);
    }
    // Adds to out without clearing it and keeps the types unchanged. protectedVms starts empty, so
    // by default every VM is filtered out.
    void FilterVmsToPlace(const std::map<std::string, int32_t>& in,
                          std::map<std::string, int32_t>& out) override {
        for (const auto& entry : in)
            if (protectedVms.count(entry.first)) out.insert(entry);
    }
    bool LookupVm(const std::string& vmId, Ref<Vm>& out) override {
        auto found = vms.find(vmId);
        if (found == vms.end()) return false;
        out = found->second;
        return true;
    }
    bool IsIsolated() override { return isolated; }
    std::string GetMyHostId() override { return hostId; }
    bool IsOnDraloDatastore(const std::string& vmPath) override { return dralo.count(vmPath); }
    bool IsFtMarked(const std::string& vmId) override { return ftMarked.count(vmId); }
    bool IsVmHostUnknown(const std::string& vmId) override { return hostUnknown.count(vmId); }
    bool IsFromCurrentMaster(MsgConnection* connection) override {
        // Compares identity, not address or host: another connection object is refused, and so is
        // null.
        return connection && connection == master.GetPtr();
    }

    // An inventory record; FT partners name each other.
    Vm& AddVm(const std::string& id,
              Brix::Inventory::VmPowerState power = Brix::Inventory::poweredOn) {
        Ref<Vm> vm(new Vm(id));
        vm->vmType = Brix::Inventory::nonFt;
        vm->globalPowerState = power;
        // A second call with the same id replaces the record. The returned reference stays usable
        // as long as the map holds that record, so a test can set further fields on it.
        vms[id] = vm;
        return *vm;
    }
    // Both VMs must have been added first, since at() throws for an unknown id.
    void Pair(const std::string& primary, const std::string& secondary) {
        vms.at(primary)->vmType = Brix::Inventory::ftPrimary;
        vms.at(primary)->ftPairCfg = secondary;
        vms.at(secondary)->vmType = Brix::Inventory::ftSecondary;
        vms.at(secondary)->ftPairCfg = primary;
    }

    std::vector<std::string> calls;
    Answer screenshot = Answer::Succeed, reset = Answer::Succeed, terminate = Answer::Succeed;
    std::string screenshotPath;
    // Left null, a fault is replaced by a SystemError when the operation fails or throws.
    Ref<Ostik::MethodFault> screenshotFault, resetFault, terminateFault;
    std::vector<std::function<void()>> held;  // completions of Hold answers, in order

    int64_t statsSpanUs = 0, statsEndUs = 0;
    int32_t statsMaxSamples = 0;
    Ref<Brix::Inventory::StatsProvider::MetricIds> statsIds;
    std::map<std::string, Brix::Inventory::StatsProvider::QueryCallback> statsCallbacks;

    std::vector<Ref<Brix::Notifications::VmReservationRequest>> requests;
    std::set<std::string> protectedVms, dralo, ftMarked, hostUnknown;
    std::map<std::string, Ref<Vm>> vms;
    bool isolated = false;
    std::string hostId = "host-7";
    Ref<ClusterTest::FakeConnection> master{new ClusterTest::FakeConnection};

  private:
    // Shared ending of the asynchronous calls. Succeed and Fail run the callback before the
    // issuing call returns, so the caller is re-entered from within its own call. Throw runs
    // neither callback, which is how an operation that could not be issued looks to the caller.
    template <class Success>
    void Run(Answer answer, const Ref<Ostik::MethodFault>& fault, Success success,
             const Failed& onError) {
        Ref<Ostik::MethodFault> error =
            fault ? fault : Ref<Ostik::MethodFault>(new Ostik::Fault::SystemError());
        switch (answer) {
            case Answer::Succeed: success(); break;
            case Answer::Fail: {
                // Lives on the stack, so the pointer given to onError is valid only during that
                // call.
                Ostik::MethodFault::Exception e(error.GetPtr());
                onError(&e);
                break;
            }
            case Answer::Throw: throw Ostik::MethodFault::Exception(error.GetPtr());
            // Stores only the success path: a held operation cannot end in a fault later, and one
            // that is never run stays open.
            case Answer::Hold: held.push_back(success); break;
        }
    }
};

// Appends each call as an entry of its own, which lets a test tell one request for two VMs from
// two requests for one each. Removals use a multimap because one VM can be listed under several
// placement types.
class RecordingPlacement : public PlacementForPolicies {
  public:
    void AddVmsToPlace(const std::map<std::string, Brix::PlacementType>& vms) override {
        added.push_back(vms);
    }
    void RemoveVms(const std::multimap<std::string, Brix::PlacementType>& vms) override {
        removed.push_back(vms);
    }
    void WithdrawRetries(const std::multimap<std::string, Brix::PlacementType>& vms) override {
        withdrawn.push_back(vms);
    }
    std::vector<std::multimap<std::string, Brix::PlacementType>> withdrawn;
    std::vector<std::map<std::string, Brix::PlacementType>> added;
    std::vector<std::multimap<std::string, Brix::PlacementType>> removed;
};

class PolicyFixture : public ::testing::Test {
  protected:
    PolicyFixture() : env(scheduler) {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();  // the faults' type names
        // The logger is shared by the process, so its level is saved here and restored at the end.
        // Verbose keeps detailed lines available to tests that search the captured log.
        _level = GetPolicyLogger()->GetLevel();
        GetPolicyLogger()->SetLevel(Quillet::Service::Level::Verbose);
        _previousScheduler = KvxScheduler_Set(&scheduler);
        _previousAgent = SetVmOperationsAgent(&agent);
        placementLinks->Install(nullptr, &placement);
    }
    ~PolicyFixture() override {
        // The process must not keep pointers to agent and scheduler, which are members and are
        // destroyed right after this body.
        SetVmOperationsAgent(_previousAgent);
        KvxScheduler_Set(_previousScheduler);
        GetPolicyLogger()->SetLevel(_level);
    }
    // The scheduler counts in microseconds: 3 s becomes 3,000,000. Timers that fall due on the way
    // run inside this call.
    void AdvanceSec(int64_t seconds) { scheduler.Advance(seconds * 1'000'000); }

    // Keeps the two clocks far apart: at 5 s on the scheduler, UTC reads 1,600,000,005 s, so a
    // time taken from the wrong clock is off by the whole offset.
    static constexpr int64_t kUtcOffsetUs = 1'600'000'000'000'000;
    // The order of these members matters. context and env refer to the scheduler and agent needs
    // context's peers, so each is built after what it uses and destroyed before it.
    KvxTest::SteppableScheduler scheduler;
    // The managers' agent context, on the process's test clock (which env,
    // handed to the managers, reads too); its UTC clock runs a fixed offset
    // ahead.
    const Ref<Brix::AgentContext> context{new Brix::AgentContext(
        scheduler, [this] { return kUtcOffsetUs + scheduler.NowUs(); }, nullptr)};
    ClockedEnvironment env;
    FakeAgent agent{context->Peers()};
    RecordingPlacement placement;
    // What the fixture's VM operations managers place through.
    Quillet::Ref<Brix::PlacementLinks> placementLinks{new Brix::PlacementLinks};

  private:
    int32_t _level;
    KvxScheduler* _previousScheduler;
    VmOperationsAgent* _previousAgent;
};

}  // namespace PolicyTest
