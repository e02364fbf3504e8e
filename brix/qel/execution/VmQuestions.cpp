/*
 * Picks an answer for a question a VM is waiting on and hands it to the caller's sinks. The
 * messages of the question are tried in order, and the first one that yields an answer ends the
 * search, so a question is answered at most once per call. Storage messages are handled whether or
 * not an action runs for the VM and also post an event; other messages are answered only during a
 * running action. The inventory-backed answer function turns a missing VM or a Quillet exception
 * into false.
 */
#include "brix/qel/execution/VmQuestions.h"

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/execution/ExecutionMessages.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;

namespace {

constexpr const char* kLockLost = "msg.hbacommon.locklost";
constexpr const char* kPermanentDeviceLoss = "msg.hbacommon.paniconpermanentdeviceloss";

// The choice key that answers the questions asked while a failover runs.
const char* FailoverChoiceKey(const std::string& messageId) {
    // These are choice keys, not positions in the choice list: for msg.uuid.moved the caller looks
    // for the offered choice whose key is "2", wherever it stands.
    static const std::pair<const char*, const char*> keys[] = {
        {"msg.uuid.altered", "1"},
        {"msg.uuid.moved", "2"},
        {"msg.tqxaiomgr.retrycontabort.rudeunplug", "1"},
        {"msg.tqxaiomgr.retryabort.rudeunplug", "1"},
    };
    for (const auto& [id, key] : keys)
        if (messageId == id) return key;
    return nullptr;
}

// A missing choice or choiceInfo counts as zero, so a nonzero count also tells that both pointers
// may be followed.
size_t ChoiceCount(Zund::Vm::QuestionInfo& question) {
    return question.choice && question.choice->choiceInfo ? question.choice->choiceInfo->GetLength()
                                                          : 0;
}

// Follows both pointers unchecked: call it only with an index below ChoiceCount.
Zund::ElementDescription* Choice(Zund::Vm::QuestionInfo& question, size_t index) {
    return question.choice->choiceInfo->Get(index);
}

}  // namespace

void AnswerVmQuestion(const std::string& vmId, Zund::Vm::QuestionInfo* question,
                      const QuestionSinks& sinks) {
    Quillet::Service::Logger* log = ExecutionLogger();
    if (!question) return;
    if (!question->message) {
        QUILLET_LOG(log, Level::Error,
                    "Cannot programatically answer question on VM %1. Ignoring question: %2 \"%3\"",
                    vmId, question->id, question->text);
        return;
    }
    const size_t choices = ChoiceCount(*question);
    // The storage answers are reported whether or not they went through.
    auto answerAndReport = [&](const std::string& messageId, Zund::ElementDescription* choice,
                               const char* eventTypeId) {
        QUILLET_LOG(log, Level::Verbose, "Answering question %1 on VM %2", messageId, vmId);
        sinks.answer(vmId, question->id, choice->key);
        QUILLET_LOG(log, Level::Verbose, "Answered question %1 on VM %2 with choice %3",
                    messageId, vmId, choice->label);
        sinks.postEvent(vmId, eventTypeId);
    };
    for (size_t m = 0; m < question->message->GetLength(); ++m) {
        Zund::Vm::Message* message = question->message->Get(m);
        if (!message) continue;
        const std::string& id = message->id;
        if (id == kLockLost) {
            // With several choices the lock question stays open, even during a failover, because
            // continue also skips the failover handling below.
            if (choices != 1) continue;
            answerAndReport(id, Choice(*question, 0),
                            "com.tolvex.qvp.HA.AnsweredVmLockLostQuestionEvent");
            return;
        }
        if (id == kPermanentDeviceLoss) {
            // No choice offered: nothing to answer with.
            if (choices == 0) continue;
            answerAndReport(id, Choice(*question, 0), "com.tolvex.qvp.HA.AnsweredVmTerminatePDLEvent");
            return;
        }
        // Asked anew for each message that gets this far, so an action that ends meanwhile stops
        // further answers.
        if (!sinks.hasRunningAction(vmId)) continue;
        QUILLET_LOG(log, Level::Verbose, "Answering question %1 while failing over VM %2", id,
                    vmId);
        // A sole choice is taken whatever the message id, before the key table is consulted.
        if (choices == 1) {
            Zund::ElementDescription* only = Choice(*question, 0);
            sinks.answer(vmId, question->id, only->key);
            QUILLET_LOG(log, Level::Verbose,
                        "Answered single choice question %1 on VM %2 with choice %3", id, vmId,
                        only->label);
            return;
        }
        const char* key = FailoverChoiceKey(id);
        if (!key) continue;
        // If the wanted key is not among the choices, nothing is sent and the next message gets
        // its turn.
        for (size_t c = 0; c < choices; ++c) {
            Zund::ElementDescription* choice = Choice(*question, c);
            if (!choice || choice->key != key) continue;
            sinks.answer(vmId, question->id, choice->key);
            QUILLET_LOG(log, Level::Verbose, "Answered question %1 on VM %2 with choice %3", id,
                        vmId, choice->label);
            return;
        }
    }
}

bool AnswerQuestion(Brix::Inventory::InventoryManagerImpl& inventory, const std::string& vmId,
                    const std::string& questionId, const std::string& choiceKey) {
    Quillet::Ref<Brix::Inventory::Vm> vm;
    // The copy serves only to show that the VM exists; the answer itself goes by vmId.
    if (!inventory.GetVmCopy(vmId, vm)) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Cannot find vm %1 in inventory", vmId);
        return false;
    }
    try {
        // True means only that this call did not throw. Exceptions of types other than
        // Quillet::Exception pass through to the caller.
        inventory.AnswerVm(vmId, questionId, choiceKey);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Error answering question: %1", e.what());
        return false;
    }
    return true;
}

}  // namespace Brix::Execution
