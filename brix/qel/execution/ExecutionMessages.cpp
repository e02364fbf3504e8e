/*
 * Turns execution commands, updates and withdrawals into flat text and back, and wraps that text
 * in counted-text messages. On the way out, EncodeExecutionMsg has the object serialize itself and
 * frames the result under its message type. On the way in, a Receive function checks the sender
 * where that matters, TakeText unwraps the payload and a Decode function parses it. The text names
 * no fields, so each reader must take them in exactly the order its writer puts them. Decoders
 * fill a fresh object and assign the output only after everything parsed, so a refused message
 * leaves the caller's value as it was.
 */
#include "brix/qel/execution/ExecutionMessages.h"

#include <sstream>

#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/transport/QelMsgs.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;

const char* PlacementTypeName(int32_t type) {
    // The index is the wire number, so the order is fixed: 1 gives "FtRestartSecondary", while -1
    // and 5 give the empty name. A new entry also needs the bound below raised.
    static const char* const names[] = {"VmFailover", "FtRestartSecondary", "VmReservation",
                                        "FtReserveSecondary", "FtReserveFailover"};
    return type >= 0 && type < 5 ? names[type] : "";
}

Quillet::Service::Logger* ExecutionLogger() {
    // The static local runs the lambda once, on the first call, even when threads race for it;
    // later calls return the same pointer.
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Execution");
        return made;
    }();
    return logger;
}

namespace {

// The trailing space keeps neighbouring numbers apart: an update without VMs ends in "0 0 ", which
// would otherwise read back as the single number 00.
void WriteNumber(int64_t value, std::string& out) {
    out += std::to_string(value);
    out += ' ';
}

void Glue(const std::string& text, std::string& out) {
    std::ostringstream s;
    Brix::WriteString(text, s);
    out += s.str();
}

// Returns false so that a parser can log and refuse in one return statement.
bool BadContent() {
    QUILLET_LOG(ExecutionLogger(), Level::Error, "Bad message content");
    return false;
}

// Reaching the end is not a failure: reading "5" as the last characters sets eof but still yields
// 5.
bool Failed(const std::istream& in) { return in.bad() || in.fail(); }

// The text of a type 12 or 13 payload; false with the reason logged.
bool TakeText(const MsgLib::Msg& msg, const char* shortText, std::string& text) {
    uint64_t expected = 0;
    switch (Brix::Cluster::DecodeCountedText(msg, text, expected)) {
        case Brix::Cluster::CountedTextStatus::Ok:
            return true;
        case Brix::Cluster::CountedTextStatus::Short:
            QUILLET_LOG(ExecutionLogger(), Level::Error, shortText);
            return false;
        case Brix::Cluster::CountedTextStatus::LengthMismatch:
            QUILLET_LOG(ExecutionLogger(), Level::Error, "Expected %1 got %2",
                        msg.GetPayloadLength(), expected);
            return false;
    }
    // Reached only by a status outside the three cases, which counts as a refusal.
    return false;
}

}  // namespace

std::string MakeCommandId(const std::string& hostId, uint64_t counter) {
    return hostId + ":" + std::to_string(counter) + ":" + Quillet::GenerateOpId();
}

void ExecutionCommand::Serialize(std::string& out) const {
    // The body writers only append, so the buffer is emptied here. Id and type go first because
    // DecodeCommand needs both before it can choose the class that reads the rest.
    out.clear();
    Glue(_commandId, out);
    WriteNumber(_type, out);
    SerializeBody(out);
}

void VmFailoverCommand::SerializeBody(std::string& out) const {
    WriteNumber(static_cast<int64_t>(_vms.size()), out);
    for (const Vm& vm : _vms) {
        Glue(vm.vmId, out);
        if (_pmemSwitch) {
            out += ' ';
            WriteNumber(vm.pmemFailover ? 1 : 0, out);
        }
    }
}

