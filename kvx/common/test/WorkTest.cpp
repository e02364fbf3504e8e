#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxThread.h"
#include "kvx/common/KvxWorkItem.h"
#include "kvx/common/KvxWorkQueue.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/rpc/ScopedRequestContextValue.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace {

using Quillet::Ref;
constexpr auto kWait = std::chrono::seconds(10);

std::string OpIdInItem(const char* name) {
    std::promise<std::string> seen;
    KvxUtilScheduleWorkItem(
        name, [&] { seen.set_value(Quillet::Service::GetThreadLogContext("opID")); });
    auto future = seen.get_future();
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
}

TEST(KvxWorkItem, OpIdFormat) {
    KvxTest::ConfigPath();
    EXPECT_TRUE(std::regex_match(OpIdInItem(""), std::regex("SWI-[0-9a-f]+")));
    EXPECT_TRUE(std::regex_match(OpIdInItem("ClusterManager"),
                                 std::regex("ClusterManager-[0-9a-f]+")));
    std::string current = "op-7";
    KvxScopedOperation operation(&current, nullptr);
    EXPECT_TRUE(std::regex_match(OpIdInItem("ClusterManager"),
                                 std::regex("op-7-ClusterManager-[0-9a-f]+")));
    // Two items never share an id.
    EXPECT_NE(KvxUtil_MakeOpId("", ""), KvxUtil_MakeOpId("", ""));
}

TEST(KvxWorkItem, OpIdIsRestoredAfterTheItem) {
    KvxTest::ConfigPath();
    Quillet::Service::SetThreadLogContext("opID", "outer");
    std::string inside;
    InvokeWithOpId(
        "op-inner", "Item",
        [&] { inside = Quillet::Service::GetThreadLogContext("opID"); }, true);
    EXPECT_EQ(inside, "op-inner");
    EXPECT_EQ(Quillet::Service::GetThreadLogContext("opID"), "outer");
    // Also when the item throws, and an empty id keeps the outer one.
    EXPECT_THROW(
        InvokeWithOpId(
            "op-2", "Item", [] { throw Quillet::InvalidStateException(); }, true),
        Quillet::InvalidStateException);
    EXPECT_EQ(Quillet::Service::GetThreadLogContext("opID"), "outer");
    InvokeWithOpId(
        "", "", [&] { inside = Quillet::Service::GetThreadLogContext("opID"); }, true);
    EXPECT_EQ(inside, "outer");
    Quillet::Service::SetThreadLogContext("opID", "");
}

// The id also stands in the thread's request context, so that calls through
// stubs carry it, and the value it replaced comes back after the item.
TEST(KvxWorkItem, OpIdTravelsInTheRequestContext) {
    KvxTest::ConfigPath();
    auto contextOpId = [] {
        Ref<Ostik::Any> value;
        if (Ostik::RequestContextImpl* context =
                Ostik::AsRequestContextImpl(Ostik::GetThreadRequestContext())) {
            context->Get("operationID", value);
        }
        auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(value.GetPtr());
        return text ? text->GetValue() : std::string("(none)");
    };
    Ostik::ScopedRequestContextValue outer(nullptr, "operationID", "outer");
    std::string inside;
    InvokeWithOpId("op-inner", "Item", [&] { inside = contextOpId(); }, true);
    EXPECT_EQ(inside, "op-inner");
    EXPECT_EQ(contextOpId(), "outer");
    InvokeWithOpId("", "", [&] { inside = contextOpId(); }, true);
    EXPECT_EQ(inside, "outer");
}

TEST(KvxWorkItem, AbsorbedFaults) {
    KvxTest::LogCapture log;
    auto* fault = new Ostik::Fault::ManagedObjectNotFound();
    fault->obj = Ostik::MoRef::Create(nullptr, "vm-17");
    Ref<Ostik::Fault::ManagedObjectNotFound> held(fault);
    EXPECT_NO_THROW(InvokeWithOpId(
        "op-1", "Gone",
        [&] { throw Ostik::Fault::ManagedObjectNotFound::Exception(fault); }, true));
    EXPECT_TRUE(
        log.Contains("Workitem 'Gone': ignoring ManagedObjectNotFound for NO_TYPE:vm-17"))
        << log.Get();
    EXPECT_NO_THROW(InvokeWithOpId(
        "op-1", "Any", [] { throw Quillet::InvalidStateException("boom"); }, false));
    EXPECT_TRUE(log.Contains("Workitem 'Any': ignoring exception")) << log.Get();
}

