/*
 * Tests long-running operations from queueing to the clean-up of their tasks: which queue and
 * caller is served next, limits, cancellation, faults, progress and ids. Start puts an operation
 * into the queue of its kind and asks for a thread; the thread picks operations until none may run
 * and then retires. Most tests use a scheduler stepped by hand, so nothing runs before RunAll or
 * Advance, and a started operation can be examined while queued. One test repeats a cancellation
 * on real threads. The list's state is shared by the process, so tests inspect and adjust it
 * directly and have to put it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "bindings/zund/zund.fault.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxLroListState.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"

namespace {

using KvxLroList::Detail::GetState;
using Quillet::Ref;

// Names in the order the operations ran, added by TestLro::Run and cleared before each test of the
// fixture.
std::vector<std::string> g_ran;

// An operation whose work is a function passed in by the test. The key identifies the caller:
// operations with equal keys share one schedule context. It has no task, which keeps the task
// handling out of most tests.
class TestLro : public KvxLRO {
  public:
    using Body = std::function<void(TestLro&)>;
    TestLro(const std::string& name, const std::string& key, Body body,
            uint32_t kind = ShortRunning, const std::string& opId = "")
        : KvxLRO(kind, {"session", key}, name, opId, false, kNoTask, ""),
          body(std::move(body)) {}
    void Run() override {
        g_ran.push_back(GetName());
        if (body) body(*this);
    }
    using KvxLRO::GetStats;
    Body body;
};

Ref<TestLro> Make(const std::string& name, const std::string& key = "s1",
                  TestLro::Body body = nullptr, uint32_t kind = KvxLRO::ShortRunning) {
    return Ref<TestLro>(new TestLro(name, key, std::move(body), kind));
}

class KvxLroTest : public ::testing::Test {
  protected:
    void SetUp() override { g_ran.clear(); }
    KvxTest::LroFixture fixture;
    // A short name for the fixture's scheduler; declared after it, because members are initialised
    // in order of declaration.
    KvxTest::SteppableScheduler& scheduler = fixture.scheduler;
};

// Which queue PickNext serves, given the running counts, the thread maximum
// and the queues that hold a runnable operation (reservations {0,0,6,2}).
TEST_F(KvxLroTest, PickNextServesReservedSharesFirst) {
    // The rows follow one sum: for each kind take the larger of its running count and its
    // reservation, and add them up. A queue below its own reservation may run; another only while
    // the sum is below the maximum. With {23,0,0,0} the sum is 23+6+2 = 31, below 32, so queue 0
    // is served; with 24 it is 32 and nothing is. With {0,0,30,0} it is 30+2 = 32, so queue 2 has
    // to wait.
    struct Case {
        int32_t running[4];
        int32_t threadMax;
        std::vector<uint32_t> queued;
        int expected;  // -1: nothing
    } cases[] = {
        {{0, 0, 0, 0}, 32, {0}, 0},
        {{23, 0, 0, 0}, 32, {0}, 0},
        {{24, 0, 0, 0}, 32, {0}, -1},   // 8 stay for the reserved queues
        {{12, 12, 0, 0}, 32, {1}, -1},  // Internal and Blocker count together
        {{12, 11, 0, 0}, 32, {1}, 1},
        {{24, 0, 0, 0}, 32, {0, 2}, 2},  // ShortRunning uses its reservation
        {{24, 0, 6, 0}, 32, {2}, -1},
        {{24, 0, 6, 0}, 32, {3}, 3},
        {{24, 0, 5, 2}, 32, {0, 2, 3}, 2},
        {{0, 0, 0, 0}, 32, {3, 0}, 0},  // visited in kind order
        {{0, 0, 30, 0}, 32, {2}, -1},
        {{0, 0, 0, 0}, 8, {0}, -1},  // committed reservations alone fill it
        {{0, 0, 0, 0}, 9, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // Operations left over from the row before would otherwise still be candidates.
        KvxLroList::Detail::ResetForTest();
        std::vector<Ref<TestLro>> made;
        for (uint32_t kind : c.queued) {
            made.push_back(Make("k" + std::to_string(kind), "s", nullptr, kind));
            ASSERT_TRUE(made.back()->Start());
        }
        auto& state = GetState();
        // PickNext works on the shared counts and queues, so it is called with the list lock held.
        std::unique_lock lock(KvxLroList::GetLock());
        // No thread is really running; the counts are written by hand, and both they and the
        // maximum are put back before the lock is released.
        for (int k = 0; k < 4; ++k) state.running[k] = c.running[k];
        state.threadMax = c.threadMax;
        Ref<KvxLRO> picked = KvxLroList::Detail::PickNext();
        state.threadMax = 32;
        for (int k = 0; k < 4; ++k) state.running[k] = 0;
        if (c.expected < 0)
            EXPECT_FALSE(picked);
        else
            EXPECT_EQ(picked ? static_cast<int>(picked->GetQueueKind()) : -1, c.expected);
    }
    KvxLroList::Detail::ResetForTest();
}

// The first caller queues ten operations before the others queue one each. The callers still take
// turns: A1, B1, C1, and only then A2, so a busy caller cannot hold up the rest.
TEST_F(KvxLroTest, CallersWithFewOperationsAreServedBeforeABusyOne) {
    std::vector<Ref<TestLro>> all;
    for (int i = 1; i <= 10; ++i) all.push_back(Make("A" + std::to_string(i), "busy"));
    all.push_back(Make("B1", "second"));
    all.push_back(Make("C1", "third"));
    for (auto& x : all) ASSERT_TRUE(x->Start());
    EXPECT_GE(scheduler.PendingThreads(), 1u);
    scheduler.RunAll();
    ASSERT_EQ(g_ran.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(g_ran.begin(), g_ran.begin() + 4),
              (std::vector<std::string>{"A1", "B1", "C1", "A2"}));
    for (auto& x : all) EXPECT_EQ(x->GetLroState(), KvxLRO::Success);
    // Every context is gone once its operations finished.
    EXPECT_TRUE(GetState().queues[KvxLRO::ShortRunning].contexts.empty());
    EXPECT_TRUE(GetState().queues[KvxLRO::ShortRunning].buckets.empty());
    EXPECT_EQ(GetState().threadCount.load(), 0);
}

// An LRO thread that finds nothing to run is off the thread count once it
// releases the list lock: an operation queued right then starts a thread.
TEST_F(KvxLroTest, AnEndingThreadLeavesTheCountBeforeTheLock) {
    auto& state = GetState();
    state.threadCount.store(1);  // the thread that is about to end
    {
        std::unique_lock lock(KvxLroList::GetLock());
        // The count has to drop while the lock is still held. If it dropped later, an operation
        // queued in between would see a thread that is about to end, start none, and stay in the
        // queue.
        EXPECT_FALSE(KvxLroList::Detail::PickNextOrRetire());
    }
    Ref<TestLro> late = Make("late");
    ASSERT_TRUE(late->Start());
    EXPECT_EQ(scheduler.PendingThreads(), 1u);
    scheduler.RunAll();
    EXPECT_EQ(late->GetLroState(), KvxLRO::Success);
    EXPECT_EQ(state.threadCount.load(), 0);
}

// An operation is refused only when more than the limit are already waiting. With limit 3 the
// fourth finds 3 and is accepted; the fifth finds 4 and is refused.
TEST_F(KvxLroTest, QueueRefusesAtItsLimitPlusOne) {
    GetState().limit[KvxLRO::ShortRunning] = 3;
    std::vector<Ref<TestLro>> all;
    for (int i = 0; i < 4; ++i) {
        all.push_back(Make("x"));
        EXPECT_TRUE(all.back()->Start()) << i;
    }
    Ref<TestLro> refused = Make("refused");
    try {
        refused->Start();
        ADD_FAILURE() << "queued beyond the limit";
    } catch (const Ostik::Fault::SystemError::Exception& e) {
        EXPECT_EQ(e.GetFault()->reason, "Too many outstanding operations");
    }
    // A refused operation is left as if it had not been started.
    EXPECT_EQ(refused->GetQueueState(), KvxLRO::New);
    // Other queues have their own limits; 0 means none.
    GetState().limit[KvxLRO::LongRunning] = 0;
    for (int i = 0; i < 10; ++i) {
        all.push_back(Make("long", "s", nullptr, KvxLRO::LongRunning));
        EXPECT_TRUE(all.back()->Start());
    }
    scheduler.RunAll();
    // Four short and ten long operations ran; the refused one did not.
    EXPECT_EQ(g_ran.size(), 14u);
}

// Cancelling a queued operation completes it at once in the caller's thread: it ends in Error with
// RequestCanceled and leaves the queue, taking the empty context with it. A second Cancel finds it
// done and throws InvalidState.
TEST_F(KvxLroTest, CancelWhileQueuedCompletesWithoutRunning) {
    Ref<TestLro> x = Make("never");
    ASSERT_TRUE(x->Start());
    x->Cancel();
    EXPECT_EQ(x->GetQueueState(), KvxLRO::Done);
    EXPECT_EQ(x->GetLroState(), KvxLRO::Error);
    ASSERT_TRUE(x->GetFault());
    EXPECT_TRUE(dynamic_cast<Ostik::Fault::RequestCanceled*>(x->GetFault().GetPtr()));
    EXPECT_EQ(GetState().queues[KvxLRO::ShortRunning].queued.load(), 0);
    EXPECT_TRUE(GetState().queues[KvxLRO::ShortRunning].contexts.empty());
    EXPECT_THROW(x->Cancel(), Zund::Fault::InvalidState::Exception);
    scheduler.RunAll();
    EXPECT_TRUE(g_ran.empty());
}

// The schedule context of a key stays while one of its operations runs,
// even when the only other queued one is cancelled.
TEST_F(KvxLroTest, CancelOfAQueuedOperationBesideARunningOneOfItsKey) {
    Ref<TestLro> queued = Make("queued", "shared");
    // The second operation is started and cancelled from inside the first one's body. At that
    // moment the key has nothing queued, yet its context has to stay, because the running
    // operation still belongs to it.
    Ref<TestLro> running = Make("running", "shared", [&](TestLro&) {
        ASSERT_TRUE(queued->Start());
        queued->Cancel();
        EXPECT_EQ(queued->GetQueueState(), KvxLRO::Done);
    });
    ASSERT_TRUE(running->Start());
    scheduler.RunAll();
    EXPECT_EQ(running->GetLroState(), KvxLRO::Success);
    EXPECT_EQ(running->GetQueueState(), KvxLRO::Done);
    EXPECT_TRUE(
        dynamic_cast<Ostik::Fault::RequestCanceled*>(queued->GetFault().GetPtr()));
    EXPECT_EQ(g_ran, std::vector<std::string>{"running"});
    auto& queue = GetState().queues[KvxLRO::ShortRunning];
    // Only now, with the running operation finished too, may the context and its bucket be gone.
    EXPECT_TRUE(queue.contexts.empty());
    EXPECT_TRUE(queue.buckets.empty());
    EXPECT_EQ(queue.queued.load(), 0);
}

// Cancel on a running operation throws NotSupported unless the operation has called
// SetCancelable(true). Both bodies cancel themselves, which guarantees that they are running at
// that moment.
TEST_F(KvxLroTest, CancelOfARunningOperationNeedsItsConsent) {
    Ref<TestLro> fixed = Make("fixed", "s", [](TestLro& self) {
        EXPECT_THROW(self.Cancel(), Ostik::Fault::NotSupported::Exception);
    });
    Ref<TestLro> willing = Make("willing", "s", [](TestLro& self) {
        self.SetCancelable(true);
        self.Cancel();
        EXPECT_TRUE(self.IsCancelled());
    });
    fixed->Start();
    willing->Start();
    scheduler.RunAll();
    EXPECT_EQ(fixed->GetLroState(), KvxLRO::Success);
    // Only marked: the body decides what a cancellation means.
    EXPECT_EQ(willing->GetLroState(), KvxLRO::Success);
}

// Library and standard exceptions both become a SystemError with the exception's message as its
// reason, while a thrown fault keeps its own type. None of them escapes the thread, so the
// operations after them still run.
TEST_F(KvxLroTest, ExceptionsOfTheBodyBecomeTheFault) {
    KvxTest::LogCapture log;
    Ref<TestLro> quillet = Make(
        "q", "s", [](TestLro&) { throw Quillet::InvalidArgumentException("bad input"); });
    Ref<TestLro> standard =
        Make("std", "s", [](TestLro&) { throw std::out_of_range("index 9"); });
    Ref<TestLro> fault = Make(
        "fault", "s", [](TestLro&) { throw Ostik::Fault::NotSupported::Exception(); });
    Ref<TestLro> fine = Make("fine", "s", [](TestLro& self) {
        self.SetResult(Ostik::Primitive<std::string>::Create("done"));
    });
    for (auto* x : {quillet.GetPtr(), standard.GetPtr(), fault.GetPtr(), fine.GetPtr()})
        x->Start();
    scheduler.RunAll();
    auto reason = [](TestLro& x) {
        // The cast gives null for another fault or for none, and the text returned then makes the
        // comparison fail readably.
        auto* e = dynamic_cast<Ostik::Fault::SystemError*>(x.GetFault().GetPtr());
        return e ? e->reason : std::string("(no system error)");
    };
    EXPECT_EQ(reason(*quillet), "bad input");
    EXPECT_EQ(reason(*standard), "index 9");
    EXPECT_TRUE(dynamic_cast<Ostik::Fault::NotSupported*>(fault->GetFault().GetPtr()));
    EXPECT_EQ(fine->GetLroState(), KvxLRO::Success);
    EXPECT_FALSE(fine->GetFault());
    // BEGIN and FINISH for each, ERROR for the three failures only.
    EXPECT_EQ(log.Count("-- BEGIN "), 4u);
    EXPECT_EQ(log.Count("-- FINISH "), 4u);
    EXPECT_EQ(log.Count("-- ERROR "), 3u);
    // The space after the id keeps it from matching a longer id that begins with the same digits.
    EXPECT_EQ(log.Count("-- ERROR " + fine->GetTaskId() + " "), 0u);
}

TEST_F(KvxLroTest, ADispatchFromABodyThatFinishesLeavesTheListConsistent) {
    bool called = false;
    Ref<TestLro> x = Make("early", "s", [&](TestLro& self) {
        // Asks for a further step and then returns normally, which finishes the operation.
        self.DispatchCallback([&called] { return called = true; });
    });
    ASSERT_TRUE(x->Start());
    scheduler.RunAll();
    // The body finished the operation; what it dispatched is not run.
    EXPECT_FALSE(called);
    EXPECT_EQ(x->GetLroState(), KvxLRO::Success);
    auto& queue = GetState().queues[KvxLRO::ShortRunning];
    // The entry made by the dispatch has to be taken back as well, or the queue would keep
    // counting an operation that is already done.
    EXPECT_EQ(queue.queued.load(), 0);
    EXPECT_TRUE(queue.contexts.empty());
    EXPECT_TRUE(queue.buckets.empty());
    EXPECT_EQ(GetState().running[KvxLRO::ShortRunning], 0);
}

// Values are held between 0 and 100 and cannot go back: -5 reads as 0, 40 after 60 stays 60, and
// 150 becomes 100.
TEST_F(KvxLroTest, ProgressOnlyRisesWithinBounds) {
    std::vector<float> seen;
    Ref<TestLro> x = Make("progress", "s", [&](TestLro& self) {
        self.SetPhasePercentDone(-5);
        seen.push_back(self.GetProgress());
        self.SetPhasePercentDone(60);
        self.SetPhasePercentDone(40);
        seen.push_back(self.GetProgress());
        self.SetPhasePercentDone(150);
        seen.push_back(self.GetProgress());
    });
    x->Start();
    scheduler.RunAll();
    EXPECT_EQ(seen, (std::vector<float>{0, 60, 100}));
    // After completion it is ignored.
    x->SetPhasePercentDone(10);
    EXPECT_EQ(x->GetProgress(), 100);
}

// An operation created inside another one's body takes the parent's id and a two-digit number, as
// in "op7-01". One created outside gets its own name and a hexadecimal suffix. An id passed in is
// cut to 256 characters.
TEST_F(KvxLroTest, OperationIdsOfChildrenAndLimits) {
    std::vector<std::string> children;
    std::vector<Ref<TestLro>> made;
    Ref<TestLro> parent(new TestLro(
        "parent", "s",
        [&](TestLro&) {
            for (int i = 0; i < 2; ++i) {
                // Creating the children is enough, as the id is settled without starting them.
                made.push_back(Make("child"));
                children.push_back(made.back()->GetOperationIdText());
            }
        },
        KvxLRO::ShortRunning, "op7"));
    parent->Start();
    scheduler.RunAll();
    EXPECT_EQ(children, (std::vector<std::string>{"op7-01", "op7-02"}));
    Ref<TestLro> orphan = Make("orphan");
    EXPECT_TRUE(std::regex_match(orphan->GetOperationIdText(),
                                 std::regex(orphan->GetLroName() + "-[0-9a-f]+")));
    Ref<TestLro> longId(
        new TestLro("long", "s", nullptr, KvxLRO::ShortRunning, std::string(300, 'x')));
    EXPECT_EQ(longId->GetOperationIdText(), std::string(256, 'x'));
}

// Reads a text value from the request context of the calling thread. A missing context, a missing
// key and a value that is not a string all give "(none)".
std::string ContextText(const std::string& key) {
    Ref<Ostik::Any> value;
    if (Ostik::RequestContextImpl* context =
            Ostik::AsRequestContextImpl(Ostik::GetThreadRequestContext())) {
        context->Get(key, value);
    }
    auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(value.GetPtr());
    return text ? text->GetValue() : std::string("(none)");
}

class UserLro : public TestLro {
  public:
    using TestLro::TestLro;
    std::string GetRealUser() override { return "admin"; }
};

// A step runs with the operation id and the real user in the thread's request
// context, so that calls it makes through stubs carry them.
TEST_F(KvxLroTest, StepsCarryTheirIdAndRealUserInTheRequestContext) {
    std::string opId, user;
    Ref<UserLro> lro(new UserLro(
        "ctx", "s",
        [&](TestLro&) {
            opId = ContextText("operationID");
            user = ContextText("realUser");
        },
        KvxLRO::ShortRunning, "op9"));
    lro->Start();
    scheduler.RunAll();
    EXPECT_EQ(opId, "op9");
    EXPECT_EQ(user, "admin");
    // Read on the test's own thread after the run: the id does not outlast the step it was set
    // for.
    EXPECT_EQ(ContextText("operationID"), "(none)");
}

class TaskLro : public TestLro {
  public:
    TaskLro(Quillet::Ref<KvxTest::RecordingTask> t)
        : TestLro("withTask", "s", nullptr), task(t) {}
    Quillet::Ref<KvxTest::RecordingTask> task;
};

// Inherits the constructors unchanged, so that a task kind can be passed; TestLro always passes
// kNoTask.
class PlainLro final : public KvxLRO {
  public:
    using KvxLRO::KvxLRO;
    void Run() override {}
};

// Notes the ids of the tasks that the list reports as added to or removed from the recent ones.
struct Recent final : KvxLroList::TaskManager {
    void RecordRecentTask(bool added, Ostik::MoRef* task) override {
        (added ? added_ : removed).push_back(task->GetId());
    }
    std::vector<std::string> added_, removed;
};

// Follows one task through its life. Start registers it and reports it as recent; it is shown
// while the operation is queued and for a time after it finished; then it is reported as removed,
// and later it is unregistered as a managed object.
TEST_F(KvxLroTest, FinishedTasksAreShownThenReapedThenUnregistered) {
    Recent recent;
    KvxLroList::SetTaskManager(&recent);
    std::vector<Ref<KvxTest::RecordingTask>> tasks;
    // The constructor of the operation calls the factory. It is cleared right afterwards, since it
    // is shared by the process and refers to a local variable of this test.
    KvxLRO::SetTaskFactory(
        [&](int32_t kind, const std::string&, const std::string&, KvxLroTask*) {
            tasks.push_back(new KvxTest::RecordingTask(kind));
            return Ref<KvxLroTask>(tasks.back().GetPtr());
        });
    Ref<KvxLRO> x(
        new PlainLro(KvxLRO::ShortRunning, {"session", "s"}, "op", "", false, 0, ""));
    KvxLRO::SetTaskFactory(nullptr);
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(x->Start());
    EXPECT_EQ(tasks[0]->registered, 1);
    EXPECT_EQ(recent.added_, std::vector<std::string>{tasks[0]->key});
    std::vector<Ref<Ostik::MoRef>> shown;
    KvxLroList::CollectTasks(nullptr, shown);
    EXPECT_EQ(shown.size(), 1u);
    scheduler.RunAll();
    EXPECT_EQ(tasks[0]->events,
              (std::vector<std::string>{"running", "result", "complete"}));
    // On completion the task lets go of its operation, which it may outlive.
    EXPECT_EQ(tasks[0]->lro, nullptr);
    shown.clear();
    KvxLroList::CollectTasks(nullptr, shown);
    EXPECT_EQ(shown.size(), 1u);

    scheduler.Advance(61'000'000);  // past the minimum, below the lifetime
    EXPECT_TRUE(recent.removed.empty());
    // Times are in microseconds: together with the 61 seconds before, the task is now 701 seconds
    // old and past its lifetime.
    scheduler.Advance(640'000'000);
    EXPECT_EQ(recent.removed, std::vector<std::string>{tasks[0]->key});
    shown.clear();
    KvxLroList::CollectTasks(nullptr, shown);
    EXPECT_TRUE(shown.empty());
    // Removal from the list and unregistering are separate steps, so a client that still holds the
    // task's reference can reach it a little longer.
    scheduler.Advance(120'000'000);
    EXPECT_EQ(tasks[0]->unregistered, 1);
    // The list holds a pointer to a local object, which has to be taken back before the test
    // returns.
    KvxLroList::SetTaskManager(nullptr);
}

// When more than 200 finished tasks are kept, the surplus goes as soon as it is past the minimum
// age, without waiting for the full lifetime.
TEST_F(KvxLroTest, ManyFinishedTasksAreReapedDownToTheMaximumAfterTheMinimum) {
    std::vector<Ref<KvxTest::RecordingTask>> tasks;
    {
        // The tasks are added directly, without operations, and AddCompletedTask is called under
        // the list lock.
        std::unique_lock lock(KvxLroList::GetLock());
        for (int i = 0; i < 250; ++i) {
            tasks.push_back(new KvxTest::RecordingTask(0));
            KvxLroList::AddCompletedTask(tasks.back().GetPtr());
        }
    }
    scheduler.Advance(30'000'000);
    EXPECT_EQ(GetState().completed.size(), 250u);
    // The pass at 60 s finds them at the minimum age; the next one reaps.
    scheduler.Advance(31'000'000);
    EXPECT_EQ(GetState().completed.size(), 250u);
    // The clock stands at 121 seconds, so the pass at 120 has run. It leaves 200 of the 250 and
    // moves the other 50 to the list waiting to be unregistered.
    scheduler.Advance(60'000'000);
    EXPECT_EQ(GetState().completed.size(), 200u);
    EXPECT_EQ(GetState().unregister.size(), 50u);
}

// With the default descriptor and 128 the thread count may lie between 8 and 32. A configured
// maximum outside that range is moved to the nearer bound with a warning: 100 becomes 32 and 4
// becomes 8, while 16 is taken as it is.
TEST_F(KvxLroTest, ThreadLimitsAndSettings) {
    KvxLroList::LroThreadUseDescriptor d;
    uint32_t m = 0, M = 0;
    KvxLroList::ComputeThreadLimits(128, d, m, M);
    EXPECT_EQ(m, 8u);
    EXPECT_EQ(M, 32u);
    struct Case {
        const char* maxThreads;
        int32_t expected;
        const char* warning;
    } cases[] = {
        {"100", 32, "capping to 32"}, {"4", 8, "raising to 8"}, {"16", 16, nullptr}};
    for (const Case& c : cases) {
        KvxTest::LogCapture log;
        KvxTest::SetConfig("task/maxThreads", c.maxThreads);
        KvxLroList::Init(d);
        EXPECT_EQ(GetState().threadMax, c.expected);
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning)) << log.Get();
        }
    }
    KvxTest::SetConfig("task/maxThreads", "");
    KvxTest::SetConfig("task/unregisterLifetime", "900");
    KvxLroList::Init(d);
    // The configured 900 is above what is allowed and is cut to 600.
    EXPECT_EQ(GetState().unregisterLifetime, 600);
    KvxTest::SetConfig("task/unregisterLifetime", "");
    scheduler.RunAll();
}

// The same on the process pool: one LRO thread runs an operation of a key
// while another of that key waits in the queue and is cancelled.
TEST(KvxLroPool, CancelOfAQueuedOperationBesideARunningOneOfItsKey) {
    KvxTest::RegisterSchema();
    KvxLroList::Detail::ResetForTest();
    auto& state = GetState();
    {
        std::unique_lock lock(KvxLroList::GetLock());
        // With no reservations and a maximum of one thread, only one operation can run at a time,
        // so the second is sure to be waiting when it is cancelled.
        for (int k = 0; k < 4; ++k) state.reserved[k] = 0;
        state.threadMax = 1;
    }
    // The first promise reports that the body is running, the second lets it go on. The waits end
    // after five seconds, so a failure cannot hang the test process.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Ref<TestLro> running = Make("running", "shared", [&](TestLro&) {
        entered.set_value();
        released.wait_for(std::chrono::seconds(5));
    });
    ASSERT_TRUE(running->Start());
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    Ref<TestLro> queued = Make("queued", "shared");
    ASSERT_TRUE(queued->Start());
    queued->Cancel();
    release.set_value();
    // The thread retires only after the operation is done, so both are awaited, in up to 500 steps
    // of 10 ms, about five seconds.
    for (int i = 0; i < 500 && (running->GetQueueState() != KvxLRO::Done ||
                                state.threadCount.load() != 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(running->GetQueueState(), KvxLRO::Done);
    EXPECT_EQ(state.threadCount.load(), 0);
    EXPECT_EQ(queued->GetLroState(), KvxLRO::Error);
    {
        std::unique_lock lock(KvxLroList::GetLock());
        EXPECT_TRUE(state.queues[KvxLRO::ShortRunning].contexts.empty());
        state.threadMax = 32;
    }
    KvxLroList::Detail::ResetForTest();
}

// In an OVF environment only the value of the password property is replaced; the address beside it
// stays readable. The result is true when something was hidden, and false for a document without
// properties or for text that is not XML.
TEST(KvxLroFormat, ArgumentsHideSecretsAndOvfPasswords) {
    std::string out;
    const std::string ovf =
        "<Environment xmlns:oe=\"urn:e\"><PropertySection>"
        "<Property oe:key=\"vm.password\" oe:value=\"hunter2\"/>"
        "<Property oe:key=\"ip0\" oe:value=\"10.0.0.1\"/>"
        "</PropertySection></Environment>";
    ASSERT_TRUE(KvxLRO::HideOvfPasswords(ovf, out));
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    EXPECT_NE(out.find("(not shown)"), std::string::npos);
    EXPECT_NE(out.find("10.0.0.1"), std::string::npos);
    EXPECT_FALSE(KvxLRO::HideOvfPasswords("<Environment/>", out));
    EXPECT_FALSE(KvxLRO::HideOvfPasswords("<not xml", out));
    // Without a method and arguments there is nothing to format, and the text is empty.
    EXPECT_EQ(KvxLRO::FormatArguments(nullptr, {}), "");
}

}  // namespace
