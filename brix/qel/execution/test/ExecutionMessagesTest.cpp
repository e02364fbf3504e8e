/*
 * Pins down the text form of execution commands, updates and withdrawals, and the message frame
 * that carries them. The text cases compare serialized output with exact strings, then decode such
 * strings, both well formed and damaged. The frame cases put the text behind a four-byte length
 * and pass it to the receive functions, which also take a flag saying whether the sender is the
 * current master. Both ends must agree on every byte, so a change to a literal here is a change to
 * the wire format.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/execution/ExecutionMessages.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

// Builds a frame whose stated length can differ from the text it carries. The buffer is sized from
// the real text, so a false count misleads only the reader.
Ref<MsgLib::Msg> Payload(uint32_t type, uint32_t counted, const std::string& text) {
    Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(text.size() + 4), type));
    // The count is copied in the machine's own byte order, with no conversion.
    std::memcpy(msg->GetPayload(), &counted, 4);
    std::memcpy(msg->GetPayload() + 4, text.data(), text.size());
    return msg;
}

// The honest variant: the stated length equals the text size.
Ref<MsgLib::Msg> Payload(uint32_t type, const std::string& text) {
    return Payload(type, static_cast<uint32_t>(text.size()), text);
}

}  // namespace

TEST(ExecutionText, CommandsAndUpdatesAreWrittenAsTheyTravel) {
    VmFailoverCommand off("host-12:4:7a3f", false);
    // Without the pmem mode the per-VM flag is not written at all, so the true given here leaves
    // no trace in the text.
    off.AddVm("/v/a.cfg", true);
    off.AddVm("/v/b.cfg", false);
    std::string text;
    off.Serialize(text);
    // A string is its length, a space and its bytes with nothing after it, while a number ends in
    // a space. Thus "14 host-12:4:7a3f" is followed directly by type "0 " and VM count "2 ".
    EXPECT_EQ(text, "14 host-12:4:7a3f0 2 8 /v/a.cfg8 /v/b.cfg");

    VmFailoverCommand on("c", true);
    on.AddVm("/v/a.cfg", true);
    on.AddVm("/v/b.cfg", false);
    // The same string is reused, so the exact match also requires Serialize to replace the old
    // content instead of appending to it.
    on.Serialize(text);
    EXPECT_EQ(text, "1 c0 2 8 /v/a.cfg 1 8 /v/b.cfg 0 ");

    VmStartSecondaryCommand secondary("c", "/v/p.cfg", "host-3", 8100);
    secondary.Serialize(text);
    // The length 6 ends the host at "host-3", which leaves 8100 as the port. The port comes last
    // and has no trailing space.
    EXPECT_EQ(text, "1 c1 8 /v/p.cfg6 host-38100");

    ExecutionCommandUpdate update;
    update.opId = "host-12:4:7a3f-0";
    update.hostId = "host-13";
    update.completedVms = {"/v/a.cfg"};
    update.Serialize(text);
    // After the operation and host ids come the completed list, "1 " and one VM, and then the
    // failed list, here just its count "0 ".
    EXPECT_EQ(text, "0 16 host-12:4:7a3f-07 host-131 8 /v/a.cfg0 ");
}

TEST(ExecutionText, CommandsDecode) {
    Ref<ExecutionCommand> command;
    // The mode passed in must match the one the text was written with, because the text itself
    // does not say whether flags follow the VM ids.
    ASSERT_TRUE(DecodeCommand("1 c0 2 8 /v/a.cfg 1 8 /v/b.cfg 0 ", true, command));
    // This pointer is borrowed from command, so it is used only before the next decode replaces
    // what command holds.
    auto* failover = dynamic_cast<VmFailoverCommand*>(command.GetPtr());
    ASSERT_NE(failover, nullptr);
    ASSERT_EQ(failover->GetVms().size(), 2u);
    EXPECT_TRUE(failover->GetVms()[0].pmemFailover);
    EXPECT_EQ(failover->GetVms()[1].vmId, "/v/b.cfg");

    // A single VM whose flag was cut off reads as false.
    ASSERT_TRUE(DecodeCommand("1 c0 1 8 /v/a.cfg", true, command));

    ASSERT_TRUE(DecodeCommand("1 c1 8 /v/p.cfg6 host-38100", false, command));
    auto* secondary = dynamic_cast<VmStartSecondaryCommand*>(command.GetPtr());
    ASSERT_NE(secondary, nullptr);
    EXPECT_EQ(secondary->GetSecondaryHostId(), "host-3");
    EXPECT_EQ(secondary->GetPort(), 8100);

    // No port digits: a command that will start nothing.
    ASSERT_TRUE(DecodeCommand("1 c1 8 /v/p.cfg6 host-3", false, command));
    EXPECT_EQ(dynamic_cast<VmStartSecondaryCommand*>(command.GetPtr())->GetPort(), 0);
}

TEST(ExecutionText, MalformedTextsAreRefused) {
    // One byte over the limit and otherwise well formed, so only the length can cause the refusal.
    const std::string tooLong = std::to_string(2049) + " " + std::string(2049, 'x');
    struct Case {
        const char* name;
        std::string text;
        bool pmem;
    } cases[] = {
        {"empty", "", false},
        {"unknown type", "1 c2 ", false},
        {"no type", "1 c", false},
        {"negative count", "1 c0 -1 ", false},
        {"count above entries", "1 c0 3 8 /v/a.cfg8 /v/b.cfg", false},
        {"vm id above 2048 bytes", "1 c0 1 " + tooLong, false},
        {"flags missing", "1 c0 2 8 /v/a.cfg8 /v/b.cfg", true},
        {"secondary without host", "1 c1 8 /v/p.cfg", false},
    };
    for (const Case& c : cases) {
        // Declared afresh for each case, so the null check below cannot be affected by an earlier
        // decode.
        Ref<ExecutionCommand> command;
        EXPECT_FALSE(DecodeCommand(c.text, c.pmem, command)) << c.name;
        EXPECT_FALSE(command) << c.name;
    }
}

TEST(ExecutionText, UpdatesDecodeAndBadOnesAreRefused) {
    Ref<ExecutionCommandUpdate> update;
    ASSERT_TRUE(DecodeCommandUpdate("0 2 op7 host-130 0 ", update));
    EXPECT_TRUE(update->completedVms.empty());
    EXPECT_TRUE(update->failedVms.empty());

    // Each failed VM is a pair of strings, the VM id and then its fault, and the fault's length 23
    // follows the id without a space.
    ASSERT_TRUE(DecodeCommandUpdate(
        "0 2 op7 host-131 8 /v/a.cfg1 8 /v/b.cfg23 zund.fault.InvalidState", update));
    EXPECT_EQ(update->hostId, "host-13");
    EXPECT_EQ(update->failedVms.at("/v/b.cfg"), "zund.fault.InvalidState");

    // In order: no text, a negative string length, a negative completed count, a negative failed
    // count, two completed VMs announced but one present, and a failed VM without its fault.
    for (const char* bad : {"", "0 -1 ", "0 2 op7 host-13-1 ", "0 2 op7 host-130 -2 ",
                            "0 2 op7 host-132 8 /v/a.cfg", "0 2 op7 host-130 1 8 /v/b.cfg"}) {
        Ref<ExecutionCommandUpdate> refused;
        EXPECT_FALSE(DecodeCommandUpdate(bad, refused)) << bad;
        EXPECT_FALSE(refused) << bad;
    }
}

TEST(ExecutionMsg, PayloadChecks) {
    const uint32_t type12 = Brix::Cluster::QEL_EXECUTION_MSG;
    Ref<ExecutionCommand> command;
    // Three bytes cannot hold the four-byte length, so this must be refused before the length is
    // read.
    Ref<MsgLib::Msg> shortMsg(new MsgLib::Msg(3, type12));
    EXPECT_FALSE(ReceiveExecutionMsg(*shortMsg, true, false, command));
    EXPECT_FALSE(ReceiveExecutionMsg(*Payload(type12, ""), true, false, command));
    const std::string text = "1 c0 1 8 /v/a.cfg";
    // The text has 17 bytes and the frame states 16, so a length that is too small is refused as
    // well as one that is too large.
    EXPECT_FALSE(ReceiveExecutionMsg(*Payload(type12, text.size() - 1, text), true, false,
                                     command));
    // Adding the four length bytes to this value in 32 bits would wrap to 3, so a size check must
    // not rely on such a sum.
    EXPECT_FALSE(ReceiveExecutionMsg(*Payload(type12, 0xffffffffu, text), true, false, command));
    EXPECT_TRUE(ReceiveExecutionMsg(*Payload(type12, text), true, false, command));
}

TEST(ExecutionMsg, ACommandIsTakenOnlyFromTheCurrentMaster) {
    VmFailoverCommand sent("c", false);
    sent.AddVm("/v/a.cfg", false);
    Ref<MsgLib::Msg> msg;
    EncodeExecutionMsg(sent, msg);
    Ref<ExecutionCommand> command;
    // The message is valid and only the sender flag differs. The refusal leaves the output null,
    // and the same message is still readable on the next attempt.
    EXPECT_FALSE(ReceiveExecutionMsg(*msg, false, false, command));
    EXPECT_FALSE(command);
    EXPECT_TRUE(ReceiveExecutionMsg(*msg, true, false, command));
    EXPECT_EQ(command->GetCommandId(), "c");
}

TEST(ExecutionMsg, UpdatesCrossTheFrame) {
    ExecutionCommandUpdate sent;
    sent.opId = "op";
    sent.hostId = "host-2";
    sent.failedVms["/v/a.cfg"] = "zund.fault.InvalidState";
    Ref<MsgLib::Msg> msg;
    // The type of the object chooses the overload, and with it the message type checked below.
    EncodeExecutionMsg(sent, msg);
    EXPECT_EQ(msg->GetType(), static_cast<uint32_t>(Brix::Cluster::QEL_EXECUTION_UPDATE_MSG));
    Ref<ExecutionCommandUpdate> got;
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*msg, got));
    EXPECT_EQ(got->failedVms, sent.failedVms);
    Ref<MsgLib::Msg> shortMsg(new MsgLib::Msg(2, Brix::Cluster::QEL_EXECUTION_UPDATE_MSG));
    EXPECT_FALSE(ReceiveExecutionUpdateMsg(*shortMsg, got));
}

TEST(ExecutionText, CommandIdsNameTheMasterAndTheCounter) {
    const std::string id = MakeCommandId("host-12", 4);
    ASSERT_EQ(id.rfind("host-12:4:", 0), 0u) << id;
    EXPECT_GT(id.size(), std::string("host-12:4:").size());
    // The same host and counter give different ids, so the part after the second colon must vary
    // between calls.
    EXPECT_NE(id, MakeCommandId("host-12", 4));
}

TEST(ExecutionMsg, WithdrawalsCrossTheFrameFromTheMasterOnly) {
    ExecutionWithdrawal sent{"host-12:4:7a3f", {"/v/a.cfg", "/v/b.cfg"}};
    std::string text;
    sent.Serialize(text);
    // A withdrawal has no type field: the VM count follows the command id directly.
    EXPECT_EQ(text, "14 host-12:4:7a3f2 8 /v/a.cfg8 /v/b.cfg");
    Ref<MsgLib::Msg> msg;
    EncodeExecutionMsg(sent, msg);
    EXPECT_EQ(msg->GetType(), static_cast<uint32_t>(Brix::Cluster::QEL_EXECUTION_WITHDRAW_MSG));
    ExecutionWithdrawal got;
    EXPECT_FALSE(ReceiveExecutionWithdrawMsg(*msg, false, got));
    ASSERT_TRUE(ReceiveExecutionWithdrawMsg(*msg, true, got));
    EXPECT_EQ(got.commandId, sent.commandId);
    EXPECT_EQ(got.vmIds, sent.vmIds);
    const uint32_t type14 = Brix::Cluster::QEL_EXECUTION_WITHDRAW_MSG;
    Ref<MsgLib::Msg> shortMsg(new MsgLib::Msg(3, type14));
    EXPECT_FALSE(ReceiveExecutionWithdrawMsg(*shortMsg, true, got));
    for (const char* bad : {"", "1 c", "1 c-1 ", "1 c2 8 /v/a.cfg"}) {
        ExecutionWithdrawal refused;
        EXPECT_FALSE(ReceiveExecutionWithdrawMsg(*Payload(type14, bad), true, refused)) << bad;
        // The last text holds one complete VM id before it runs out, so ids read before a failure
        // must not be left in the output.
        EXPECT_TRUE(refused.vmIds.empty()) << bad;
    }
}
