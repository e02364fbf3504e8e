#pragma once
// Actions that never run and a command made of them, for the scheduler.

#include <string>
#include <vector>

#include "brix/qel/execution/ExecutionMessages.h"

namespace ExecutionTest {

class TestAction : public Brix::Execution::CommandAction {
public:
    using CommandAction::CommandAction;
    void Execute() override {}
    bool Succeeded() const override { return false; }
    void Describe(std::string& out) const override { out = "cfgPath = " + GetVmId(); }
    void PlacedAgain() override { ++placedAgain; }
    int placedAgain = 0;
};

// One action per VM, all of the command's type, named "<op><VM id>".
class TestCommand : public Brix::Execution::ExecutionCommand {
public:
    TestCommand(int32_t type, std::vector<std::string> vms, std::string op = "op-")
        : ExecutionCommand("cmd", type), _vms(std::move(vms)), _op(std::move(op)) {}
    bool Deserialize(std::istream&) override { return true; }
    void GetActions(std::vector<Quillet::Ref<Brix::Execution::CommandAction>>& out) override {
        for (const auto& vm : _vms)
            out.push_back(new TestAction(GetPlacementType(), vm, _op + vm));
    }
    std::vector<std::string> GetVmIds() const override { return _vms; }
    void SerializeBody(std::string&) const override {}

private:
    std::vector<std::string> _vms;
    std::string _op;
};

}  // namespace ExecutionTest
