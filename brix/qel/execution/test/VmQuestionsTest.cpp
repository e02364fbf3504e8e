/*
 * Runs AnswerVmQuestion over a table of questions and checks which choice it picks and which event
 * it posts. Each question is built from message ids and choice keys alone, and the sinks supply
 * whether an action of the VM is running and record what comes back. No host or inventory takes
 * part, so the outcome depends only on the ids, the keys and that one flag.
 */
#include <gtest/gtest.h>

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/execution/VmQuestions.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

// messages empty: no message list at all.
Ref<Zund::Vm::QuestionInfo> Question(std::vector<std::string> messages,
                                     std::vector<std::string> keys) {
    Ref<Zund::Vm::QuestionInfo> q(new Zund::Vm::QuestionInfo);
    q->id = "q1";
    q->text = "what now?";
    q->choice = new Zund::Option::ChoiceOption;
    for (const auto& key : keys) {
        Ref<Zund::ElementDescription> choice(new Zund::ElementDescription);
        choice->key = key;
        choice->label = "label" + key;
        // Choices keep the order of keys, which matters: for a device loss with keys 4 and 5 the
        // first one, 4, is expected.
        q->choice->GetChoiceInfo()->Append(choice.GetPtr());
    }
    // GetMessage is called only inside the loop, so a question without ids leaves its message list
    // untouched.
    for (const auto& id : messages) {
        Ref<Zund::Vm::Message> message(new Zund::Vm::Message);
        message->id = id;
        q->GetMessage()->Append(message.GetPtr());
    }
    return q;
}

}  // namespace

TEST(VmQuestions, AnswersTheTableOfQuestions) {
    // Some answers need a running action and others do not. A lost lock with one choice is
    // answered without one, but with two choices it is left alone even when one runs. A moved VM
    // gets "2" out of 1, 2, 3 only while an action runs. An id that is known decides even as the
    // second message.
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::vector<std::string> keys;
        bool running;
        const char* answer;  // empty: left unanswered
        const char* event;
    } cases[] = {
        {"lock lost, two choices", {"msg.hbacommon.locklost"}, {"0", "1"}, true, "", ""},
        {"lock lost, one choice", {"msg.hbacommon.locklost"}, {"0"}, false, "0",
         "com.tolvex.qvp.HA.AnsweredVmLockLostQuestionEvent"},
        {"device loss", {"msg.hbacommon.paniconpermanentdeviceloss"}, {"4", "5"}, false, "4",
         "com.tolvex.qvp.HA.AnsweredVmTerminatePDLEvent"},
        {"device loss, no choice", {"msg.hbacommon.paniconpermanentdeviceloss"}, {}, false, "",
         ""},
        {"moved during failover", {"msg.uuid.moved"}, {"1", "2", "3"}, true, "2", ""},
        {"moved otherwise", {"msg.uuid.moved"}, {"1", "2", "3"}, false, "", ""},
        {"altered", {"msg.uuid.altered"}, {"0", "1"}, true, "1", ""},
        {"unplugged", {"msg.tqxaiomgr.retryabort.rudeunplug"}, {"0", "1"}, true, "1", ""},
        {"unknown single choice during failover", {"msg.other"}, {"7"}, true, "7", ""},
        {"unknown single choice otherwise", {"msg.other"}, {"7"}, false, "", ""},
        {"unknown two choices", {"msg.other"}, {"1", "2"}, true, "", ""},
        {"second message", {"msg.other", "msg.hbacommon.paniconpermanentdeviceloss"},
         {"1", "2"}, false, "1", "com.tolvex.qvp.HA.AnsweredVmTerminatePDLEvent"},
        {"no message list", {}, {"1"}, true, "", ""},
    };
    for (const Case& c : cases) {
        // Fresh for each case: a string that is still empty afterwards shows that its sink was not
        // called, or was given nothing.
        std::string answered, posted;
        QuestionSinks sinks;
        sinks.hasRunningAction = [&](const std::string& vm) {
            EXPECT_EQ(vm, "/v/a.cfg");
            return c.running;
        };
        // The answer fails, as for a VM the inventory no longer knows: the
        // event still goes out.
        sinks.answer = [&](const std::string&, const std::string& qid, const std::string& key) {
            EXPECT_EQ(qid, "q1");
            answered = key;
            return false;
        };
        sinks.postEvent = [&](const std::string&, const char* event) { posted = event; };
        AnswerVmQuestion("/v/a.cfg", Question(c.messages, c.keys).GetPtr(), sinks);
        EXPECT_EQ(answered, c.answer) << c.name;
        EXPECT_EQ(posted, c.event) << c.name;
    }
}
