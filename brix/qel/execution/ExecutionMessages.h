#pragma once
// The execution commands that the master sends to the host that is to run
// them (message type 12), the updates that come back (type 13) and the
// master's withdrawal of VMs of a command it sent (type 14): their texts,
// and the checks a receiver makes before it acts on any.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/execution/CommandAction.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Logger;
}

namespace Brix::Execution {

// The placement types by their wire numbers; a name is what records,
// messages and logs carry. Unknown numbers have the empty name.
inline constexpr int32_t kVmFailover = 0;
inline constexpr int32_t kFtRestartSecondary = 1;
const char* PlacementTypeName(int32_t type);

Quillet::Service::Logger* ExecutionLogger();

// What a receiving host builds a command's actions from: the inventory's
// share factors (may throw) and the makers of the two action kinds.
struct ActionSource {
    std::function<void(double& cpu, double& mem)> sharePerRsc;
    std::function<Quillet::Ref<CommandAction>(const std::string& vmId, const std::string& opId,
                                              bool pmemFailover, double cpu, double mem)>
        failover;
    std::function<Quillet::Ref<CommandAction>(const std::string& primaryVmId,
                                              const std::string& opId,
                                              const std::string& secondaryHostId, int32_t port)>
        startSecondary;
};

class ExecutionCommand : public Quillet::ObjectImpl {
public:
    ExecutionCommand(std::string commandId, int32_t type)
        : _commandId(std::move(commandId)), _type(type) {}
    const std::string& GetCommandId() const { return _commandId; }
    int32_t GetPlacementType() const { return _type; }
    // Header, type and body.
    void Serialize(std::string& out) const;
    // The body after the header and type.
    virtual bool Deserialize(std::istream& in) = 0;
    // Created on the first call, the same ones afterwards.
    virtual void GetActions(std::vector<Quillet::Ref<CommandAction>>& out) = 0;
    // The VMs the command is about, in its order.
    virtual std::vector<std::string> GetVmIds() const = 0;
    void SetActionSource(ActionSource source) { _source = std::move(source); }

protected:
    virtual void SerializeBody(std::string& out) const = 0;
    ActionSource _source;

private:
    std::string _commandId;
    int32_t _type;
};

// The master's id for the command its counter numbers:
// "<host id>:<counter>:<token>" with the next token of the process's
// operation-id sequence, which is the same from every process start (the
// master's counter starts at random).
std::string MakeCommandId(const std::string& hostId, uint64_t counter);

class VmFailoverCommand : public ExecutionCommand {
public:
    struct Vm {
        std::string vmId;
        bool pmemFailover = false;
    };
    // The persistent-memory flags travel only while the feature switch is on;
    // both ends must agree on it.
    VmFailoverCommand(std::string commandId, bool pmemSwitch)
        : ExecutionCommand(std::move(commandId), kVmFailover), _pmemSwitch(pmemSwitch) {}
    void AddVm(const std::string& vmId, bool pmemFailover) { _vms.push_back({vmId, pmemFailover}); }
    const std::vector<Vm>& GetVms() const { return _vms; }
    std::vector<std::string> GetVmIds() const override;
    bool Deserialize(std::istream& in) override;
    void GetActions(std::vector<Quillet::Ref<CommandAction>>& out) override;

protected:
    void SerializeBody(std::string& out) const override;

private:
    bool _pmemSwitch;
    std::vector<Vm> _vms;
    bool _created = false;
    std::vector<Quillet::Ref<CommandAction>> _actions;
};

class VmStartSecondaryCommand : public ExecutionCommand {
public:
    VmStartSecondaryCommand(std::string commandId, std::string primaryVmId = {},
                            std::string secondaryHostId = {}, int32_t port = 0)
        : ExecutionCommand(std::move(commandId), kFtRestartSecondary),
          _primaryVmId(std::move(primaryVmId)),
          _secondaryHostId(std::move(secondaryHostId)),
          _port(port) {}
    const std::string& GetPrimaryVmId() const { return _primaryVmId; }
    const std::string& GetSecondaryHostId() const { return _secondaryHostId; }
    // 0 when the text held no number: such a command starts nothing.
    int32_t GetPort() const { return _port; }
    std::vector<std::string> GetVmIds() const override { return {_primaryVmId}; }
    bool Deserialize(std::istream& in) override;
    void GetActions(std::vector<Quillet::Ref<CommandAction>>& out) override;

protected:
    void SerializeBody(std::string& out) const override;

private:
    std::string _primaryVmId;
    std::string _secondaryHostId;
    int32_t _port;
    Quillet::Ref<CommandAction> _action;
};

struct ExecutionCommandUpdate : public Quillet::ObjectImpl {
    int32_t placementType = kVmFailover;
    std::string opId;
    std::string hostId;
    std::set<std::string> completedVms;
    std::map<std::string, std::string> failedVms;  // VM id -> fault type name
    void Serialize(std::string& out) const;
};

// The master's word to the host running a command that these of its VMs
// may run on another host: none is to be powered on there that is not
// already being powered on. A peer that does not know the type drops it
// ("No listener"), and its command runs on as before.
struct ExecutionWithdrawal {
    std::string commandId;
    std::vector<std::string> vmIds;
    // S(command id), the count, S(VM id) for each.
    void Serialize(std::string& out) const;
};

bool DecodeCommand(const std::string& text, bool pmemSwitch,
                   Quillet::Ref<ExecutionCommand>& out);
bool DecodeCommandUpdate(const std::string& text, Quillet::Ref<ExecutionCommandUpdate>& out);
bool DecodeWithdrawal(const std::string& text, ExecutionWithdrawal& out);

// Frames a command (type 12), an update (type 13) or a withdrawal (type 14).
void EncodeExecutionMsg(const ExecutionCommand& command, Quillet::Ref<MsgLib::Msg>& out);
void EncodeExecutionMsg(const ExecutionCommandUpdate& update, Quillet::Ref<MsgLib::Msg>& out);
void EncodeExecutionMsg(const ExecutionWithdrawal& withdrawal, Quillet::Ref<MsgLib::Msg>& out);

// The receiving checks. A command or a withdrawal is taken only when it
// came on the connection to the current master. False means the message is refused and
// the connection is to be closed; the reason is logged.
bool ReceiveExecutionMsg(const MsgLib::Msg& msg, bool fromCurrentMaster, bool pmemSwitch,
                         Quillet::Ref<ExecutionCommand>& out);
bool ReceiveExecutionUpdateMsg(const MsgLib::Msg& msg,
                               Quillet::Ref<ExecutionCommandUpdate>& out);
bool ReceiveExecutionWithdrawMsg(const MsgLib::Msg& msg, bool fromCurrentMaster,
                                 ExecutionWithdrawal& out);

}  // namespace Brix::Execution