TEST(KvxWorkItem, TimerRunsUnderTheSchedulersId) {
    KvxTest::ConfigPath();
    std::string current = "op-timer";
    std::promise<std::string> seen;
    Ref<Quillet::System::ScheduledItem> item;
    {
        KvxScopedOperation operation(&current, nullptr);
        KvxUtil_ScheduleTimerWrapper(
            [&] { seen.set_value(Quillet::Service::GetThreadLogContext("opID")); }, 1000,
            item, true);
    }
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), "op-timer");
}

TEST(KvxWorkItem, RandomStreamsDifferPerThread) {
    uint32_t a = KvxUtil_Random32(), b = KvxUtil_Random32();
    EXPECT_NE(a, b);
    uint32_t other = 0;
    std::thread([&] { other = KvxUtil_Random32(); }).join();
    EXPECT_NE(other, a);
}

TEST(KvxMutex, StatsNames) {
    struct Case {
        const char* name;
        const char* stats;
    } cases[] = {
        {"KvxWorkQueue-PolicyManager", "KvxWorkQueue-PolicyManager"},
        {"Item-12", "Item"},
        {"Cache#3", "Cache"},
        {"trailing-", "trailing"},
        {"a-b#c-1", "a-b"},
        {"clusterLock", "clusterLock"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KvxMutex::GetStatsName(c.name), c.stats) << c.name;
}

TEST(KvxMutex, WaitNotifyAndOwnership) {
    Ref<KvxMutex> mutex(new KvxMutex("clusterLock", 3));
    {
        KvxMutex::Locker guard(mutex.GetPtr());
        EXPECT_TRUE(mutex->IsLockedByCurrentThread());
        bool otherSees = true;
        std::thread([&] { otherSees = mutex->IsLockedByCurrentThread(); }).join();
        EXPECT_FALSE(otherSees);
        // The one real wait: a time-out of 50 ms, the lock held again after.
        EXPECT_FALSE(mutex->Wait(50));
        EXPECT_TRUE(mutex->IsLockedByCurrentThread());
    }
    std::atomic<bool> ready{false};
    bool woken = false;
    std::thread waiter([&] {
        KvxMutex::Locker guard(mutex.GetPtr());
        ready = true;
        woken = mutex->Wait(0);
    });
    while (!ready) std::this_thread::yield();
    // The waiter released the lock once it waits.
    {
        KvxMutex::Locker guard(mutex.GetPtr());
        mutex->Notify();
    }
    waiter.join();
    EXPECT_TRUE(woken);
}

// Out-of-order unlocks lose the report of the mutex that was not on top.
TEST(KvxMutex, HeldLockStackUnderProfiling) {
    KvxMutex::SetProfiling(true);
    Ref<KvxMutex> a(new KvxMutex("A", 0)), b(new KvxMutex("B", 0));
    auto& held = KvxThread_GetRecord().heldLocks;
    a->Lock();
    b->Lock();
    ASSERT_EQ(held.size(), 2u);
    a->Unlock();
    EXPECT_EQ(held.size(), 2u);
    b->Unlock();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.back().mutex, a.GetPtr());
    a->Lock();
    a->Unlock();
    // The stale entry of the first hold stays below.
    EXPECT_EQ(held.size(), 1u);
    KvxMutex::SetProfiling(false);
    held.clear();
}

TEST(KvxMutex, LongHoldIsLogged) {
    KvxTest::LogCapture log;
    KvxMutex::SetProfiling(true);
    int32_t saved = KvxMutex::GetThresholdMs();
    KvxMutex::SetThresholdMs(0);
    Ref<KvxMutex> mutex(new KvxMutex("slowLock", 0));
    mutex->Lock();
    KvxThread_GetRecord().heldLocks.back().lockTimeUs -= 1500 * 1000;
    mutex->Unlock();
    KvxMutex::SetThresholdMs(saved);
    KvxMutex::SetProfiling(false);
    EXPECT_TRUE(log.Contains("Mutex slowLock locked for 1500 ms")) << log.Get();
}

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override { KvxTest::ConfigPath(); }
    std::mutex _seenLock;
    std::vector<std::string> _seen;
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> guard(_seenLock);
        _seen.push_back(what);
    }
};

TEST_F(QueueTest, StartDropsOrKeepsWhatWasQueued) {
    for (bool keep : {false, true}) {
        _seen.clear();
        Ref<KvxWorkQueue> queue(new KvxWorkQueue("keep", 1));
        queue->Enqueue([this] { Note("early"); });
        EXPECT_TRUE(queue->Start(keep));
        EXPECT_FALSE(queue->Start(keep));
        queue->Enqueue([this] { Note("late"); });
        ASSERT_TRUE(queue->WaitIdle(10000));
        std::vector<std::string> expected =
            keep ? std::vector<std::string>{"early", "late"}
                 : std::vector<std::string>{"late"};
        EXPECT_EQ(_seen, expected) << keep;
    }
}

