// The scheduler driven from one thread: items are offered, picked and
// finished by hand, so every ordering below is exact.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/FairScheduler.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

class Harness {
public:
    explicit Harness(uint32_t ratio, uint32_t budget) : _scheduler(new FairScheduler(ratio, nullptr)) {
        _scheduler->SetThreadBudget(budget);
    }
    // Waiting items hold their queues.
    ~Harness() {
        for (auto& queue : _queues) queue->DropPending();
    }

    FairScheduler& Scheduler() { return *_scheduler; }

    Ref<WorkQueueImpl> Queue(const std::string& name, int32_t priority,
                             std::shared_ptr<ExecutionStrategy> strategy = nullptr) {
        WorkQueueImpl::Functions functions;
        functions.push = [this](WorkItemPtr item) { _arrived.push_back(std::move(item)); };
        FairScheduler* scheduler = _scheduler.GetPtr();
        functions.lockedRun = [scheduler](const std::function<void()>& f) {
            scheduler->RunLocked(f);
        };
        if (!strategy) strategy = std::make_shared<UnrestrictedStrategy>();
        Ref<WorkQueueImpl> queue(new WorkQueueImpl(name, 1, std::move(strategy), nullptr,
                                                   _scheduler->GetLevel(priority).GetPtr(),
                                                   nullptr, std::move(functions)));
        _queues.push_back(queue);
        return queue;
    }

    // Enqueues items labelled name1..nameN.
    void Add(WorkQueueImpl& queue, int count) {
        for (int i = 0; i < count; ++i) {
            std::string label = queue.GetName() + std::to_string(++_serial[queue.GetName()]);
            queue.Enqueue([this, label] { _started.push_back(label); });
        }
    }

    // One fair-thread step: finishes the given running items, offers the new
    // ones and starts what it picks. Returns the labels started.
    std::vector<std::string> Step(std::vector<WorkItemPtr> finished = {}) {
        std::deque<WorkItemPtr> ready;
        _scheduler->ProcessBatch(finished, _arrived, ready);
        _started.clear();
        for (auto& item : ready) {
            item->function();
            _running.push_back(std::move(item));
        }
        return _started;
    }

    // Finishes every running item in one step.
    std::vector<std::string> FinishAll() {
        std::vector<WorkItemPtr> finished;
        for (auto& item : _running) finished.push_back(std::move(item));
        _running.clear();
        return Step(std::move(finished));
    }

    // Finishes the oldest running item.
    std::vector<std::string> FinishOldest() {
        std::vector<WorkItemPtr> finished;
        finished.push_back(std::move(_running.front()));
        _running.pop_front();
        return Step(std::move(finished));
    }

    size_t Running() const { return _running.size(); }

private:
    Ref<FairScheduler> _scheduler;
    std::deque<WorkItemPtr> _arrived;
    std::deque<WorkItemPtr> _running;
    std::vector<std::string> _started;
    std::map<std::string, int> _serial;
    std::vector<Ref<WorkQueueImpl>> _queues;
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two queues of one level with waiting items alternate; the queue that became
// active with nothing running (key -1) goes before one that runs. While the
// budget allows, an item of a queue with nothing waiting starts at once.
TEST(FairSchedulerTest, QueuesOfOneLevelAlternate) {
    struct Case {
        uint32_t budget;
        std::vector<std::string> order;
    } cases[] = {
        {1, {"A1", "B1", "A2", "B2", "A3", "B3"}},
        {2, {"A1", "A2", "B1", "A3", "B2", "B3"}},
        {13, {"A1", "A2", "A3", "B1", "B2", "B3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        Harness h(9, c.budget);
        Ref<WorkQueueImpl> a = h.Queue("A", 0), b = h.Queue("B", 0);
        h.Add(*a, 3);
        h.Add(*b, 3);
        std::vector<std::string> order = h.Step();
        if (c.budget == 1) {
            EXPECT_EQ(a->GetConcurrency(), 1);
            EXPECT_EQ(b->GetConcurrency(), -1);
            EXPECT_TRUE(b->IsInSet());
        }
        while (h.Running() > 0) order = Concat(order, h.FinishAll());
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(h.Scheduler().GetThreadsInUse(), 0);
        EXPECT_EQ(a->GetConcurrency(), 0);
        EXPECT_FALSE(a->IsInSet() || b->IsInSet());
    }
}

// Queues that leave the set when drained and come back with new items (the
// set reuses their nodes) line up behind the queues already waiting with the
// same key, in the order they came back, as new entries do.
TEST(FairSchedulerTest, QueuesThatComeBackLineUpInArrivalOrder) {
    Harness h(9, 1);
    Ref<WorkQueueImpl> a = h.Queue("A", 0), b = h.Queue("B", 0), c = h.Queue("C", 0);
    h.Add(*a, 2);
    h.Add(*b, 2);
    h.Add(*c, 2);
    std::vector<std::string> order = h.Step();
    while (h.Running() > 0) order = Concat(order, h.FinishAll());
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "C2"}));
    EXPECT_FALSE(a->IsInSet() || b->IsInSet() || c->IsInSet());

