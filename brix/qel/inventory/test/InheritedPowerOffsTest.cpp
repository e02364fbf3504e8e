// A restarted agent's reading of a power-off its former process's isolation
// response may have left under way: the VM first seen running, its power-off
// file asked for, and its power-off here taken for the agent's own while
// the file stands, within the window, or a user's. The apply step on a real
// inventory, on a steppable clock, with the files a test's own, and once
// with its agent's cluster manager's, as the program wires them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/InheritedPowerOffs.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/test/SlaveCluster.h"
#include "kvx/common/KvxLroSettings.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Inventory;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;

constexpr const char* kVm = "/tarvo/volumes/ds1/vm/vm.tqx";
constexpr int64_t kSecond = 1'000'000;

// The VMs' power-off files: which were asked for and removed (left: of
// those, the removals of a file a former process left); a check answers
// only when the test says.
struct Files {
    bool known = true;  // the datastore is known: a check can be asked
    std::vector<std::string> removed;
    int left = 0;
    int asked = 0;
    std::function<void(uint32_t)> answer;  // of the last check asked

    InheritedPowerOffs::Files Make() {
        return {[this](const std::string&, std::function<void(uint32_t)> answer) {
                    if (!known) return false;
                    ++asked;
                    this->answer = std::move(answer);
                    return true;
                },
                [this](const std::string& vmId) { removed.push_back(vmId); },
                [this](const std::string& vmId) {
                    removed.push_back(vmId);
                    ++left;
                }};
    }
    void Answer(uint32_t status) {
        ASSERT_TRUE(answer);
        std::function<void(uint32_t)> once = std::move(answer);
        answer = nullptr;
        once(status);
    }
};

class RestartedAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        Fresh();
    }
    void TearDown() override { inv = nullptr; }  // before the clock it reads

    // A new inventory over new files.
    void Fresh() {
        inv = nullptr;
        files = Files();
        inv = new InventoryManagerImpl(
            new Brix::AgentContext(clock, [this] { return clock.UtcUs(); }, nullptr));
        inv->SetPowerOffFiles(files.Make());
    }
    // The local host reports the VM in that power state.
    Ref<VmStateChange> Report(VmPowerState state) {
        Ref<VmStateChange> change(new VmStateChange(kVm));
        change->pwrState = state;
        change->moId = "12";
        KvxMutex::Locker hold(inv->GetInventoryLock());
        bool scratch = false;
        change->Apply(*inv, scratch);
        if (Ref<Vm> vm = inv->GetVmRef(kVm)) vm->desireProtected = true;
        return change;
    }

    Brix::SteppableScheduler clock{1'000 * kSecond};
    Files files;
    Ref<InventoryManagerImpl> inv;
};

const int64_t kWindowUs = KvxLroSettings::g_timeoutMs * 1000;

// The VM is first seen running, then powered off here (clean, on this
// host alone): whose power-off that is.
TEST_F(RestartedAgent, APowerOffOfAVmFirstSeenRunningIsTheAgentsWhileItsFileStands) {
    struct Case {
        const char* name;
        bool seenOffFirst;                // a power-on this process saw
        std::vector<uint32_t> answers;    // the checks' answers before the power-off
        int64_t offAfterUs;               // from the first sight
        bool agents;                      // qelPowerOff, else userAction
        int removedBefore, removedAfter;  // removals asked by then
        int left;                         // of them, of a file left before
    } cases[] = {
        {"its file stands", false, {0}, 60 * kSecond, true, 0, 0, 0},
        {"no file", false, {1}, 60 * kSecond, false, 1, 2, 1},
        {"its file stands, off after the window", false, {0}, kWindowUs + kSecond, false, 1, 2,
         1},
        {"the check not answered yet", false, {}, 1, true, 0, 0, 0},
        {"the check failed, then its file stands", false, {2, 0},
         InheritedPowerOffs::kAskAgainUs + kSecond, true, 0, 0, 0},
        {"a power-on it saw", true, {}, 60 * kSecond, false, 1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.seenOffFirst) Report(poweredOff);
        Report(poweredOn);
        int64_t atUs = 0;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            files.Answer(c.answers[i]);
            if (i + 1 == c.answers.size()) break;
            clock.Step(InheritedPowerOffs::kAskAgainUs);
            atUs += InheritedPowerOffs::kAskAgainUs;
        }
        clock.Step(c.offAfterUs - atUs);
        EXPECT_EQ(static_cast<int>(files.removed.size()), c.removedBefore);
        Ref<VmStateChange> off = Report(poweredOff);
        ASSERT_TRUE(off->pwrStateReason.IsSet());
        EXPECT_EQ(off->pwrStateReason.GetValue(), c.agents ? Brix::Notifications::qelPowerOff
                                                           : Brix::Notifications::userAction);
        EXPECT_EQ(off->unProtectReq.IsSet() && off->unProtectReq.GetValue(), !c.agents);
        EXPECT_EQ(static_cast<int>(files.removed.size()), c.removedAfter);
        // An answer that comes after the power-off, or the window's end,
        // removes no file the failover's check still reads.
        if (files.answer) files.Answer(1);
        clock.Step(kWindowUs);
        EXPECT_EQ(static_cast<int>(files.removed.size()), c.removedAfter);
        EXPECT_EQ(files.left, c.left);
    }
}

