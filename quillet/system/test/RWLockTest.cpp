/*
 * Checks the shared and exclusive locks that the system factory hands out by number, from the
 * class it picks to the behaviour under contention. Make fetches a fresh lock for each test or
 * round, and two parameterised fixtures run the same bodies over several kinds: one for locks that
 * can answer whether they are held shared, one for behaviour common to kinds 0 to 3. Blocking is
 * shown through atomic flags: StaysFalse watches a flag for a while, and joining a thread proves
 * that it got in. A lock that wrongly keeps a thread out therefore shows as a hanging test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <typeinfo>
#include <vector>

#include "quillet/system/CoreRWLock.h"
#include "quillet/system/RWLock.h"
#include "quillet/system/SystemFactory.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

Ref<RWLockableObject> Make(int32_t kind) {
    Ref<RWLockableObject> lock;
    GetSystemFactory()->CreateRWLock(kind, lock);
    return lock;
}

// Gives a thread that should stay blocked time to show that it does not.
bool StaysFalse(const std::atomic<bool>& flag) {
    // Twenty polls 2 ms apart watch the flag for at least 40 ms. A flag that rises ends the wait
    // early with false; true means only that nothing happened in that time.
    for (int i = 0; i < 20; ++i) {
        if (flag.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !flag.load();
}

void WaitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

TEST(RWLockKindTest, FactoryChoosesTheLockByKind) {
    // The type is held by reference because std::type_info cannot be copied. Kinds 1 and 3 share
    // one class, and 4 and -1 show that numbers outside 0 to 3 get the plain fair lock.
    struct Case {
        int32_t kind;
        const std::type_info& type;
    } cases[] = {
        {0, typeid(UnfairRWLock)},     {1, typeid(FairCountedRWLock)},
        {3, typeid(FairCountedRWLock)}, {2, typeid(FairPlainRWLock)},
        {4, typeid(FairPlainRWLock)},   {-1, typeid(FairPlainRWLock)},
    };
    for (const Case& c : cases) {
        Ref<RWLockableObject> lock = Make(c.kind);
        // Dereferencing gives the dynamic class of the object; typeid of the pointer itself would
        // name the static type for each kind.
        EXPECT_EQ(typeid(*lock.GetPtr()), c.type) << "kind " << c.kind;
    }
}

// The kinds with per-thread counts.
class CountedRWLockTest : public testing::TestWithParam<int32_t> {};

TEST_P(CountedRWLockTest, SharedHoldsNestAndOnlyTheLastUnlockReleases) {
    Ref<RWLockableObject> lock = Make(GetParam());
    EXPECT_TRUE(lock->IsUnlocked());
    lock->LockShared();
    lock->LockShared();
    lock->LockShared();
    EXPECT_TRUE(lock->IsLockedShared());
    // Three holds less two unlocks leave one, so the lock must still count as shared and keep the
    // writer below out.
    lock->Unlock();
    lock->Unlock();
    EXPECT_TRUE(lock->IsLockedShared());

    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        lock->LockExclusive();
        writerIn = true;
        lock->Unlock();
    });
    EXPECT_TRUE(StaysFalse(writerIn));
    lock->Unlock();
    writer.join();
    EXPECT_TRUE(writerIn);
    EXPECT_TRUE(lock->IsUnlocked());
}

TEST_P(CountedRWLockTest, UnlockWithoutSharedHoldReleasesTheExclusiveHold) {
    Ref<RWLockableObject> lock = Make(GetParam());
    lock->LockExclusive();
    EXPECT_TRUE(lock->IsLockedExclusive());
    EXPECT_FALSE(lock->IsLockedShared());
    lock->Unlock();
    EXPECT_TRUE(lock->IsUnlocked());
    // Another thread tries the lock because the join returns only if the exclusive hold is really
    // gone.
    std::thread([&] {
        lock->LockShared();
        lock->Unlock();
    }).join();
}

// With nested shared holds an upgrade cannot be told apart from the remaining
// shares later, so it is refused and the lock stays sound.
TEST_P(CountedRWLockTest, UpgradeWithNestedSharedHoldsIsRefused) {
    Ref<RWLockableObject> lock = Make(GetParam());
    lock->LockShared();
    lock->LockShared();
    EXPECT_FALSE(lock->TryUpgrade());
    EXPECT_TRUE(lock->IsLockedShared());
    EXPECT_FALSE(lock->IsLockedExclusive());
    lock->Unlock();
    lock->Unlock();
    EXPECT_TRUE(lock->IsUnlocked());

    // With a single share the upgrade goes through. The share turns into the exclusive hold, so
    // one Unlock frees the lock.
    lock->LockShared();
    ASSERT_TRUE(lock->TryUpgrade());
    EXPECT_TRUE(lock->IsLockedExclusive());
    EXPECT_FALSE(lock->IsLockedShared());
    lock->Unlock();
    EXPECT_TRUE(lock->IsUnlocked());
    // An upgrade that left its old share counted would block LockExclusive here.
    std::thread([&] {
        lock->LockExclusive();
        lock->Unlock();
        lock->LockShared();
        lock->Unlock();
    }).join();
}

TEST_P(CountedRWLockTest, DowngradeKeepsOneSharedHold) {
    Ref<RWLockableObject> lock = Make(GetParam());
    lock->LockExclusive();
    lock->Downgrade();
    EXPECT_TRUE(lock->IsLockedShared());
    EXPECT_FALSE(lock->IsLockedExclusive());
    // Other readers get in; a writer waits for the downgraded hold.
    std::thread([&] {
        lock->LockShared();
        lock->Unlock();
    }).join();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        lock->LockExclusive();
        writerIn = true;
        lock->Unlock();
    });
    EXPECT_TRUE(StaysFalse(writerIn));
    lock->Unlock();
    writer.join();
    EXPECT_TRUE(lock->IsUnlocked());
}

TEST_P(CountedRWLockTest, ManyLocksHeldSharedOnOneThread) {
    std::vector<Ref<RWLockableObject>> locks;
    for (int i = 0; i < 25; ++i) locks.push_back(Make(GetParam()));
    for (auto& lock : locks) lock->LockShared();
    for (auto& lock : locks) EXPECT_TRUE(lock->IsLockedShared());
    // Released out of order: entries in the middle of the table go first.
    for (size_t i = 0; i < locks.size(); i += 2) locks[i]->Unlock();
    for (size_t i = 0; i < locks.size(); ++i) EXPECT_EQ(locks[i]->IsLockedShared(), i % 2 == 1);
    for (size_t i = 1; i < locks.size(); i += 2) locks[i]->Unlock();
    for (auto& lock : locks) EXPECT_TRUE(lock->IsUnlocked());
}

// Kind 2 is left out: these tests call IsLockedShared and IsUnlocked, which end the process on the
// plain fair lock.
INSTANTIATE_TEST_SUITE_P(Kinds, CountedRWLockTest, testing::Values(0, 1, 3));

// Tests of this fixture may ask IsLockedExclusive but not the other two state queries, as kind 2
// is among the parameters.
class AnyRWLockTest : public testing::TestWithParam<int32_t> {};

// Two shared holders upgrade at once: one wins once the other gives its share
// up; the other is refused at once and keeps its hold.
TEST_P(AnyRWLockTest, OneWinnerOfConcurrentUpgrades) {
    for (int round = 0; round < 50; ++round) {
        Ref<RWLockableObject> lock = Make(GetParam());
        std::atomic<int> holding{0};
        std::atomic<int> winners{0};
        std::atomic<int> losers{0};
        auto body = [&] {
            lock->LockShared();
            // Both threads must hold a share before either tries to upgrade. Without this meeting
            // point one could upgrade and unlock before the other started, and both would win.
            holding.fetch_add(1);
            while (holding.load() < 2) std::this_thread::yield();
            if (lock->TryUpgrade()) {
                winners.fetch_add(1);
                EXPECT_TRUE(lock->IsLockedExclusive());
            } else {
                losers.fetch_add(1);
            }
            // One Unlock fits both outcomes: the loser's gives up the share that the winner is
            // waiting for inside TryUpgrade, the winner's releases the exclusive hold.
            lock->Unlock();
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
        ASSERT_EQ(winners.load(), 1);
        ASSERT_EQ(losers.load(), 1);
        // This would hang if either thread had left a hold behind.
        lock->LockExclusive();
        lock->Unlock();
    }
}

// While a writer waits, a new reader on another thread queues behind it in
// the fair kinds and goes first in the unfair one.
TEST_P(AnyRWLockTest, WriterPreferenceByKind) {
    bool fair = GetParam() != 0;
    Ref<RWLockableObject> lock = Make(GetParam());
    lock->LockShared();
    std::atomic<int> order{0};
    std::atomic<int> writerTurn{0}, readerTurn{0};
    std::atomic<bool> writerStarted{false}, readerIn{false};
    std::thread writer([&] {
        writerStarted = true;
        lock->LockExclusive();
        // The counter is raised while the lock is held, so the numbers follow the order in which
        // the threads were let in.
        writerTurn = ++order;
        lock->Unlock();
    });
    WaitFor(writerStarted);
    // writerStarted is set before LockExclusive is called, so it does not show that the writer is
    // queued yet; the pause gives it time to get there before the reader comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::thread reader([&] {
        lock->LockShared();
        readerIn = true;
        readerTurn = ++order;
        lock->Unlock();
    });
    if (fair) {
        EXPECT_TRUE(StaysFalse(readerIn));
    } else {
        // The main thread still holds its share, which keeps the writer waiting, so this join
        // returns only when the reader is let in past the writer.
        reader.join();
    }
    lock->Unlock();
    writer.join();
    if (fair) reader.join();
    if (fair) {
        EXPECT_LT(writerTurn.load(), readerTurn.load());
    } else {
        EXPECT_LT(readerTurn.load(), writerTurn.load());
    }
}

// Readers, writers, upgraders and downgraders at once; the guarded pair never
// shows a torn update.
TEST_P(AnyRWLockTest, StressKeepsReadersAndWritersApart) {
    Ref<RWLockableObject> lock = Make(GetParam());
    // The pair is not atomic: the lock alone protects it, and the two values differ only between
    // the two increments of a writer.
    long a = 0, b = 0;
    std::atomic<long> upgrades{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Each thread makes 3000 rounds, 750 for each of the four cases, and the offset t
                // shifts the starting case so that different operations meet.
                switch ((t + i) % 4) {
                    case 0: {
                        ReadLocker guard(*lock);
                        EXPECT_EQ(a, b);
                        break;
                    }
                    case 1: {
                        WriteLocker guard(*lock);
                        ++a;
                        ++b;
                        break;
                    }
                    case 2:
                        lock->LockShared();
                        // A refused upgrade is not retried; releasing the share lets the rival
                        // upgrader go on. The number of successes varies from run to run and has
                        // to be counted.
                        if (lock->TryUpgrade()) {
                            ++a;
                            ++b;
                            upgrades.fetch_add(1);
                        }
                        lock->Unlock();
                        break;
                    default:
                        lock->LockExclusive();
                        ++a;
                        ++b;
                        lock->Downgrade();
                        EXPECT_EQ(a, b);
                        lock->Unlock();
                        break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(a, b);
    // Case 1 and the default case each run 750 times in 6 threads, so 4500 times each. That makes
    // 9000 certain increments, which is 6 * 3000 / 2, and the successful upgrades come on top.
    EXPECT_EQ(a, 6 * 3000 / 2 + upgrades.load());
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnyRWLockTest, testing::Values(0, 1, 2, 3));

TEST(RWLockableObjectImplTest, OwnsAFairCountedLock) {
    class Guarded : public RWLockableObjectImpl {};
    Ref<Guarded> object(new Guarded());
    {
        ReadLocker outer(*object);
        // The second guard nests a share on the same thread. Both must be gone at the end of the
        // block, or the write guard below would block for ever.
        ReadLocker inner(*object);
        EXPECT_TRUE(object->IsLockedShared());
    }
    {
        WriteLocker guard(*object);
        EXPECT_TRUE(object->IsLockedExclusive());
    }
    EXPECT_TRUE(object->IsUnlocked());
}

TEST(RWLockDeathTest, PlainFairLockCannotAnswerPerThreadQueries) {
    Ref<RWLockableObject> lock = Make(2);
    // The query runs in a child process, so the abort leaves the parent's lock usable for the
    // second one.
    EXPECT_EXIT(lock->IsLockedShared(), testing::KilledBySignal(SIGABRT),
                "NOT_IMPLEMENTED .*quillet/system/CoreRWLock:383");
    EXPECT_EXIT(lock->IsUnlocked(), testing::KilledBySignal(SIGABRT),
                "NOT_IMPLEMENTED .*quillet/system/CoreRWLock:404");
}

}  // namespace
