#pragma once
// Answers the questions that would otherwise hold a VM until an
// administrator came: lost disk locks and storage, and, while this host is
// failing the VM over, identity and unplugged-device questions and any
// question with a single choice.

#include <functional>
#include <string>

#include "quillet/system/Ref.h"

namespace Zund::Vm {
class QuestionInfo;
}

namespace Brix::Inventory {
class InventoryManagerImpl;
}

namespace Brix::Execution {

struct QuestionSinks {
    std::function<bool(const std::string& vmId)> hasRunningAction;
    // Answers through the inventory; false when it could not.
    std::function<bool(const std::string& vmId, const std::string& questionId,
                       const std::string& choiceKey)>
        answer;
    std::function<void(const std::string& vmId, const char* eventTypeId)> postEvent;
};

void AnswerVmQuestion(const std::string& vmId, Zund::Vm::QuestionInfo* question,
                      const QuestionSinks& sinks);

// The answer through the inventory's host service; errors are logged.
bool AnswerQuestion(Brix::Inventory::InventoryManagerImpl& inventory, const std::string& vmId,
                    const std::string& questionId, const std::string& choiceKey);

}  // namespace Brix::Execution