    // C starts at once; A, B and C's next one wait, and come back in turn.
    h.Add(*c, 2);
    order = h.Step();
    h.Add(*b, 2);
    h.Add(*a, 1);
    order = Concat(order, h.Step());
    while (h.Running() > 0) order = Concat(order, h.FinishAll());
    EXPECT_EQ(order, (std::vector<std::string>{"C3", "B3", "A3", "C4", "B4"}));
    EXPECT_EQ(h.Scheduler().GetThreadsInUse(), 0);
}

TEST(FairSchedulerTest, SerialQueueStartsItsNextItemOnlyAfterTheRunningOneFinished) {
    Harness h(9, 13);
    Ref<WorkQueueImpl> s = h.Queue("S", 3, std::make_shared<SerialStrategy>());
    Ref<WorkQueueImpl> u = h.Queue("U", 3);
    h.Add(*s, 3);
    h.Add(*u, 2);
    EXPECT_EQ(h.Step(), (std::vector<std::string>{"S1", "U1", "U2"}));
    EXPECT_FALSE(s->IsInSet());
    EXPECT_EQ(h.FinishOldest(), (std::vector<std::string>{"S2"}));
    EXPECT_EQ(h.FinishOldest(), std::vector<std::string>{});  // U1
    h.Add(*s, 1);
    EXPECT_EQ(h.FinishOldest(), std::vector<std::string>{});  // U2
    EXPECT_EQ(h.FinishOldest(), (std::vector<std::string>{"S3"}));
    EXPECT_EQ(h.FinishOldest(), (std::vector<std::string>{"S4"}));
    EXPECT_EQ(h.FinishOldest(), std::vector<std::string>{});
    EXPECT_EQ(h.Scheduler().GetThreadsInUse(), 0);
}

// How many items a level starts out of a full queue: less urgent levels keep
// one thread per more urgent level free, plus one per R threads they use.
TEST(FairSchedulerTest, BudgetAndReservationRatio) {
    struct Case {
        uint32_t ratio;
        uint32_t budget;
        std::vector<int32_t> levels;  // created in this order
        int32_t priority;             // of the queue filled
        size_t started;
    } cases[] = {
        {9, 13, {8}, 8, 13},      // the most urgent level may use the whole budget
        {9, 13, {0, 8}, 8, 11},   // 2 kept free while it uses fewer than 9, then 1 more
        {9, 13, {8, 0}, 8, 11},   // a level made later still holds its reserve
        {9, 13, {0, 8}, 0, 13},
        {0, 13, {0, 8}, 8, 6},    // ratio 0: one more held back per thread used
        {9, 13, {0, 4, 8}, 8, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << " priority " << c.priority
                                          << " levels " << c.levels.size());
        Harness h(c.ratio, c.budget);
        for (int32_t level : c.levels) h.Scheduler().GetLevel(level);
        Ref<WorkQueueImpl> q = h.Queue("Q", c.priority);
        h.Add(*q, 20);
        EXPECT_EQ(h.Step().size(), c.started);
        EXPECT_EQ(h.Scheduler().GetLevelCount(), static_cast<int32_t>(c.levels.size()));
    }
}

TEST(FairSchedulerTest, TheMoreUrgentLevelTakesTheReserveAndTheNextFreedThread) {
    Harness h(9, 13);
    Ref<WorkQueueImpl> urgent = h.Queue("U", 0), low = h.Queue("L", 8);
    h.Add(*low, 20);
    EXPECT_EQ(h.Step().size(), 11u);
    h.Add(*urgent, 5);
    EXPECT_EQ(h.Step(), (std::vector<std::string>{"U1", "U2"}));
    EXPECT_EQ(h.Scheduler().GetThreadsInUse(), 13);
    EXPECT_EQ(h.FinishOldest(), (std::vector<std::string>{"U3"}));  // L1 finished
}

