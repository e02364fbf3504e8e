// Messages 12, 13 and 14 against qelwire.py, a codec written apart from this
// one: our frames must be its bytes, and its frames must decode here.

#include <gtest/gtest.h>

#include "brix/qel/transport/test/MsgHex.h"
#include "brix/qel/execution/ExecutionMessages.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

// Each key must equal the case name qelwire.py uses, since the byte test pairs frames by name.
// Indexing the map creates an empty Ref under that name, which the encoder then fills in.
std::map<std::string, Ref<MsgLib::Msg>> OurFrames() {
    std::map<std::string, Ref<MsgLib::Msg>> frames;
    VmFailoverCommand failover("host-12:4:7a3f", false);
    failover.AddVm("/v/a.cfg", true);
    failover.AddVm("/v/b c.cfg", false);
    EncodeExecutionMsg(failover, frames["failover"]);
    VmFailoverCommand pmem("host-12:5:1", true);
    pmem.AddVm("/v/a.cfg", true);
    pmem.AddVm("/v/b.cfg", false);
    EncodeExecutionMsg(pmem, frames["failover_pmem"]);
    EncodeExecutionMsg(VmStartSecondaryCommand("host-12:6:2", "/v/p.cfg", "host-3", 8100),
                       frames["secondary"]);
    ExecutionCommandUpdate update;
    update.opId = "host-12:4:7a3f-0";
    update.hostId = "host-13";
    update.completedVms = {"/v/a.cfg"};
    update.failedVms["/v/b c.cfg"] = "zund.fault.InvalidState";
    EncodeExecutionMsg(update, frames["update"]);
    // An update with neither completed nor failed VMs, so the frame's form for empty collections
    // is compared too.
    ExecutionCommandUpdate empty;
    empty.placementType = kFtRestartSecondary;
    empty.opId = "op";
    empty.hostId = "host-2";
    EncodeExecutionMsg(empty, frames["update_empty"]);
    EncodeExecutionMsg(ExecutionWithdrawal{"host-12:4:7a3f", {"/v/a.cfg", "/v/b c.cfg"}},
                       frames["withdraw"]);
    return frames;
}

}  // namespace

TEST(ExecutionWire, OurFramesAreThePeersBytes) {
    const auto peer = QelTest::PeerCases(kPeer, "execution");
    const auto ours = OurFrames();
    // Equal sizes, together with the lookup of each of our names below, mean both sides hold the
    // same cases: one known only to the peer fails here.
    ASSERT_EQ(peer.size(), ours.size());
    for (const auto& [name, msg] : ours) {
        ASSERT_TRUE(peer.count(name)) << name;
        EXPECT_EQ(QelTest::Hex(*msg), peer.at(name)) << name;
    }
}

// The expected values are those OurFrames encodes, so a change to a case there has to be repeated
// here. Casting to a reference makes a command decoded as the wrong type throw std::bad_cast and
// fail the test.
TEST(ExecutionWire, ThePeersFramesDecode) {
    const auto peer = QelTest::PeerCases(kPeer, "execution");
    Ref<ExecutionCommand> command;
    ASSERT_TRUE(ReceiveExecutionMsg(*QelTest::FromHex(peer.at("failover")), true, false, command));
    ASSERT_EQ(dynamic_cast<VmFailoverCommand&>(*command).GetVms().at(1).vmId, "/v/b c.cfg");
    // The third argument is true for this frame alone, the one whose command OurFrames builds with
    // true.
    ASSERT_TRUE(
        ReceiveExecutionMsg(*QelTest::FromHex(peer.at("failover_pmem")), true, true, command));
    EXPECT_TRUE(dynamic_cast<VmFailoverCommand&>(*command).GetVms().at(0).pmemFailover);
    ASSERT_TRUE(ReceiveExecutionMsg(*QelTest::FromHex(peer.at("secondary")), true, false, command));
    EXPECT_EQ(dynamic_cast<VmStartSecondaryCommand&>(*command).GetPort(), 8100);
    Ref<ExecutionCommandUpdate> update;
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*QelTest::FromHex(peer.at("update")), update));
    EXPECT_EQ(update->failedVms.at("/v/b c.cfg"), "zund.fault.InvalidState");
    EXPECT_EQ(update->completedVms.count("/v/a.cfg"), 1u);
    ExecutionWithdrawal withdrawal;
    ASSERT_TRUE(
        ReceiveExecutionWithdrawMsg(*QelTest::FromHex(peer.at("withdraw")), true, withdrawal));
    // Comparing vectors checks the order of the VMs as well. The outer parentheses keep the macro
    // from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(withdrawal.vmIds, (std::vector<std::string>{"/v/a.cfg", "/v/b c.cfg"}));
}
