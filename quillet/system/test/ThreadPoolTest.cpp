/*
 * Runs the fair thread pool for real and checks its settings, queues, thread limits, timers,
 * descriptor polling and shutdown. Most tests build a Pool, which shuts the pool down and waits
 * for its threads when it goes out of scope. Work runs on pool threads, so items report through
 * atomics and the test polls them with Eventually; plain variables are read once such a flag is
 * seen. LogCapture collects the log lines of the default logger, while Stat and QueueStat read the
 * counters a pool or queue reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Thread.h"
#include "quillet/system/ThreadPoolFair.h"
#include "quillet/system/WorkBinder.h"
#include "quillet/system/test/StatsRecorder.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

// Settings from a fixed map of path to text. A getter returns false and leaves value as it was
// when the path is missing, so the caller's default survives.
class Settings : public Service::SettingSource {
public:
    Settings(std::initializer_list<std::pair<const std::string, std::string>> values)
        : _values(values) {}

    bool GetInt(const std::string& path, int32_t& value) const override {
        const std::string* text = Find(path);
        // std::stoi throws on text that is not a number, so a mistyped value ends the test instead
        // of turning into 0.
        if (text) value = std::stoi(*text);
        return text != nullptr;
    }
    bool GetInt64(const std::string& path, int64_t& value) const override {
        const std::string* text = Find(path);
        if (text) value = std::stoll(*text);
        return text != nullptr;
    }
    bool GetBool(const std::string& path, bool& value) const override {
        const std::string* text = Find(path);
        // Any text other than exactly "true" reads as false, but still counts as found.
        if (text) value = *text == "true";
        return text != nullptr;
    }
    bool GetString(const std::string& path, std::string& value) const override {
        const std::string* text = Find(path);
        if (text) value = *text;
        return text != nullptr;
    }
    std::vector<std::string> GetChildren(const std::string&) const override { return {}; }

private:
    const std::string* Find(const std::string& path) const {
        auto it = _values.find(path);
        // The pointer leads into the map and stays good because nothing changes _values after
        // construction.
        return it == _values.end() ? nullptr : &it->second;
    }
    std::map<std::string, std::string> _values;
};

// Lines of the default logger and its children while it lives.
class LogCapture {
public:
    // Attach before creating the pool whose lines are wanted: a pool logs its settings while it is
    // being built. The writer name is also the key by which the destructor takes the writer out
    // again.
    LogCapture() {
        CreateStringWriter(_text);
        Ref<Service::LogWriter> writer;
        Service::CreateLogWriter(writer, _text.GetPtr(), Service::Level::Trivia);
        Service::GetDefaultLogger()->GetOutput()->AddWriter("poolTestCapture", writer.GetPtr());
    }
    ~LogCapture() {
        Ref<Service::LogWriter> removed;
        Service::GetDefaultLogger()->GetOutput()->RemoveWriter("poolTestCapture", removed);
    }
    bool Contains(const std::string& text) const { return Get().find(text) != std::string::npos; }
    // Pool threads log while the test reads: an exclusive hold keeps their
    // records out for the copy.
    std::string Get() const {
        Service::LogOutput* output = Service::GetDefaultLogger()->GetOutput();
        output->LockExclusive();
        // A copy is returned, because the text may grow again as soon as the hold is released.
        std::string copy = _text->GetString();
        output->UnlockExclusive();
        return copy;
    }

private:
    Ref<StringWriter> _text;
};

// Polls until the condition holds or a generous bound passes.
bool Eventually(const std::function<bool()>& condition) {
    // 10000 rounds of at least 1 ms give a condition ten seconds or more, while one that already
    // holds costs no sleep.
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look, for a condition that came true during the last sleep.
    return condition();
}

int64_t Stat(ThreadPool& pool, const std::string& name) {
    PerfCounter::Test::StatsRecorder stats;
    pool.GetStats(stats);
    // at throws when the pool did not report the name, so a misspelt counter fails instead of
    // reading as 0.
    return stats.values.at("ThreadPool/Quillet/" + name);
}

int64_t QueueStat(WorkQueue& queue, const std::string& name) {
    PerfCounter::Test::StatsRecorder stats;
    queue.GetStats(stats);
    // The queue's own name is part of the key. For a queue named timers, QueueSize is found under
    // ThreadPool/Quillet/WorkQueue/timers/QueueSize.
    return stats.values.at("ThreadPool/Quillet/WorkQueue/" + queue.GetName() + "/" + name);
}

// A pool stopped and waited for at the end of the test.
struct Pool {
    explicit Pool(const Service::SettingSource* config = nullptr) {
        CreateThreadPoolFair(config, pool);
        // The same object by its concrete type, for calls the ThreadPool interface lacks. It owns
        // nothing; the Ref keeps the pool alive.
        fair = dynamic_cast<ThreadPoolFair*>(pool.GetPtr());
    }
    ~Pool() {
        // Runs even when the test has shut the pool down itself, so a second Shutdown must do no
        // harm.
        pool->Shutdown();
        EXPECT_TRUE(pool->WaitForThreads(10000000));
    }
    ThreadPool* operator->() const { return pool.GetPtr(); }

    Ref<ThreadPool> pool;
    ThreadPoolFair* fair = nullptr;
};

// Holds a pool thread inside an item until the test opens it. Once open it stays open, so a late
// Wait returns at once.
class Latch {
public:
    void Open() { _open.store(true); }
    void Wait() const {
        while (!_open.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

private:
    std::atomic<bool> _open{false};
};

std::string ThreadName() {
    // PR_GET_NAME writes up to 16 bytes with the terminator; the zeroed 17th byte ends the string
    // in any case.
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

TEST(ThreadPoolTest, DefaultPoolStartsItsThreadsAndLogsTheirCounts) {
    LogCapture log;
    RegisterThreadPoolFair();
    Ref<ThreadPool> made;
    GetSystemFactory()->CreateThreadPool(nullptr, made);
    // The creator table belongs to the whole process, so the entry is emptied as soon as the pool
    // is made, before any check can leave the test.
    GetSystemFactoryCreators().threadPool = nullptr;
    ASSERT_TRUE(made);
    EXPECT_TRUE(log.Contains("Thread pool fair initial threads spawned. IO: 2, Min workers: 4, "
                             "Max workers: 13, Reservation ratio: 9"));
    EXPECT_TRUE(log.Contains("Catch work item exceptions disabled."));
    // Polled, because threads come up in their own time after the pool has been created. The count
    // settles at the minimum of 4.
    EXPECT_TRUE(Eventually([&] { return Stat(*made, "RunningThreads") == 4; }));
    EXPECT_TRUE(Eventually([&] { return Stat(*made, "IOThreads") == 2; }));
    EXPECT_EQ(Stat(*made, "MinThreads"), 4);
    EXPECT_EQ(Stat(*made, "MaxThreads"), 13);
    EXPECT_EQ(Stat(*made, "Queues"), 3);
    EXPECT_EQ(Stat(*made, "Priorities"), 3);
    EXPECT_TRUE(Eventually([&] { return log.Contains("Entering fair thread loop"); }));
    // Work finished on the long task queue completes on the IO queue; the test of bound
    // completions at the end relies on this link.
    EXPECT_EQ(made->GetLongTaskQueue()->GetCompletionQueue().GetPtr(), made->GetIOQueue());
    made->Shutdown();
    EXPECT_TRUE(made->IsShutdownInitiated());
    EXPECT_TRUE(made->WaitForThreads(10000000));
    EXPECT_EQ(Stat(*made, "RunningThreads"), 0);
}

// The settings with "initSingleThreaded" forced on: such a pool starts no
// thread until work arrives.
// A work item runs under the operation id of the thread that queued it, and
// so does an item it queues; one queued without an id runs without, also on
// the worker that just ran an item with one.
TEST(ThreadPoolTest, ItemsRunUnderTheOperationIdTheyWereQueuedWith) {
    Settings settings{{"initSingleThreaded", "true"}};
    Pool pool(&settings);
    // 49 characters, to show that a long id arrives whole.
    const std::string longId = "failover-" + std::string(40, '7');
    const char* queuedWith[] = {"", "op-1", "", "op-2", "op-3", ""};
    std::vector<std::string> ids(queuedWith, queuedWith + 6);
    // The long id goes into second place, giving seven ids in which runs with and without an id
    // follow each other on the same pool.
    ids.insert(ids.begin() + 1, longId);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        Service::LogContextScope scope("opid", id);
        std::atomic<bool> done{false};
        // A marker that is none of the ids, so an item that read nothing cannot pass for one that
        // found an empty id.
        std::string seen = "unread", inner = "unread";
        pool->Enqueue([&] {
            // The id was set as "opid" and is read here as "opID": the lookup must not depend on
            // case.
            seen = Service::GetThreadLogContext("opID");
            pool->Enqueue([&] {
                inner = Service::GetThreadLogContext("opid");
                // Set last, after both strings are written. The locals are captured by reference,
                // so they must not go away before this point is reached.
                done.store(true);
            });
        });
        ASSERT_TRUE(Eventually([&] { return done.load(); }));
        EXPECT_EQ(seen, id);
        EXPECT_EQ(inner, id);
    }
}

// Passes a base's settings through but answers true for "initSingleThreaded", whatever the base
// holds. It keeps only a reference, so the base must outlive it.
class SingleThreaded : public Service::SettingSource {
public:
    explicit SingleThreaded(const Settings& base) : _base(base) {}
    bool GetInt(const std::string& p, int32_t& v) const override { return _base.GetInt(p, v); }
    bool GetInt64(const std::string& p, int64_t& v) const override { return _base.GetInt64(p, v); }
    bool GetBool(const std::string& p, bool& v) const override {
        // Assigns the out value and returns true for "found" in one go.
        if (p == "initSingleThreaded") return v = true;
        return _base.GetBool(p, v);
    }
    bool GetString(const std::string& p, std::string& v) const override {
        return _base.GetString(p, v);
    }
    std::vector<std::string> GetChildren(const std::string&) const override { return {}; }

private:
    const Settings& _base;
};


TEST(ThreadPoolTest, SettingsOfTheNode) {
    // The expected workers fit task + task / (ratio + 1) + 2, in whole numbers. With ratio 9,
    // TaskMax 10 gives 10 + 1 + 2 = 13; with ratio 0, TaskMin 3 gives 3 + 3 + 2 = 8. When
    // minThreads is given, TaskMin fits (workers - 2) * (ratio + 1) / (ratio + 2) instead: 10
    // gives 8 * 10 / 11 = 7. Stack sizes are held between 32 and 2048, and 0 gives the same 256 as
    // no setting.
    struct Case {
        Settings settings;
        int64_t stackKb;
        int32_t minWorkers, maxWorkers, taskMin, taskMax;
        const char* logged;
    } cases[] = {
        {{}, 256, 4, 13, 2, 10, "Catch work item exceptions disabled."},
        {{{"ThreadStackSizeKb", "0"}}, 256, 4, 13, 2, 10, nullptr},
        {{{"ThreadStackSizeKb", "4096"}}, 2048, 4, 13, 2, 10,
         "Stack size value 4096 bigger than maxStackSize 2048, Set to max"},
        {{{"ThreadStackSizeKb", "16"}}, 32, 4, 13, 2, 10,
         "Stack size value 16 smallerr than minStackSize 32, Set to min"},
        {{{"minThreads", "10"}}, 256, 10, 13, 7, 10, nullptr},
        {{{"reservationRatio", "0"}, {"TaskMin", "3"}}, 256, 8, 22, 3, 10, nullptr},
        {{{"minThreads", "20"}, {"maxThreads", "5"}}, 256, 20, 5, 16, 2,
         "Initial min threads (20) is greater than max threads (5)"},
        {{{"catchWorkItemExceptions", "true"}}, 256, 4, 13, 2, 10,
         "Catch work item exceptions enabled."},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.stackKb);
        // Declared before the pool, so it sees the lines logged while the pool is built and is
        // detached only after the pool has stopped.
        LogCapture log;
        SingleThreaded single(c.settings);
        Pool pool(&single);
        EXPECT_EQ(pool.fair->GetStackSizeKb(), c.stackKb);
        EXPECT_EQ(pool.fair->GetMinWorkers(), c.minWorkers);
        EXPECT_EQ(pool.fair->GetMaxWorkers(), c.maxWorkers);
        ThreadLimits limits;
        pool->GetThreadLimits(limits);
        EXPECT_EQ(limits.TaskMin, c.taskMin);
        EXPECT_EQ(limits.TaskMax, c.taskMax);
        EXPECT_EQ(limits.IoMin, 2);
        EXPECT_EQ(limits.IoMax, 2);
        // Null means that the row expects no particular line.
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Get();
        }
        EXPECT_EQ(Stat(*pool.pool, "RunningThreads"), 0);
    }
}

// R + 1 and R + 2 divide the limits: such ratios are refused, not divided by.
TEST(ThreadPoolTest, NegativeReservationRatioIsRefused) {
    // With -1 the divisor ratio + 1 would be 0, and with -2 the divisor ratio + 2. -7 makes
    // neither 0 and is refused all the same.
    for (const char* ratio : {"-1", "-2", "-7"}) {
        Settings settings{{"reservationRatio", ratio}, {"initSingleThreaded", "true"}};
        Ref<ThreadPool> pool;
        EXPECT_THROW(CreateThreadPoolFair(&settings, pool), InvalidArgumentException) << ratio;
        EXPECT_FALSE(pool);
    }
}

TEST(ThreadPoolTest, QueueCreationValidation) {
    Settings settings{{"initSingleThreaded", "true"}};
    Pool pool(&settings);
    // Priorities run from 0 to 25: -1 and 26 are refused, 0 and 25 accepted. Without a named
    // completion queue, 4 and 8 complete on the IO completion queue, 12 and 16 on the IO queue and
    // 25 on the long task queue, while 2 is refused. A queue may name itself, as "own" does. Rows
    // share one pool and their order matters: "named" needs the "p12" created before it.
    struct Case {
        const char* name;
        int32_t priority;
        const char* completion;
        int32_t weight;
        const char* error;       // null: created
        const char* completedOn;  // the completion queue's name
    } cases[] = {
        {"", 10, "", 1, "Invalid argument", nullptr},
        {"q", -1, "", 1, "Invalid argument", nullptr},
        {"q", 26, "", 1, "Invalid argument", nullptr},
        {"q", 10, "", 0, "Invalid argument", nullptr},
        {"q", 10, "", -3, "Invalid argument", nullptr},
        {"q", 2, "", 1, "Completion queue not specified for high priority queue.", nullptr},
        {"q", 10, "nosuch", 1, "Completion queue does not exist", nullptr},
        {"own", 2, "own", 1, nullptr, "own"},
        {"p4", 4, "", 1, nullptr, "quilletDefaultIOCompletionQueue"},
        {"p8", 8, "", 1, nullptr, "quilletDefaultIOCompletionQueue"},
        {"p12", 12, "", 1, nullptr, "quilletDefaultIOQueue"},
        {"p16", 16, "", 1, nullptr, "quilletDefaultIOQueue"},
        {"p25", 25, "", 2, nullptr, "quilletDefaultLongTaskQueue"},
        {"named", 0, "p12", 1, nullptr, "p12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " " << c.priority);
        WorkQueueSpec spec;
        spec.name = c.name;
        spec.priority = c.priority;
        spec.completionQueueName = c.completion;
        spec.itemWeight = c.weight;
        Ref<WorkQueue> queue;
        if (c.error) {
            try {
                pool->CreateQueue(spec, queue);
                ADD_FAILURE() << "created";
            } catch (const InvalidArgumentException& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // A refused creation must leave the out reference empty.
            EXPECT_FALSE(queue);
        } else {
            pool->CreateQueue(spec, queue);
            ASSERT_TRUE(queue);
            EXPECT_EQ(queue->GetCompletionQueue()->GetName(), c.completedOn);
            Ref<WorkQueue> found;
            pool->GetQueue(c.name, found);
            // The pool hands out the very queue it created, not a second object with the same
            // name.
            EXPECT_EQ(found.GetPtr(), queue.GetPtr());
        }
    }

    LogCapture log;
    // Names are shared between serial and fair queues: a serial queue of another priority still
    // clashes with the existing p12, and the old queue stays as it was.
    WorkQueueSpec duplicate;
    duplicate.name = "p12";
    duplicate.priority = 20;
    Ref<WorkQueue> queue;
    try {
        pool->CreateSerialQueue(duplicate, queue);
        ADD_FAILURE() << "duplicate created";
    } catch (const AlreadyExistsException& e) {
        EXPECT_STREQ(e.what(), "Queue : p12");
    }
    EXPECT_TRUE(log.Contains("Queue creation failed. Queue[p12] already exists."));
    Ref<WorkQueue> kept;
    pool->GetQueue("p12", kept);
    EXPECT_EQ(kept->ToString(), "WorkQueue.p12, type = fair, priority = 12, itemWeight = 1");

    Ref<WorkQueue> removed;
    pool->RemoveQueue("p12", removed);
    EXPECT_EQ(removed.GetPtr(), kept.GetPtr());
    EXPECT_TRUE(log.Contains("Work queue p12 removed."));
    // removed still holds the queue from the first call, so the check after this shows that a
    // failed removal clears the out reference.
    pool->RemoveQueue("p12", removed);
    EXPECT_FALSE(removed);
    EXPECT_TRUE(log.Contains("Queue removal failed. Queue[p12] does not exists."));
}

TEST(ThreadPoolTest, SerialQueueNeverRunsTwoItemsAtOnce) {
    Pool pool;
    WorkQueueSpec spec;
    spec.name = "serialStress";
    spec.priority = 12;
    Ref<WorkQueue> serial, busy;
    pool->CreateSerialQueue(spec, serial);
    // The spec is used again with a new name only; both queues have priority 12 and compete for
    // the same workers.
    spec.name = "busyNeighbour";
    pool->CreateQueue(spec, busy);
    EXPECT_EQ(serial->ToString(),
              "WorkQueue.serialStress, type = serial, priority = 12, itemWeight = 1");

    constexpr int kThreads = 4, kPerThread = 1500;
    std::atomic<int> inside{0}, overlaps{0}, done{0}, neighbours{0};
    // Deliberately not atomic: two items running at once could lose an increment, and the total
    // would fall short of 6000.
    int plainCounter = 0;  // only serial items touch it
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                serial->Enqueue([&] {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another item is still inside.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    // Stretches the time spent inside, which gives an overlap a better chance to
                    // show. The empty asm keeps the loop from being removed.
                    for (int spin = 0; spin < 200; ++spin) asm volatile("");
                    ++plainCounter;
                    inside.fetch_sub(1);
                    done.fetch_add(1);
                });
                // Keeps other workers busy, so items of the serial queue have reason to move
                // between threads.
                busy->Enqueue([&] { neighbours.fetch_add(1); });
            }
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(Eventually([&] { return done.load() == kThreads * kPerThread; }));
    EXPECT_TRUE(Eventually([&] { return neighbours.load() == kThreads * kPerThread; }));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(plainCounter, kThreads * kPerThread);
    // 4 threads times 1500 items. The item raises done from inside itself, so the queue's own
    // count may follow a little later and is polled.
    EXPECT_TRUE(Eventually([&] { return QueueStat(*serial, "TotalExecutionCount") == 6000; }));
    EXPECT_EQ(QueueStat(*serial, "QueueSize"), 0);
}

// Items that enqueuing threads schedule themselves and items the fair thread
// schedules mix; each thread's items of a serial queue still run in the
// order it enqueued them.
TEST(ThreadPoolTest, SerialQueueRunsEachThreadsItemsInTheirOrder) {
    Pool pool;
    WorkQueueSpec spec;
    spec.name = "serialOrder";
    spec.priority = 12;
    Ref<WorkQueue> serial;
    pool->CreateSerialQueue(spec, serial);

    constexpr int kThreads = 4, kPerThread = 2000;
    // Sized up front, one list per producer, so items only append to the inner lists and the outer
    // vector never moves.
    std::vector<std::vector<int>> seen(kThreads);  // only serial items touch it
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // t and i are copied, because both change or are gone by the time the item runs.
                serial->Enqueue([&, t, i] {
                    seen[t].push_back(i);
                    done.fetch_add(1);
                });
                if (i % 64 == 0) std::this_thread::yield();  // let the fair thread go idle
            }
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(Eventually([&] { return done.load() == kThreads * kPerThread; }));
    for (int t = 0; t < kThreads; ++t) {
        // Together with the sorted check this shows that no item was lost and none overtook an
        // earlier one of the same thread. Nothing is claimed about the order between threads.
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
    }
}

// An item that throws is logged and the pool goes on, whatever the key says.
TEST(ThreadPoolTest, ExceptionsOfWorkItemsAreLoggedAndThePoolGoesOn) {
    // Both values of the key go through the same checks.
    for (const char* key : {"false", "true"}) {
        SCOPED_TRACE(key);
        LogCapture log;
        Settings settings{{"catchWorkItemExceptions", key}, {"minThreads", "1"}};
        Pool pool(&settings);
        // Three kinds of throw take different ways through the handler: an exception of this
        // library, a standard one, and a value that is no exception at all.
        pool->Enqueue([] { throw NotFoundException("no such thing"); });
        pool->Enqueue([] { throw std::runtime_error("plain failure"); });
        pool->Enqueue([] { throw 42; });
        std::atomic<bool> after{false};
        // Queued last, it shows that workers still take items after the three failures.
        pool->Enqueue([&] { after.store(true); });
        EXPECT_TRUE(Eventually([&] { return after.load(); }));
        // Items may run on several workers: each line comes in its own time.
        EXPECT_TRUE(Eventually([&] {
            return log.Contains("Worker: Unhandled exception of unknown type") &&
                   log.Contains("Worker: Unhandled exception: ") &&
                   log.Contains("no such thing") &&
                   log.Contains("plain failure, std::runtime_error");
        })) << log.Get();
    }
}

TEST(ThreadPoolTest, ThreadsAreNamedAndKnowTheirQueue) {
    Settings settings{{"threadNamePrefix", "t-"}};
    Pool pool(&settings);
    // The test's own thread serves no queue, so the question is refused with an exception rather
    // than answered with null.
    EXPECT_THROW(pool->GetCurrentQueue(), WrongThreadException);
    std::string workerName, dedicatedName;
    WorkQueue* current = nullptr;
    std::atomic<int> done{0};
    pool->GetIOQueue()->Enqueue([&] {
        workerName = ThreadName();
        current = pool->GetCurrentQueue();
        done.fetch_add(1);
    });
    Ref<Thread> thread;
    pool->CreateDedicatedThread(
        [&] {
            dedicatedName = ThreadName();
            done.fetch_add(1);
        },
        "dedicated", thread);
    EXPECT_TRUE(thread);
    ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
    // The prefix "t-" goes in front of the worker's name. The dedicated thread keeps exactly the
    // name it was given.
    EXPECT_EQ(workerName, "t-worker");
    EXPECT_EQ(dedicatedName, "dedicated");
    EXPECT_EQ(current, pool->GetIOQueue());
}

TEST(ThreadPoolTest, ShutdownReturnsFromTheMainThreadQueue) {
    LogCapture log;
    Pool pool;
    WorkQueue* main = pool->GetMainThreadQueue();
    EXPECT_EQ(main->GetName(), "mainThreadQueue");
    EXPECT_EQ(main->GetCompletionQueue().GetPtr(), pool->GetIOQueue());
    // Needs no lock: both items that append run on this thread, inside RunMainThreadQueue.
    std::vector<std::string> ran;
    // The first item throws after noting itself; the second must still run, or nothing would ask
    // for the shutdown and the call below would not return.
    main->Enqueue([&] {
        ran.push_back("first");
        throw std::runtime_error("main item failed");
    });
    main->Enqueue([&] {
        ran.push_back(pool->GetCurrentQueue()->GetName());
        // Shutdown from a worker, as the agent's stop path does.
        pool->Enqueue([&] { pool->Shutdown(); });
    });
    // Serves the items queued above on the calling thread and comes back once the pool is shut
    // down.
    pool->RunMainThreadQueue();
    EXPECT_TRUE(pool->IsShutdownInitiated());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "mainThreadQueue"}));
    EXPECT_TRUE(log.Contains("main item failed"));
    // Serving the main queue makes this thread part of the pool only for as long as the call
    // lasts.
    EXPECT_FALSE(IsThreadInPool());
    // Served again after shutdown, it returns at once.
    pool->RunMainThreadQueue();
}

TEST(ThreadPoolTest, WaitForThreadsWaitsUntilThePoolThreadsHaveLeft) {
    Ref<ThreadPool> pool;
    CreateThreadPoolFair(nullptr, pool);
    Latch latch;
    Ref<Thread> thread;
    // A dedicated thread counts among those WaitForThreads waits for. The latch keeps it from
    // leaving until the test allows it.
    pool->CreateDedicatedThread([&] { latch.Wait(); }, "blocked", thread);
    pool->Shutdown();
    // A timeout of 0 only asks, and the answer is no while the blocked thread is there.
    EXPECT_FALSE(pool->WaitForThreads(0));
    latch.Open();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
    // Only the test's own reference should remain. It is polled, as the others may be dropped a
    // moment after the wait has ended.
    EXPECT_TRUE(Eventually([&] { return pool->GetRefCount() == 1; }));
}

TEST(ThreadPoolTest, SetThreadLimitsGrowsButRefusesToShrink) {
    Settings settings{{"initSingleThreaded", "true"}};
    Pool pool(&settings);
    // The pool starts with TaskMin 2, TaskMax 10 and both IO limits at 2. Each row breaks one
    // rule: a maximum may not shrink, and a minimum may not pass its maximum.
    struct Case {
        ThreadLimits limits;
        const char* error;
    } cases[] = {
        {{2, 5, 2, 2}, "Reducing TaskMax from 10 to 5 is not supported."},
        {{11, 10, 2, 2}, "TaskMin 11 is greater than TaskMax 10"},
        {{2, 10, 2, 1}, "Reducing IoMax from 2 to 1 is not supported."},
        {{2, 10, 3, 2}, "IoMin 3 is greater than IoMax 2"},
    };
    for (const Case& c : cases) {
        try {
            pool->SetThreadLimits(c.limits);
            ADD_FAILURE() << c.error;
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // A refused call must change nothing, so the old limits are read back after each row.
        ThreadLimits now;
        pool->GetThreadLimits(now);
        EXPECT_EQ(now.TaskMin, 2);
        EXPECT_EQ(now.TaskMax, 10);
    }
    LogCapture log;
    pool->SetThreadLimits({5, 20, 2, 4});
    // The middle term is the reserve, the task limit divided by ratio + 1: 5 / 10 is 0 here, and
    // 20 / 10 is 2 for the maximum below.
    EXPECT_EQ(Stat(*pool.pool, "MinThreads"), 5 + 0 + 2);
    EXPECT_EQ(Stat(*pool.pool, "MaxThreads"), 20 + 2 + 2);
    EXPECT_TRUE(log.Contains("Thread limits updated - Min workers: 7, Max workers: 24"));
}

TEST(ThreadPoolTest, SingleThreadedStartSpawnsOnTheFirstItem) {
    Settings settings{{"initSingleThreaded", "true"}};
    Pool pool(&settings);
    EXPECT_EQ(Stat(*pool.pool, "IOThreads"), 0);
    EXPECT_EQ(Stat(*pool.pool, "RunningThreads"), 0);
    std::atomic<bool> ran{false};
    // The first item is what brings up the threads, the two IO threads among them.
    pool->Enqueue([&] { ran.store(true); });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    // One worker to start with; the growth rule may add more.
    EXPECT_GE(Stat(*pool.pool, "RunningThreads"), 1);
    EXPECT_TRUE(Eventually([&] { return Stat(*pool.pool, "IOThreads") == 2; }));
}

TEST(ThreadPoolTest, IOCompletionCarriesTheExceptionAndValue) {
    Pool pool;
    std::string message;
    int64_t value = 0;
    std::atomic<bool> ran{false};
    // The exception is handed over as a plain pointer and the test does not delete it. The
    // callback copies the message while it runs instead of keeping the pointer.
    pool->ScheduleIOCompletion(new NotFoundException("gone"), 77, [&](Exception* e, int64_t v) {
        message = e ? e->what() : "";
        value = v;
        ran.store(true);
    });
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_EQ(message, "gone");
    EXPECT_EQ(value, 77);
}

// ---- timers ----

struct TimerFixture : ::testing::Test {
    TimerFixture() {
        WorkQueueSpec spec;
        spec.name = "timers";
        spec.priority = 12;
        pool->CreateSerialQueue(spec, queue);
    }
    Pool pool;
    Ref<WorkQueue> queue;
};

TEST_F(TimerFixture, CancelBeforeExpiryStopsTheFunctionButNotTheItem) {
    std::atomic<bool> called{false};
    Ref<ScheduledItem> item;
    // 3600 * 1000000 is 3.6 billion, more than a 32 bit int can hold, hence the LL. The delay is
    // far beyond the test's length, so expiry cannot get in before Cancel.
    queue->ScheduleTimer([&](ScheduledItem*) { called.store(true); }, 3600LL * 1000000, item);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->Cancel());
    // Only the call that does the cancelling returns true.
    EXPECT_FALSE(item->Cancel());
    // The aborted completion still passes through the queue.
    ASSERT_TRUE(Eventually([&] { return QueueStat(*queue, "TotalExecutionCount") == 1; }));
    EXPECT_FALSE(called.load());
}

TEST_F(TimerFixture, CancelAfterTheItemWasQueuedDoesNotStopIt) {
    Latch latch;
    // Occupies the serial queue, so the fired timer's item has to wait its turn.
    queue->Enqueue([&] { latch.Wait(); });
    std::atomic<ScheduledItem*> calledWith{nullptr};
    Ref<ScheduledItem> item;
    queue->ScheduleTimer([&](ScheduledItem* fired) { calledWith.store(fired); }, 0, item);
    // The serial queue holds the fired timer's item behind the blocked one.
    ASSERT_TRUE(Eventually([&] { return QueueStat(*queue, "QueueSize") == 1; }));
    // Too late: the item is already queued, so Cancel reports false and the function still runs
    // once the latch opens.
    EXPECT_FALSE(item->Cancel());
    latch.Open();
    ASSERT_TRUE(Eventually([&] { return calledWith.load() != nullptr; }));
    // The function receives the same item that ScheduleTimer handed out.
    EXPECT_EQ(calledWith.load(), item.GetPtr());
}

TEST_F(TimerFixture, NegativeDelayIsRefusedAndLogged) {
    LogCapture log;
    Ref<ScheduledItem> item;
    try {
        queue->ScheduleTimer([](ScheduledItem*) {}, -1, item);
        FAIL() << "scheduled";
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid argument");
    }
    EXPECT_FALSE(item);
    EXPECT_TRUE(log.Contains("Received a negative scheduler interval: -1"));
}

TEST_F(TimerFixture, DroppingTheItemDoesNotCancelAndPeriodicWorkReschedulesItself) {
    std::atomic<int> runs{0};
    // Captures itself by reference in order to schedule itself again, so it must outlive the last
    // run. fetch_add returns the old count: the runs see 1, 2 and 3 after adding 1, and the third
    // does not reschedule.
    std::function<void(ScheduledItem*)> again = [&](ScheduledItem*) {
        if (runs.fetch_add(1) + 1 < 3) {
            Ref<ScheduledItem> next;
            queue->ScheduleTimer(again, 1000, next);
        }
    };
    {
        Ref<ScheduledItem> item;
        // The item reference ends with this block while the timer is still pending, and the
        // function must run all the same.
        pool->ScheduleTimer(again, 1000, item);
    }
    EXPECT_TRUE(Eventually([&] { return runs.load() == 3; }));
}

// ---- descriptor polling ----

TEST(ThreadPoolTest, PollableItemFiresOnceAndCancelWinsBeforeReadiness) {
    Pool pool;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> cancelledRuns{0}, firedRuns{0};
    Ref<ScheduledItem> cancelled, fired;
    // Nothing has been written to the pipe yet, so the read end is not ready and Cancel is sure to
    // come first.
    pool->ScheduleReadable([&] { cancelledRuns.fetch_add(1); }, pool->GetIOQueue(), fds[0],
                           cancelled);
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_FALSE(cancelled->Cancel());
    // Watches the same descriptor again, which shows that the cancelled wait does not stand in the
    // way of a new one.
    pool->ScheduleReadable([&] { firedRuns.fetch_add(1); }, pool->GetIOQueue(), fds[0], fired);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_TRUE(Eventually([&] { return firedRuns.load() == 1; }));
    // The item has run, so there is nothing left to cancel.
    EXPECT_FALSE(fired->Cancel());
    EXPECT_EQ(cancelledRuns.load(), 0);
    pool->Shutdown();
    Ref<ScheduledItem> late;
    // The write end of a nearly empty pipe is ready at once. That Cancel still returns true shows
    // that a shut down pool hands out an item but does not run it.
    pool->ScheduleWritable([] {}, pool->GetIOQueue(), fds[1], late);
    EXPECT_TRUE(late->Cancel());
    // The descriptors are closed only after the pool's threads have left, so none can still be
    // watching them.
    EXPECT_TRUE(pool->WaitForThreads(10000000));
    ::close(fds[0]);
    ::close(fds[1]);
    // The byte is never read, so the pipe stayed readable all along; a count of 1 means the item
    // fired only once.
    EXPECT_EQ(firedRuns.load(), 1);
}

}  // namespace

namespace {

// A completion of the socket layer, bound to a queue, runs as a work item of
// that queue (or of its completion queue) with the values it completed with.
TEST(ThreadPoolTest, BoundCompletionsRunOnTheirQueue) {
    Pool pool;
    ThreadPoolFairWorkBinder& binder = *pool.fair->GetWorkBinder();
    // The context belongs to pool threads; asking from the test's own thread throws.
    EXPECT_THROW(binder.GetIOContext(), WrongThreadException);
    // done is set last in each callback, so the plain fields are complete once it reads true.
    struct Seen {
        std::atomic<bool> done{false};
        std::string queue;
        int error = 0;
        size_t bytes = 0;
    } direct, completion;
    auto bound = binder.Bind(
        [&](const boost::system::error_code& error, const size_t& bytes) {
            direct.queue = pool->GetCurrentQueue()->GetName();
            direct.error = error.value();
            direct.bytes = bytes;
            direct.done.store(true);
        },
        *pool->GetLongTaskQueue());
    // The extra argument sends the completion to the completion queue of the given queue: bound to
    // the long task queue, it runs on the IO queue.
    auto toCompletion = binder.Bind(
        [&](const boost::system::error_code& error) {
            completion.queue = pool->GetCurrentQueue()->GetName();
            completion.error = error.value();
            completion.done.store(true);
        },
        *pool->GetLongTaskQueue(), 1);
    // Called from a thread outside the pool, so the queue seen by the callbacks can only come from
    // the binding. The error and byte count must come through unchanged.
    std::thread([&] {
        bound(boost::system::error_code(ECONNRESET, boost::system::system_category()),
              size_t{512});
        toCompletion(boost::system::error_code());
    }).join();
    ASSERT_TRUE(Eventually([&] { return direct.done.load() && completion.done.load(); }));
    EXPECT_EQ(direct.queue, "quilletDefaultLongTaskQueue");
    EXPECT_EQ(direct.error, ECONNRESET);
    EXPECT_EQ(direct.bytes, 512u);
    EXPECT_EQ(completion.queue, "quilletDefaultIOQueue");
    EXPECT_EQ(completion.error, 0);

    std::atomic<bool> sameContext{false};
    // On a worker the same call succeeds and yields the pool's own context. The addresses are
    // compared, so an equal copy would not do.
    pool->Enqueue([&] { sameContext.store(&binder.GetIOContext() == &pool.fair->GetIOContext()); });
    EXPECT_TRUE(Eventually([&] { return sameContext.load(); }));
}

}  // namespace
