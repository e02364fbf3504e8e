// The host operation queue on the process thread pool, without lumd: its
// limits, exactly-once ends, operations that throw, and the VM operations'
// failures that never reach lumd (unknown VM, full queue); and the spacing
// of the statistics polls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/StatsProviderImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/Type.h"

namespace {

using Brix::HostOperationQueue;
using Brix::Inventory::InventoryManagerImpl;
using Quillet::Ref;
using namespace std::chrono_literals;

// Ends that the callbacks saw, and operations that the queue started and
// that wait to be ended by the test.
struct Board {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> ends;
    std::vector<HostOperationQueue::ResultFn> held;

    void End(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        ends.push_back(what);
        changed.notify_all();
    }
    bool WaitFor(std::function<bool()> predicate) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, predicate);
    }
    // An operation that ends when the test calls its function.
    HostOperationQueue::Op Held() {
        return [this](HostOperationQueue::ResultFn done, HostOperationQueue::ErrorFn) {
            std::lock_guard<std::mutex> hold(lock);
            held.push_back(done);
            changed.notify_all();
        };
    }
    HostOperationQueue::ResultFn OnResult(const std::string& name) {
        return [this, name](Ostik::Any*) { End(name + " done"); };
    }
    HostOperationQueue::ErrorFn OnError(const std::string& name) {
        return [this, name](Quillet::Exception* e) {
            End(name + " failed: " + (e ? e->GetMessage() : std::string("null")));
        };
    }
    size_t Held(size_t n) {
        WaitFor([&] { return held.size() >= n; });
        std::lock_guard<std::mutex> hold(lock);
        return held.size();
    }
    void Release(size_t i) {
        HostOperationQueue::ResultFn done;
        {
            std::lock_guard<std::mutex> hold(lock);
            done = held.at(i);
        }
        done(nullptr);
    }
};

Ref<Ostik::MoRef> Reference(const Ostik::Type* type, const char* id) {
    return Ostik::MoRef::Create(Ostik::AsManagedObjectType(type), id);
}

class OperationQueueTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
    Board board;
    // On the process pool, as the program's agent's connection is.
    const Ref<HalConnection> connection{new HalConnection(Brix::MakeProcessAgentContext())};
};

TEST_F(OperationQueueTest, RunsAtMostTheLimitAndRefusesWhatDoesNotFitWaiting) {
    Ref<HostOperationQueue> queue(new HostOperationQueue(2, 3, *connection));
    for (int i = 0; i < 5; ++i)
        queue->Enqueue(board.Held(), board.OnResult(std::to_string(i)),
                       board.OnError(std::to_string(i)));
    EXPECT_EQ(board.Held(2), 2u);
    EXPECT_EQ(queue->GetRunningCount(), 2u);
    EXPECT_EQ(queue->GetWaitingCount(), 3u);
    EXPECT_THROW(queue->Enqueue(board.Held(), board.OnResult("refused"),
                                board.OnError("refused")),
                 HostOperationQueue::QueueFullException);

    // One ends, one starts; a second end of the same operation is ignored.
    board.Release(0);
    board.Release(0);
    EXPECT_EQ(board.Held(3), 3u);
    EXPECT_EQ(queue->GetRunningCount(), 2u);
    for (size_t i = 1; i < 5; ++i) {
        board.Held(i + 1);
        board.Release(i);
    }
    ASSERT_TRUE(board.WaitFor([&] { return board.ends.size() == 5; }));
    EXPECT_EQ(queue->GetRunningCount(), 0u);
    std::sort(board.ends.begin(), board.ends.end());
    EXPECT_EQ(board.ends, (std::vector<std::string>{"0 done", "1 done", "2 done",
                                                    "3 done", "4 done"}));
}

