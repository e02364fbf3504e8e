// Questions raised by lumdsim reach the answering through the VM monitor's
// interrupts and are answered through the inventory, back in lumdsim.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/execution/VmPlacementActionScheduler.h"
#include "brix/qel/execution/VmQuestions.h"
#include "brix/qel/inventory/test/LumdInventory.h"
#include "brix/qel/execution/test/TestActions.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Brix::Notifications::ExecutionInterrupt;
using Brix::Notifications::Notification;
using namespace Brix::Execution;
using Quillet::Ref;
using namespace std::chrono_literals;

// Answers every question it is told of, as the execution manager's
// interrupt handling does.
class Answerer : public Brix::Notifications::NotificationHandler<ExecutionInterrupt>,
                 public Quillet::ObjectImpl {
public:
    // The test fills these before it registers the handler, so no interrupt meets an empty
    // function.
    QuestionSinks sinks;
    void Handle(const Notification<ExecutionInterrupt>* notification) override {
        // The cast gives null for an interrupt that carries no question or one of another type,
        // and such a change is passed over without an answer.
        for (const auto& interrupt : notification->changes)
            if (auto* question = dynamic_cast<Zund::Vm::QuestionInfo*>(interrupt->question.GetPtr()))
                AnswerVmQuestion(interrupt->vmPath, question, sinks);
    }
};

// The answer arrives asynchronously, so the simulator's state is polled: up to 100 looks with 50
// ms after each, about 5 seconds before it gives up. A timeout returns false, so the caller's
// expectation fails instead of the test hanging.
bool WaitForState(LumdsimTest::LumdsimProcess& lumd, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
        if (lumd.State().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

TEST(QuestionLumd, QuestionsOfAFailingOverVmAreAnsweredInLumd) {
    InventoryTest::LumdInventory env = InventoryTest::StartLumdInventory("question-lumd");
    ASSERT_NE(env.inventory, nullptr);
    auto* inventory = env.inventory;
    auto* lumd = env.lumd;
    const std::string path = InventoryTest::AddLocalVm(env, "qvm");

    // Every VM is reported as enabled with priority 3 and the two action callbacks are empty, so
    // the scheduler here serves only to say whether an action of the VM is running.
    Ref<VmPlacementActionScheduler> scheduler(new VmPlacementActionScheduler(
        new KvxMutex("QelExecution", 0),
        [](int32_t, const std::string&, bool& enabled, int32_t& priority) {
            enabled = true;
            priority = 3;
        },
        [](const Ref<CommandAction>&) {}, [](const Ref<CommandAction>&) {},
        [] { return int64_t{0}; }));
    Ref<Answerer> answerer(new Answerer);
    std::vector<std::string> events;
    // Guards events, because postEvent may be called on another thread than the one that compares
    // the list at the end.
    std::mutex eventsLock;
    answerer->sinks.hasRunningAction = [&](const std::string& vm) {
        return scheduler->HasRunningAction(vm);
    };
    answerer->sinks.answer = [&](const std::string& vm, const std::string& qid,
                                 const std::string& key) {
        return AnswerQuestion(*inventory, vm, qid, key);
    };
    answerer->sinks.postEvent = [&](const std::string&, const char* event) {
        std::lock_guard<std::mutex> hold(eventsLock);
        events.push_back(event);
    };
    // Registered only now, with all three sinks in place, since a question may be handed to Handle
    // as soon as the listener is known.
    Notification<ExecutionInterrupt>::AddListener(answerer.GetPtr());

    // A lost lock with one way out is always answered and reported.
    lumd->Control("/vm/question",
                  R"({"name":"qvm","id":"q1","text":"lock lost","choices":"ok","messages":"msg.hbacommon.locklost"})");
    EXPECT_TRUE(WaitForState(*lumd, "\"lastAnswer\":\"0\""));

    // A moved VM is answered only while its failover runs here.
    ExecutionTest::TestCommand command(kVmFailover, {path});
    // The limit is set before the command starts, so that the one action for path can be placed at
    // once. TestAction does nothing in Execute and reports no completion, so it stays the running
    // action that hasRunningAction looks for.
    scheduler->SetMaxConcurrency(kVmFailover, kDefaultConcurrentFailovers);
    scheduler->StartCommand(command);
    ASSERT_TRUE(scheduler->HasRunningAction(path));
    lumd->Control("/vm/question",
                  R"({"name":"qvm","id":"q2","text":"moved?","choices":"cancel,moved,copied","messages":"msg.uuid.moved"})");
    // The first question left "0" as the last answer, so waiting for "2" cannot be satisfied by
    // the state from before this question.
    EXPECT_TRUE(WaitForState(*lumd, "\"lastAnswer\":\"2\""));
    std::lock_guard<std::mutex> hold(eventsLock);
    // Only the lock question posts an event. The answer to the moved VM adds nothing to the list.
    EXPECT_EQ(events, std::vector<std::string>{"com.tolvex.qvp.HA.AnsweredVmLockLostQuestionEvent"});
}
