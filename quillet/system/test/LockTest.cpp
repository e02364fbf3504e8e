#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quillet/system/Clock.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/WeakLink.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

// A global record is usable before any constructor runs.
constinit Mutex g_early;

// Counts what a condition does to the caller's lock.
class SpyLock : public Lockable {
public:
    void Lock() override {
        _mutex.Lock();
        ++locks;
    }
    void Unlock() override {
        ++unlocks;
        _mutex.Unlock();
    }
    bool IsLockedByCurrentThread() const override { return _mutex.IsLockedByCurrentThread(); }

    int locks = 0;
    int unlocks = 0;

private:
    Mutex _mutex;
};

// Waits until `count` threads have announced under lock that they are about
// to wait. A thread inside Wait has registered as a waiter before it released
// the lock, so once the caller holds the lock here, every one of them can be
// granted a wakeup.
void AwaitWaiters(Lockable& lock, const int& entered, int count) {
    for (;;) {
        lock.Lock();
        if (entered == count) return;  // returns holding the lock
        lock.Unlock();
        std::this_thread::yield();
    }
}

}  // namespace

TEST(MonotonicDeadlineTest, Arithmetic) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t start, duration;
        time_t sec;
        long nsec;
    } cases[] = {
        {0, 0, 0, 0},
        {5000000, 2500000, 7, 500000000},
        {1999999, 1, 2, 0},  // microseconds carry into seconds
        {3000000, 999999, 3, 999999000},
        {kMax - 5, 10, kMax / 1000000, (kMax % 1000000) * 1000},  // saturates
        {100, kMax, kMax / 1000000, (kMax % 1000000) * 1000},
    };
    for (const Case& c : cases) {
        timespec ts = MonotonicDeadline(c.start, c.duration);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.start << " + " << c.duration;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.start << " + " << c.duration;
    }
}

TEST(ConditionTest, ZeroAndNegativeTimeOuts) {
    ConditionPosix cond;
    SpyLock lock;
    lock.Lock();
    cond.Signal();  // nobody waits: no wakeup is kept for later
    cond.Broadcast();
    EXPECT_FALSE(cond.TimedWait(lock, 0));
    EXPECT_EQ(lock.unlocks, 1);
    EXPECT_EQ(lock.locks, 2);
    EXPECT_FALSE(cond.TimedWait(lock, -1));  // does not touch the lock
    EXPECT_EQ(lock.unlocks, 1);
    EXPECT_EQ(lock.locks, 2);
    EXPECT_TRUE(lock.IsLockedByCurrentThread());
    lock.Unlock();
}

TEST(ConditionTest, BroadcastReleasesEveryWaiter) {
    ConditionPosix cond;
    MutexImpl lock;
    int entered = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            Locker hold(lock);
            ++entered;
            if (cond.Wait(lock) && lock.IsLockedByCurrentThread()) ++woken;
        });
    }
    AwaitWaiters(lock, entered, 3);
    cond.Broadcast();
    lock.Unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), 3);
}

// One Signal releases exactly one of two waiters; the other runs into its
// time-out. This is the one real wait of the suite. The deadline is taken from
// the clock the condition waits on: were they different clocks, the wait
// would end at once or practically never.
TEST(ConditionTest, SignalReleasesExactlyOneWaiter) {
    ConditionPosix cond;
    MutexImpl lock;
    int entered = 0;
    std::atomic<int> granted{0}, timedOut{0};
    std::atomic<int64_t> timedOutAfter{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            Locker hold(lock);
            ++entered;
            int64_t start = GetMonotonicTimeUs();
            if (cond.TimedWait(lock, 300000)) {
                ++granted;
            } else if (lock.IsLockedByCurrentThread()) {
                timedOutAfter = GetMonotonicTimeUs() - start;
                ++timedOut;
            }
        });
    }
    AwaitWaiters(lock, entered, 2);
    cond.Signal();
    lock.Unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_GE(timedOutAfter.load(), 300000);
}