// A level keeps the reserves of the levels above it cached; a reserve that
// grows up there must reach it.
TEST(FairSchedulerTest, ReserveGrownAboveReachesTheLevelsBelow) {
    Harness h(9, 13);
    h.Scheduler().GetLevel(0);
    Ref<WorkQueueImpl> middle = h.Queue("M", 4), low = h.Queue("L", 8);
    h.Add(*low, 1);
    EXPECT_EQ(h.Step().size(), 1u);  // caches what level 4 holds back
    EXPECT_EQ(h.FinishAll().size(), 0u);
    h.Add(*middle, 9);
    EXPECT_EQ(h.Step().size(), 9u);  // the ninth thread grows level 4's reserve
    h.Add(*low, 5);
    // 13 - 9 used - (1 for level 0 + 1 + 1 reserve of level 4) leaves one.
    EXPECT_EQ(h.Step(), (std::vector<std::string>{"L2"}));
}

TEST(WorkerSetTest, GrowsOnlyWhenMoreThanSevenEighthsAreBusy) {
    struct Case {
        uint32_t allocated;
        uint32_t busy;
        uint32_t maximum;
        int spawned;
    } cases[] = {
        {8, 8, 13, 1},  // threshold 4 + 2 + 1 = 7
        {8, 7, 13, 0},
        {8, 8, 8, 0},   // at the maximum
        {1, 1, 13, 1},  // threshold 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.allocated << " allocated, " << c.busy << " busy");
        int spawned = 0;
        WorkerSet set(nullptr, [&] { ++spawned; });
        set.SetMaximum(c.maximum);
        for (uint32_t i = 0; i < c.allocated; ++i) ASSERT_TRUE(set.Register());
        for (uint32_t i = 0; i < c.busy; ++i) set.WorkerStarted();
        // A worker that was handed its next item directly decides growth too.
        WorkItemPtr slot(new WorkInfo());
        ASSERT_TRUE(set.GetWork(slot));
        EXPECT_EQ(spawned, c.spawned);
        EXPECT_EQ(set.GetSnapshot().allocated, c.allocated + c.spawned);
    }
}

TEST(WorkerSetTest, RefusesToShrinkAndToRegisterBeyondTheMaximum) {
    WorkerSet set(nullptr, [] {});
    set.SetMaximum(2);
    EXPECT_TRUE(set.Register());
    EXPECT_TRUE(set.Register());
    EXPECT_FALSE(set.Register());
    try {
        set.SetMaximum(1);
        FAIL() << "shrinking was accepted";
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(),
                     "Thread pool shrinking not supported: requested max threads 1; current: 2");
    }
    set.SetMaximum(3);
    EXPECT_TRUE(set.Register());
}

TEST(WorkerSetTest, HandsOutInOrderAndAWaitingWorkerLeavesWhenStopped) {
    WorkerSet set(nullptr, [] {});
    set.SetMaximum(4);
    std::deque<WorkItemPtr> ready;
    WorkInfo* first = new WorkInfo();
    ready.emplace_back(first);
    ready.emplace_back(new WorkInfo());
    set.HandOut(ready);
    EXPECT_TRUE(ready.empty());
    WorkItemPtr slot;
    ASSERT_TRUE(set.GetWork(slot));
    EXPECT_EQ(slot.get(), first);
    slot.reset();
    ASSERT_TRUE(set.GetWork(slot));
    slot.reset();

    bool result = true;
    std::thread worker([&] {
        WorkItemPtr empty;
        result = set.GetWork(empty);
    });
    set.Stop();
    worker.join();
    EXPECT_FALSE(result);
}

// An enqueuing thread may schedule its item itself only when it cannot
// overtake an earlier one: not while items wait, nor while the fair thread
// holds a batch it has not scheduled yet, nor once stopped.
TEST(FairInputQueueTest, DirectSchedulingOnlyWhenNothingEarlierIsUnscheduled) {
    Ref<FairInputQueue> input(new FairInputQueue());
    EXPECT_TRUE(input->MayScheduleDirectly());
    input->Push(WorkItemPtr(new WorkInfo()));
    EXPECT_FALSE(input->MayScheduleDirectly());
    std::deque<WorkItemPtr> arrived;
    std::vector<WorkItemPtr> returned;
    ASSERT_TRUE(input->WaitAndTake(arrived, returned));
    EXPECT_EQ(arrived.size(), 1u);
    EXPECT_FALSE(input->MayScheduleDirectly());
    input->EndBatch();
    EXPECT_TRUE(input->MayScheduleDirectly());
    WorkItemPtr finished(new WorkInfo());
    ASSERT_TRUE(input->TryReturn(finished));
    EXPECT_FALSE(input->MayScheduleDirectly());
    ASSERT_TRUE(input->WaitAndTake(arrived, returned));
    input->EndBatch();
    input->Stop();
    EXPECT_FALSE(input->MayScheduleDirectly());
}

}  // namespace