bool VmFailoverCommand::Deserialize(std::istream& in) {
    int32_t count = 0;
    in >> count;
    // Zero is accepted and gives a command without VMs.
    if (Failed(in) || count < 0) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Invalid input stream: numVms(%1)", count);
        return false;
    }
    // The count only bounds the loop: entries are taken as the text holds them.
    for (int32_t i = 0; i < count; ++i) {
        // Once a read has run into the end of the text, the entries so far stand and the call
        // succeeds: a count of 3 can yield two VMs.
        if (in.eof()) break;
        Vm vm;
        if (!Brix::ReadString(in, vm.vmId)) return BadContent();
        QUILLET_LOG(ExecutionLogger(), Level::Trivia, "vmId = %1", vm.vmId);
        // If only one end had the switch on, flags and VM ids would be read in each other's place
        // from here on.
        if (_pmemSwitch) {
            int flag = 0;
            in >> flag;
            // A flag missing because the text ended is tolerated and becomes false below; anything
            // else that is not a number refuses the command.
            if (Failed(in) && !in.eof()) {
                QUILLET_LOG(ExecutionLogger(), Level::Error,
                            "PMem failover enabled information missing from VmFailoverCommand");
                return false;
            }
            vm.pmemFailover = !Failed(in) && flag != 0;
            QUILLET_LOG(ExecutionLogger(), Level::Trivia, "isVmPMemFailoverEnabled = %1",
                        vm.pmemFailover);
        }
        // Entries are appended without clearing the list first, so this expects a newly made
        // command, as DecodeCommand supplies.
        _vms.push_back(std::move(vm));
    }
    return true;
}

void VmStartSecondaryCommand::SerializeBody(std::string& out) const {
    Glue(_primaryVmId, out);
    Glue(_secondaryHostId, out);
    // Last field, so it needs no separator after it.
    out += std::to_string(_port);
}

bool VmStartSecondaryCommand::Deserialize(std::istream& in) {
    // The end of the text here means that the secondary host id is missing, which is refused,
    // unlike a missing port.
    if (!Brix::ReadString(in, _primaryVmId) || in.eof()) return BadContent();
    if (!Brix::ReadString(in, _secondaryHostId)) return BadContent();
    in >> _port;
    if (in.bad()) return BadContent();
    // An out-of-range number such as 3000000000 sets the fail bit but stores 2147483647, so the
    // port is put back to 0 explicitly.
    if (in.fail()) _port = 0;
    return true;
}

void ExecutionCommandUpdate::Serialize(std::string& out) const {
    out.clear();
    WriteNumber(placementType, out);
    Glue(opId, out);
    Glue(hostId, out);
    WriteNumber(static_cast<int64_t>(completedVms.size()), out);
    // Set and map iterate in sorted order, so equal updates produce equal text.
    for (const std::string& vm : completedVms) Glue(vm, out);
    WriteNumber(static_cast<int64_t>(failedVms.size()), out);
    for (const auto& [vm, fault] : failedVms) {
        Glue(vm, out);
        Glue(fault, out);
    }
}

void ExecutionWithdrawal::Serialize(std::string& out) const {
    out.clear();
    Glue(commandId, out);
    WriteNumber(static_cast<int64_t>(vmIds.size()), out);
    for (const std::string& vm : vmIds) Glue(vm, out);
}

bool DecodeCommand(const std::string& text, bool pmemSwitch,
                   Quillet::Ref<ExecutionCommand>& out) {
    std::istringstream in(text);
    std::string commandId;
    if (!Brix::ReadString(in, commandId)) return BadContent();
    int32_t type = 0;
    in >> type;
    if (Failed(in)) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Invalid input stream: type");
        return false;
    }
    Quillet::Ref<ExecutionCommand> command;
    // Only types 0 and 1 have a command class; 2 to 4 have names in PlacementTypeName but are
    // refused here.
    if (type == kVmFailover)
        command = new VmFailoverCommand(commandId, pmemSwitch);
    else if (type == kFtRestartSecondary)
        command = new VmStartSecondaryCommand(commandId);
    else {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Bad message type %1", type);
        return false;
    }
    if (!command->Deserialize(in)) return false;
    out = command;
    return true;
}