TEST(WaitableObjectTest, NotifyHandsOverUnderTheObjectsOwnLock) {
    Ref<WaitableObjectImpl> box = new WaitableObjectImpl();
    int value = 0;
    std::thread consumer([&] {
        Locker hold(*box);
        while (value == 0) box->Wait();
        value *= 2;
    });
    {
        Locker hold(*box);
        value = 21;
        box->NotifyAll();
    }
    consumer.join();
    EXPECT_EQ(value, 42);
    Locker hold(*box);
    EXPECT_FALSE(box->TimedWait(0));
}

TEST(LockTest, OnlyTheHolderSeesItselfAsHolder) {
    Ref<LockableObjectImpl> object = new LockableObjectImpl();
    MutexImpl impl;
    Lockable* locks[] = {object.GetPtr(), &impl};
    for (Lockable* lock : locks) {
        EXPECT_FALSE(lock->IsLockedByCurrentThread());
        Locker hold(*lock);
        EXPECT_TRUE(lock->IsLockedByCurrentThread());
        bool other = true;
        std::thread([&] { other = lock->IsLockedByCurrentThread(); }).join();
        EXPECT_FALSE(other);
    }
    EXPECT_FALSE(object->IsLockedByCurrentThread());
    EXPECT_FALSE(impl.IsLockedByCurrentThread());
}

TEST(LockTest, GuardsOverRecordsAndLockables) {
    {
        Locker hold(g_early);
        EXPECT_TRUE(g_early.IsLockedByCurrentThread());
        {
            Unlocker release(g_early);
            EXPECT_FALSE(g_early.IsLockedByCurrentThread());
        }
        EXPECT_TRUE(g_early.IsLockedByCurrentThread());
    }
    EXPECT_FALSE(g_early.IsLockedByCurrentThread());

    // An Unlocker around a call that throws still takes the lock back.
    MutexImpl lock;
    Locker hold(lock);
    bool heldDuringCall = true;
    try {
        Unlocker release(lock);
        heldDuringCall = lock.IsLockedByCurrentThread();
        throw std::runtime_error("call failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(heldDuringCall);
    EXPECT_TRUE(lock.IsLockedByCurrentThread());
}

TEST(LockTest, CopiesHaveLocksOfTheirOwn) {
    LockableObjectImpl original;
    Locker hold(original);
    LockableObjectImpl copy(original);
    EXPECT_FALSE(copy.IsLockedByCurrentThread());

    WaitableObjectImpl waitable;
    Locker holdWaitable(waitable);
    WaitableObjectImpl waitableCopy(waitable);
    EXPECT_FALSE(waitableCopy.IsLockedByCurrentThread());
    Locker holdCopy(waitableCopy);
    EXPECT_FALSE(waitableCopy.TimedWait(0));
    EXPECT_TRUE(waitable.IsLockedByCurrentThread());
}

namespace {
class Guarded : public WeakLinkableImpl<LockableObjectImpl> {};
}  // namespace

TEST(LockTest, LockableObjectsCanBeWeaklyLinked) {
    Ref<WeakLink> link;
    {
        Ref<Guarded> object = new Guarded();
        object->GetWeakLink(link);
        Ref<Guarded> found;
        ASSERT_TRUE(link->ResolveAs(found));
        Locker hold(*found);
        EXPECT_TRUE(object->IsLockedByCurrentThread());
    }
    EXPECT_TRUE(link->IsExpired());
    Ref<Object> gone;
    EXPECT_FALSE(link->Resolve(gone));
}

// A record made to spin before it sleeps still excludes, and still serves a
// condition's wait, under contention from several threads.
TEST(LockTest, ASpinningRecordExcludesAndServesWaits) {
    Mutex mutex;
    mutex.InitSpinning();
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;  // not atomic: only the lock keeps the increments whole
    int arrived = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Locker hold(mutex);
                ++counter;
            }
            Locker hold(mutex);
            // The last one releases the others, each woken with the record held.
            if (++arrived == kThreads) pthread_cond_broadcast(&cond);
            while (arrived < kThreads) ASSERT_EQ(mutex.WaitOn(&cond, nullptr), 0);
            EXPECT_TRUE(mutex.IsLockedByCurrentThread());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_FALSE(mutex.IsLockedByCurrentThread());
    pthread_cond_destroy(&cond);
    mutex.Destroy();
}