// Whatever an operation or its task report throws, the operation ends in
// its error callback and gives its slot back to the next one.
TEST_F(OperationQueueTest, AnOperationThatThrowsEndsOnceAndFreesItsSlot) {
    struct Case {
        const char* name;
        std::function<void(Ref<HostOperationQueue>, Board&)> enqueue;
        const char* end;
    } cases[] = {
        {"op throws",
         [](Ref<HostOperationQueue> q, Board& b) {
             q->Enqueue([](auto, auto) { throw Quillet::IOException("host gone"); },
                        b.OnResult("op"), b.OnError("op"));
         },
         "op failed: host gone"},
        {"result callback throws",
         [](Ref<HostOperationQueue> q, Board& b) {
             q->Enqueue([](auto done, auto) { done(nullptr); },
                        [&b](Ostik::Any*) {
                            b.End("op done");
                            throw Quillet::IOException("caller");
                        },
                        b.OnError("op"));
         },
         "op done"},
        {"task of the wrong type",
         [](Ref<HostOperationQueue> q, Board& b) {
             q->EnqueueTask(
                 [](HostOperationQueue::TaskFn onTask, auto) {
                     onTask(Reference(Zund::VirtualMachine::_GetStaticType(), "vm-1")
                                .GetPtr());
                 },
                 "VmPowerOn", b.OnResult("op"), b.OnError("op"));
         },
         "op failed: MoRef is not of type Zund::Task"},
        {"an error, then a task",
         [](Ref<HostOperationQueue> q, Board& b) {
             q->EnqueueTask(
                 [](HostOperationQueue::TaskFn onTask, HostOperationQueue::ErrorFn fail) {
                     Quillet::IOException error("refused");
                     fail(&error);
                     onTask(Reference(Zund::Task::_GetStaticType(), "task-1").GetPtr());
                 },
                 "VmPowerOn", b.OnResult("op"), b.OnError("op"));
         },
         "op failed: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        Ref<HostOperationQueue> queue(new HostOperationQueue(1, 10, *connection));
        c.enqueue(queue, b);
        queue->Enqueue([](auto done, auto) { done(nullptr); }, b.OnResult("next"),
                       b.OnError("next"));
        ASSERT_TRUE(b.WaitFor([&] { return b.ends.size() == 2; })) << b.ends.size();
        // The slot is free before the first callback runs, so the next
        // operation may end before it.
        std::vector<std::string> ends(b.ends.begin(), b.ends.end());
        std::vector<std::string> expected{c.end, "next done"};
        std::sort(ends.begin(), ends.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ends, expected);
        EXPECT_EQ(queue->GetRunningCount(), 0u);
    }
}

// A callback may queue more work: its own slot is already free.
TEST_F(OperationQueueTest, ACallbackMayEnqueueIntoAFullQueue) {
    Ref<HostOperationQueue> queue(new HostOperationQueue(1, 1, *connection));
    queue->Enqueue([](auto done, auto) { done(nullptr); },
                   [&](Ostik::Any*) {
                       queue->Enqueue([](auto done, auto) { done(nullptr); },
                                      board.OnResult("second"), board.OnError("second"));
                       board.End("first done");
                   },
                   board.OnError("first"));
    ASSERT_TRUE(board.WaitFor([&] { return board.ends.size() == 2; }));
    EXPECT_EQ(queue->GetRunningCount(), 0u);
}

// The stopping operations' failures take the VM out of the powering-off
// set before the caller hears of them; a full queue is such a failure.
TEST_F(OperationQueueTest, AFailedStopLeavesTheVmAsItWas) {
    Ref<InventoryManagerImpl> manager(
        new InventoryManagerImpl(Brix::MakeProcessAgentContext(), 1, 1));
    Brix::Inventory::InventoryOperationProvider* ops = manager->GetOperationProvider();
    auto inSet = [&] {
        KvxMutex::Locker hold(manager->GetInventoryLock());
        return manager->IsPoweringOff("vm-1");
    };
    std::vector<bool> inSetAtCallback;
    std::string error;
    auto onError = [&](Quillet::Exception* e) {
        inSetAtCallback.push_back(inSet());
        error = e->GetMessage();
        if (auto* fault = dynamic_cast<Zund::Fault::InvalidKey::Exception*>(e))
            error = "InvalidKey " + fault->GetFault()->key;
        board.End("failed");
    };
    auto onDone = [&] { board.End("done"); };

    // Not registered on this host: InvalidKey through the error callback.
    ops->PowerOffAsync("vm-1", onDone, onError);
    ASSERT_TRUE(board.WaitFor([&] { return board.ends.size() == 1; }));
    EXPECT_EQ(board.ends.back(), "failed");
    EXPECT_EQ(error, "InvalidKey vm-1");

    // One running and one waiting fill the queue: the stop is refused at once.
    Ref<HostOperationQueue> queue = manager->GetOperationQueue();
    queue->Enqueue(board.Held(), board.OnResult("held"), board.OnError("held"));
    board.Held(1);
    queue->Enqueue(board.Held(), board.OnResult("waiting"), board.OnError("waiting"));
    using Stop = void (Brix::Inventory::InventoryOperationProvider::*)(
        const std::string&, const std::function<void()>&,
        const std::function<void(Quillet::Exception*)>&);
    for (Stop stop : {&Brix::Inventory::InventoryOperationProvider::PowerOffAsync,
                      &Brix::Inventory::InventoryOperationProvider::TerminateAsync,
                      &Brix::Inventory::InventoryOperationProvider::ShutdownGuestAsync}) {
        error.clear();
        EXPECT_NO_THROW((ops->*stop)("vm-1", onDone, onError));
        EXPECT_EQ(error, "ZUND operation queue is full");
        EXPECT_FALSE(inSet());
    }
    EXPECT_EQ(inSetAtCallback, (std::vector<bool>{false, false, false, false}));
    board.Release(0);
    board.Held(2);
    board.Release(1);
    ASSERT_TRUE(board.WaitFor([&] { return board.ends.size() == 6; }));
}

// The statistics poll's spacing: one refresh interval from the start of
// the last poll, never more, never less than nothing.
TEST(StatsPollDelay, IsTheRestOfOneIntervalSinceTheLastPoll) {
    constexpr int64_t s = 1'000'000;
    const int64_t now = 1'000 * s;
    struct Case {
        int32_t refreshRate;
        int64_t lastPollTime;
        int64_t delay;
    } cases[] = {
        {-1, -1, 20 * s},         // never polled, interval unknown
        {-1, now - 5 * s, 15 * s},
        {-1, now - 30 * s, 0},    // overdue: at once
        {0, now - 5 * s, 15 * s}, // not positive counts as unknown
        {60, now - 5 * s, 55 * s},
        {1, now + 5 * s, 1 * s},  // a clock behind the last poll: one interval
    };
    for (const Case& c : cases)
        EXPECT_EQ(Brix::StatsProviderImpl::PollDelayUs(c.refreshRate, c.lastPollTime, now),
                  c.delay)
            << c.refreshRate << " " << c.lastPollTime;
}

// The poll runs on the agent's timers: a request waits for it, and it
// comes a refresh interval (20 s while unknown) after it was asked for, on
// that clock.
TEST(StatsPollDelay, ThePollRunsOnTheAgentsTimers) {
    Brix::SteppableScheduler timers(1'000'000);
    Ref<Brix::AgentContext> context(new Brix::AgentContext(
        timers, [&] { return timers.UtcUs(); }, nullptr));
    // A connection that never connected.
    Ref<Brix::StatsProviderImpl> provider(new Brix::StatsProviderImpl(
        nullptr, nullptr, context, new HalConnection(context)));
    provider->OnConnect();
    provider->OnDisconnect();
    std::vector<std::string> answers;
    const Quillet::System::DateTime end(timers.UtcUs(), false);
    provider->QueryStats(
        "vm-1", end, end, {}, Brix::StatsProviderImpl::MetricIds::CreateEmpty(),
        [&](const std::string& vm, Zund::PerformanceManager_::EntityMetricBase*,
            Quillet::Exception* failure) {
            answers.push_back(vm + " " + (failure ? failure->GetMessage() : "metric"));
        });
    timers.Step(20'000'000 - 1);
    EXPECT_TRUE(answers.empty());
    timers.Step(1);
    EXPECT_EQ(answers, std::vector<std::string>{"vm-1 Stats provider is not connected"});
}

}  // namespace