bool DecodeCommandUpdate(const std::string& text, Quillet::Ref<ExecutionCommandUpdate>& out) {
    std::istringstream in(text);
    Quillet::Ref<ExecutionCommandUpdate> update(new ExecutionCommandUpdate);
    in >> update->placementType;
    if (Failed(in) || !Brix::ReadString(in, update->opId)) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "OpID deserialization failed");
        return false;
    }
    if (!Brix::ReadString(in, update->hostId)) return BadContent();
    int32_t completed = 0;
    in >> completed;
    // A text that ends after the host id leaves both counts at 0 and is taken as an update that
    // lists no VMs.
    if (completed < 0) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Invalid value for completedVms: %1",
                    completed);
        return false;
    }
    for (int32_t i = 0; i < completed && !in.eof(); ++i) {
        std::string vm;
        if (!Brix::ReadString(in, vm)) return BadContent();
        // Repeated ids collapse, so a count of 3 holding a, a, b leaves two entries.
        update->completedVms.insert(vm);
    }
    int32_t failed = 0;
    in >> failed;
    if (failed < 0) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Invalid value for failedVms: %1", failed);
        return false;
    }
    for (int32_t i = 0; i < failed && !in.eof(); ++i) {
        std::string vm, fault;
        if (!Brix::ReadString(in, vm) || !Brix::ReadString(in, fault)) return BadContent();
        // For a repeated id the last fault wins.
        update->failedVms[vm] = fault;
    }
    // The fail bit alone is let through, since looking for a count at the end of the text sets it.
    if (in.bad()) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Bad message content from %1: %2",
                    update->hostId, text);
        return false;
    }
    out = update;
    return true;
}

bool DecodeWithdrawal(const std::string& text, ExecutionWithdrawal& out) {
    std::istringstream in(text);
    ExecutionWithdrawal withdrawal;
    if (!Brix::ReadString(in, withdrawal.commandId)) return BadContent();
    int32_t count = 0;
    in >> count;
    if (Failed(in) || count < 0) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Invalid value for withdrawn vms: %1",
                    count);
        return false;
    }
    // Unlike the VM list of a command, this loop does not stop early at the end of the text: one
    // unreadable id refuses the whole withdrawal, so a shortened list is not acted on.
    for (int32_t i = 0; i < count; ++i) {
        std::string vm;
        if (!Brix::ReadString(in, vm)) return BadContent();
        withdrawal.vmIds.push_back(std::move(vm));
    }
    out = std::move(withdrawal);
    return true;
}

void EncodeExecutionMsg(const ExecutionCommand& command, Quillet::Ref<MsgLib::Msg>& out) {
    std::string text;
    // Serialize calls the virtual SerializeBody, so this one overload serves both command classes.
    command.Serialize(text);
    Brix::Cluster::EncodeCountedText(Brix::Cluster::QEL_EXECUTION_MSG, text, out);
}

void EncodeExecutionMsg(const ExecutionCommandUpdate& update, Quillet::Ref<MsgLib::Msg>& out) {
    std::string text;
    update.Serialize(text);
    Brix::Cluster::EncodeCountedText(Brix::Cluster::QEL_EXECUTION_UPDATE_MSG, text, out);
}

void EncodeExecutionMsg(const ExecutionWithdrawal& withdrawal, Quillet::Ref<MsgLib::Msg>& out) {
    std::string text;
    withdrawal.Serialize(text);
    Brix::Cluster::EncodeCountedText(Brix::Cluster::QEL_EXECUTION_WITHDRAW_MSG, text, out);
}

bool ReceiveExecutionMsg(const MsgLib::Msg& msg, bool fromCurrentMaster, bool pmemSwitch,
                         Quillet::Ref<ExecutionCommand>& out) {
    // Only the master places VMs; a command from anyone else is not obeyed.
    if (!fromCurrentMaster) {
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Dropping QELExecutionMsg from a host that is not the master");
        return false;
    }
    std::string text;
    // The decoder runs only if TakeText succeeded. The switch passed in must match the sender's,
    // as the text does not say whether flags are present.
    return TakeText(msg, "Short QELExecutionMsg", text) && DecodeCommand(text, pmemSwitch, out);
}

bool ReceiveExecutionUpdateMsg(const MsgLib::Msg& msg,
                               Quillet::Ref<ExecutionCommandUpdate>& out) {
    std::string text;
    // Updates travel towards the master, so there is no master flag to test.
    return TakeText(msg, "Short QELExecutionUpdateMsg", text) && DecodeCommandUpdate(text, out);
}

bool ReceiveExecutionWithdrawMsg(const MsgLib::Msg& msg, bool fromCurrentMaster,
                                 ExecutionWithdrawal& out) {
    // Tested before the payload is opened, as for commands, so a withdrawal from another host is
    // dropped unparsed.
    if (!fromCurrentMaster) {
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Dropping QELExecutionWithdrawMsg from a host that is not the master");
        return false;
    }
    std::string text;
    return TakeText(msg, "Short QELExecutionWithdrawMsg", text) && DecodeWithdrawal(text, out);
}

}  // namespace Brix::Execution