// Three items queued together run in order as one batch, then the hook once;
// an item that throws costs only itself.
TEST_F(QueueTest, SingleThreadBatchWithPostHook) {
    KvxTest::LogCapture log;
    Ref<KvxWorkQueue> queue(new KvxWorkQueue("batch", [this] { Note("hook"); }));
    queue->Enqueue([this] { Note("1"); });
    queue->Enqueue([] { throw Quillet::InvalidStateException("item failed"); });
    queue->Enqueue([this] { Note("2"); });
    queue->Enqueue([this] { Note("3"); });
    ASSERT_TRUE(queue->Start(true));
    ASSERT_TRUE(queue->WaitIdle(10000));
    EXPECT_EQ(_seen, (std::vector<std::string>{"1", "2", "3", "hook"}));
    EXPECT_TRUE(log.Contains("KvxWorkQueue batch: work item threw")) << log.Get();
    // The queue still serves.
    queue->Enqueue([this] { Note("4"); });
    ASSERT_TRUE(queue->WaitIdle(10000));
    EXPECT_EQ(_seen.back(), "hook");
    EXPECT_EQ(_seen[_seen.size() - 2], "4");
    EXPECT_EQ(queue->GetNumThreads(), 0);
}

// Items queued while a batch runs (here: each item queues the next) join
// that batch, in order, and the hook follows them once; a longer stream
// still gets its hook after every kMaxItemsBeforeHook items.
TEST_F(QueueTest, ItemsQueuedDuringABatchShareItsPostHook) {
    const size_t cap = KvxWorkQueue::kMaxItemsBeforeHook;
    for (const size_t count : {size_t{1}, size_t{3}, cap, cap + 1, 2 * cap + 5}) {
        SCOPED_TRACE(count);
        _seen.clear();
        Ref<KvxWorkQueue> queue(new KvxWorkQueue("burst", [this] { Note("hook"); }));
        ASSERT_TRUE(queue->Start(false));
        std::function<void(size_t)> item = [&](size_t i) {
            Note(std::to_string(i));
            if (i + 1 < count) queue->Enqueue([&item, i] { item(i + 1); });
        };
        queue->Enqueue([&item] { item(0); });
        ASSERT_TRUE(queue->WaitIdle(10000));
        std::vector<std::string> expected;
        for (size_t i = 0; i < count; ++i) {
            expected.push_back(std::to_string(i));
            if ((i + 1) % cap == 0 || i + 1 == count) expected.push_back("hook");
        }
        EXPECT_EQ(_seen, expected);
    }
}

TEST_F(QueueTest, ThreadLimitBoundsConcurrentItems) {
    Ref<KvxWorkQueue> queue(new KvxWorkQueue("wide", 4));
    ASSERT_TRUE(queue->Start(false));
    std::atomic<int> running{0}, peak{0}, done{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 10; ++i) {
        queue->Enqueue([&, gate] {
            int now = ++running;
            for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
            }
            gate.wait();
            --running;
            ++done;
        });
        EXPECT_LE(queue->GetNumThreads(), 4);
    }
    release.set_value();
    ASSERT_TRUE(queue->WaitIdle(10000));
    EXPECT_EQ(done, 10);
    EXPECT_LE(peak, 4);
    EXPECT_EQ(queue->GetNumThreads(), 0);
    EXPECT_EQ(queue->GetQueueSize(), 0u);
}

}  // namespace

namespace {

TEST(KvxMutex, ThresholdSetting) {
    int32_t saved = KvxMutex::GetThresholdMs();
    KvxTest::SetConfig("trace/mutex/toleranceThresholdMS", "250");
    KvxMutex::Init();
    EXPECT_EQ(KvxMutex::GetThresholdMs(), 250);
    KvxTest::SetConfig("trace/mutex/toleranceThresholdMS", "fast");
    KvxTest::LogCapture log;
    KvxMutex::Init();
    EXPECT_EQ(KvxMutex::GetThresholdMs(), 250);
    EXPECT_TRUE(log.Contains(
        "[KvxConfig] Invalid long property: trace.mutex.toleranceThresholdMS"));
    KvxTest::SetConfig("trace/mutex/toleranceThresholdMS", "");
    KvxMutex::SetThresholdMs(saved);
}

}  // namespace