// The files as the program wires them: the agent's cluster manager, found
// through its context's peers. A file found to be none of this cluster's,
// or one whose window ended, goes through the removal that leaves a file
// this process's own response asked for since; a power-on's removal is the
// plain one.
TEST_F(RestartedAgent, TheFilesAreTheAgentsClusterManagers) {
    struct Case {
        const char* name;
        bool seenOffFirst;               // a power-on this process saw
        std::vector<uint32_t> answers;   // the checks' answers, in order
        std::vector<std::string> calls;  // the cluster manager's, at the end
    } cases[] = {
        {"no file", false, {1}, {"check", "removeLeft"}},
        {"its file stands, then the window ends", false, {0}, {"check", "removeLeft"}},
        {"a power-on it saw", true, {}, {"remove"}},
    };
    InventoryTest::PowerOffFileCluster cluster;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inv = nullptr;
        cluster = InventoryTest::RecordingPowerOffFiles();
        Ref<Brix::AgentContext> context(new Brix::AgentContext(
            clock, [this] { return clock.UtcUs(); }, nullptr));
        context->Peers().Install(cluster.manager.GetPtr());
        inv = new InventoryManagerImpl(context);
        if (c.seenOffFirst) Report(poweredOff);
        Report(poweredOn);
        for (uint32_t answer : c.answers) ASSERT_TRUE(cluster.answer(answer));
        clock.Step(kWindowUs);
        std::vector<std::string> expected;
        for (const std::string& call : c.calls) expected.push_back(call + " " + kVm);
        EXPECT_EQ(cluster.calls(), expected);
    }
    inv = nullptr;  // before the cluster manager its context names
}

// A check that cannot be asked (the cluster manager does not know the
// datastore yet, as a new process loads its VMs) is asked again, a few times
// in all; the VM counts as the agent's until the window ends all the same,
// and once it has, its file is removed.
TEST_F(RestartedAgent, ACheckThatCannotBeAskedIsAskedAgainAFewTimes) {
    files.known = false;
    Report(poweredOn);
    clock.Step(InheritedPowerOffs::kAskAgainUs * (InheritedPowerOffs::kAsks + 2));
    EXPECT_EQ(files.asked, 0);
    files.known = true;
    clock.Step(InheritedPowerOffs::kAskAgainUs);
    EXPECT_EQ(files.asked, 0);  // given up
    EXPECT_TRUE(files.removed.empty());
    clock.Step(kWindowUs);
    EXPECT_EQ(files.removed, std::vector<std::string>{kVm});

    // Known after the first try: the second finds the file.
    Fresh();
    files.known = false;
    Report(poweredOn);
    files.known = true;
    clock.Step(InheritedPowerOffs::kAskAgainUs);
    ASSERT_EQ(files.asked, 1);
    files.Answer(0);
    Ref<VmStateChange> off = Report(poweredOff);
    EXPECT_EQ(off->pwrStateReason.GetValue(), Brix::Notifications::qelPowerOff);
    EXPECT_TRUE(files.removed.empty());
}

// The checks' answers arrive on a thread of their own, racing the power-offs
// on the update thread: each VM's power-off is either the agent's, and then
// its file stays for the failover's check, or a user's after the answer that
// no file stands, which removed it once.
TEST(InheritedPowerOffsRace, EachPowerOffIsTheAgentsWithItsFileOrAUsersWithout) {
    constexpr int kVms = 2000;
    Brix::SteppableScheduler clock;  // never stepped: the window stays open
    std::mutex lock;
    std::condition_variable asked;
    std::deque<std::function<void(uint32_t)>> answers;
    std::map<std::string, int> removals;
    auto powerOffs = std::make_shared<InheritedPowerOffs>(
        clock,
        InheritedPowerOffs::Files{
            .check =
                [&](const std::string&, std::function<void(uint32_t)> answer) {
                    std::lock_guard<std::mutex> hold(lock);
                    answers.push_back(std::move(answer));
                    asked.notify_one();
                    return true;
                },
            .remove = nullptr,
            .removeLeft =
                [&](const std::string& vmId) {
                    std::lock_guard<std::mutex> hold(lock);
                    ++removals[vmId];
                }},
        kWindowUs);
    std::thread answering([&] {
        for (int answered = 0; answered < kVms; ++answered) {
            std::function<void(uint32_t)> answer;
            {
                std::unique_lock<std::mutex> hold(lock);
                asked.wait(hold, [&] { return !answers.empty(); });
                answer = std::move(answers.front());
                answers.pop_front();
            }
            answer(1);
        }
    });
    std::vector<bool> agents(kVms);
    for (int i = 0; i < kVms; ++i) {
        const std::string vm = "/tarvo/volumes/ds1/vm-" + std::to_string(i) + "/vm.tqx";
        powerOffs->FirstSeenRunning(vm);
        if (i % 3) std::this_thread::yield();
        agents[i] = powerOffs->TakePowerOff(vm);
    }
    answering.join();
    int taken = 0;
    for (int i = 0; i < kVms; ++i) {
        const std::string vm = "/tarvo/volumes/ds1/vm-" + std::to_string(i) + "/vm.tqx";
        SCOPED_TRACE(vm);
        EXPECT_EQ(removals.count(vm) ? removals.at(vm) : 0, agents[i] ? 0 : 1);
        taken += agents[i];
    }
    std::cout << taken << " of " << kVms << " power-offs came before the answer\n";
}

}  // namespace
