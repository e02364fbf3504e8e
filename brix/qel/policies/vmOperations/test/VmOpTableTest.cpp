// The table's entry points, the all-entries operations, removal and the
// state dump.

#include "brix/qel/policies/vmOperations/VmOpTable.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/policies/vmOperations/test/FakeVmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"
#include "quillet/system/Writer.h"

namespace VmOpTest {
namespace {

using Outcome = TransitionOutcome;

// The table is given the provider once, because its MonitorHeartbeat calls, unlike those on a
// state, do not take one.
class Table : public VmOpFixture {
  protected:
    Table() : table(new VmOpTable(env)), provider(new FakeMonitoringProvider) {
        table->SetVmMonitoringConfigProvider(provider.GetPtr());
    }
    Quillet::Ref<VmOpTable> table;
    Quillet::Ref<FakeMonitoringProvider> provider;
};

TEST_F(Table, PlaceEntersThenLeavesUnchanged) {
    EXPECT_EQ(table->Place(vm, Brix::VmFailover), Outcome::Entered);
    ASSERT_NE(dynamic_cast<PlaceState*>(table->Find(vm)), nullptr);
    // Placing again with the same type changes nothing, whereas a different operation on the
    // entry, such as Monitor below, replaces its state.
    EXPECT_EQ(table->Place(vm, Brix::VmFailover), Outcome::Unchanged);
    EXPECT_EQ(table->Monitor(vm, 30), Outcome::Transitioned);
}

// A green heartbeat enters a state that is already marked for reaping. It stays in the table,
// hence the size of 1, until Reap removes it.
TEST_F(Table, FinishedVmLeavesAtReapAndStartsAfresh) {
    EXPECT_EQ(table->MonitorHeartbeat(vm, Guest, Green, false), Outcome::Entered);
    EXPECT_EQ(table->Size(), 1u);
    // A marked state is replaced before the next per-VM operation.
    EXPECT_EQ(table->MonitorHeartbeat(vm, Guest, Green, false), Outcome::Entered);
    table->Reap();
    EXPECT_EQ(table->Size(), 0u);
}

// Unlike the per-VM call, the all-entries call works on the marked entry itself. The red report
// turns it into a monitoring state, so the following Reap leaves it in place.
TEST_F(Table, RedHeartbeatTakesAMarkedEntryBack) {
    table->MonitorHeartbeat(vm, Guest, Green, false);
    std::vector<uint32_t> counts;
    table->MonitorHeartbeat(Guest, Red, false, counts);
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 1, 0, 0}));
    table->Reap();
    EXPECT_NE(dynamic_cast<MonitorHeartbeatState*>(table->Find(vm)), nullptr);
}

TEST_F(Table, AllEntriesCountsByOutcome) {
    // The stale 7 shows that the call resets the vector to four counters instead of adding to what
    // the caller passed.
    std::vector<uint32_t> counts{7};
    table->MonitorHeartbeat(Guest, Red, false, counts);
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 0, 0, 0}));
    for (const char* id : {"/a.tqx", "/b.tqx", "/c.tqx"}) table->MonitorHeartbeat(id, Guest, Red, false);
    table->MonitorHeartbeat(Guest, Red, false, counts);
    // A repeated red report keeps each of the three states, so all three land in the third
    // counter.
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 0, 3, 0}));
}

TEST_F(Table, ImmediateResetReplacesAndCancelOnlyCancelsAnImmediateReset) {
    table->MonitorHeartbeat(vm, Guest, Red, false);
    EXPECT_EQ(table->CancelImmediateReset(vm), Outcome::Failed);
    EXPECT_NE(dynamic_cast<MonitorHeartbeatState*>(table->Find(vm)), nullptr);
    EXPECT_EQ(table->ImmediateReset(vm), Outcome::Transitioned);
    EXPECT_NE(dynamic_cast<ImmediateResetState*>(table->Find(vm)), nullptr);
    EXPECT_EQ(table->CancelImmediateReset(vm), Outcome::Transitioned);
    EXPECT_TRUE(table->Find(vm)->IsReap());

    EXPECT_EQ(table->ImmediateReset("/new.tqx"), Outcome::Entered);
    // Cancelling for an unknown VM still enters a state, but one marked for reaping, so the next
    // Reap can drop it.
    EXPECT_EQ(table->CancelImmediateReset("/other.tqx"), Outcome::Entered);
    EXPECT_TRUE(table->Find("/other.tqx")->IsReap());
}

class StringSink : public Quillet::Writer, public Quillet::ObjectImpl {
  public:
    // Appends exactly length characters, so the data needs no terminator. The text gathers across
    // calls, and a test clears it between dumps.
    void Write(const char* data, int32_t length) override { text.append(data, length); }
    void Close() override {}
    std::string text;
};

TEST_F(Table, DumpPrintsHeaderAndOneLinePerState) {
    // A separate table is used because the fixture's has a provider set, while this dump expects
    // both providers to print as NULL.
    Quillet::Ref<VmOpTable> empty = new VmOpTable(env);
    Quillet::Ref<StringSink> sink = new StringSink;
    empty->Dump(*sink, 2);
    EXPECT_EQ(sink->text,
              "  VmOpTable = (object)\n"
              "      _vmMonitoringConfigProvider = NULL\n"
              "      _vmcpConfigProvider = NULL\n"
              "      _table = (hash table)\n");
    empty->Place(vm, Brix::VmFailover);
    sink->text.clear();
    empty->Dump(*sink, 0);
    // The search includes the eight leading spaces, so it checks the indentation of the state line
    // as well as its text.
    EXPECT_NE(sink->text.find("        State = VmOperationState(Placement, [ (VmFailover,PLACE) ] " +
                              vm + ", reap=false)\n"),
              std::string::npos);
}

// The agent's own environment times the states on the clock of the
// context it was handed.
TEST(AgentVmOpEnvironment, ReadsTheHandedContextsClock) {
    // The clock must outlive the context, whose time function holds a reference to it. It starts
    // at 42 s and steps to 45 s, so a time stamp of 40 s has age 5.
    Brix::SteppableScheduler clock(42 * kUsPerSec);
    const Quillet::Ref<Brix::AgentContext> context(
        new Brix::AgentContext(clock, [&] { return clock.UtcUs(); }, nullptr));
    std::unique_ptr<VmOpEnvironment> agent = MakeAgentVmOpEnvironment(*context);
    EXPECT_EQ(agent->NowUs(), 42 * kUsPerSec);
    clock.Step(3 * kUsPerSec);
    EXPECT_EQ(agent->AgeSec(40 * kUsPerSec), 5);
}

}  // namespace
}  // namespace VmOpTest
