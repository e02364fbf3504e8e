/*
 * Runs the same lock scenarios on both kinds through a table of function pointers, then tests what
 * lies outside the table: serial numbers, racing singleton creation and the panic on destroying a
 * held lock. Locks travel as void pointers, so a handle may go back only to the functions of the
 * row that made it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/user/UserLock.h"

namespace {

// Both kinds behave alike; the table runs every case on each.
struct Kind {
    // Becomes the suffix of the generated test names, so it must be unique and made of letters,
    // digits or underscores.
    const char* label;
    void* (*create)(const char* name, uint32_t rank);
    void (*destroy)(void* lock);
    void (*acquire)(void* lock);
    void (*release)(void* lock);
    int (*count)(void* lock);
    bool (*holding)(void* lock);
    const char* (*name)(void* lock);
    uint32_t (*signature)(void* lock);
    uint32_t kind;
    const char* unnamedPattern;
};

// Nothing checks the cast at run time; a pointer from the other kind would be accepted silently.
template <class L>
L* As(void* p) {
    return static_cast<L*>(p);
}

// The lambdas capture nothing, which lets them convert to plain function pointers. Their order
// must follow the fields of Kind.
const Kind kKinds[] = {
    {"exclusive",
     [](const char* n, uint32_t r) -> void* { return MXUser_CreateExclLock(n, r); },
     [](void* l) { MXUser_DestroyExclLock(As<MXUserExclLock>(l)); },
     [](void* l) { MXUser_AcquireExclLock(As<MXUserExclLock>(l)); },
     [](void* l) { MXUser_ReleaseExclLock(As<MXUserExclLock>(l)); },
     [](void* l) { return MXUser_GetLockCount(As<MXUserExclLock>(l)); },
     [](void* l) { return MXUser_IsCurThreadHoldingExclLock(As<MXUserExclLock>(l)); },
     [](void* l) { return MXUser_GetName(As<MXUserExclLock>(l)); },
     [](void* l) { return MXUser_GetSignature(As<MXUserExclLock>(l)); }, MXUSER_TYPE_EXCL,
     "^X-[0-9A-F]+$"},
    {"recursive",
     [](const char* n, uint32_t r) -> void* { return MXUser_CreateRecLock(n, r); },
     [](void* l) { MXUser_DestroyRecLock(As<MXUserRecLock>(l)); },
     [](void* l) { MXUser_AcquireRecLock(As<MXUserRecLock>(l)); },
     [](void* l) { MXUser_ReleaseRecLock(As<MXUserRecLock>(l)); },
     [](void* l) { return MXUser_GetLockCount(As<MXUserRecLock>(l)); },
     [](void* l) { return MXUser_IsCurThreadHoldingRecLock(As<MXUserRecLock>(l)); },
     [](void* l) { return MXUser_GetName(As<MXUserRecLock>(l)); },
     [](void* l) { return MXUser_GetSignature(As<MXUserRecLock>(l)); }, MXUSER_TYPE_REC,
     "^R-[0-9A-F]+$"},
};

class UserLockTest : public testing::TestWithParam<Kind> {};

TEST_P(UserLockTest, NestsForItsHolderAndFreesOnLastRelease) {
    const Kind& k = GetParam();
    void* lock = k.create("nestLock", 0xF0000001);
    k.acquire(lock);
    k.acquire(lock);
    EXPECT_EQ(k.count(lock), 2);
    k.release(lock);
    // One of the two acquires is still outstanding here, so the count is 1 and the lock remains
    // held.
    EXPECT_TRUE(k.holding(lock));
    // Another thread cannot hold it yet.
    bool otherHolds = true;
    // The holding test compares with the calling thread, so it needs a thread of its own. The flag
    // starts as true so that only a real answer can pass, and the join makes reading it afterwards
    // free of a race.
    std::thread([&] { otherHolds = k.holding(lock); }).join();
    EXPECT_FALSE(otherHolds);
    k.release(lock);
    EXPECT_EQ(k.count(lock), 0);
    EXPECT_FALSE(k.holding(lock));
    k.destroy(lock);
}

// Threads adding to a plain counter under the lock lose no update.
TEST_P(UserLockTest, ExcludesOtherThreads) {
    const Kind& k = GetParam();
    void* lock = k.create("counterLock", 0);
    // Deliberately a plain long: only the lock keeps the increments apart. Four threads adding
    // 20000 each must give 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                k.acquire(lock);
                // The second acquire takes the count through 1, 2, 1, 0 on each pass, so nesting
                // is exercised under contention too.
                k.acquire(lock);
                ++counter;
                k.release(lock);
                k.release(lock);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    k.destroy(lock);
}

TEST_P(UserLockTest, NamesSignaturesAndUnnamedLocks) {
    const Kind& k = GetParam();
    void* named = k.create("someLock", 0xFF000000);
    void* unnamed = k.create(nullptr, 0);
    EXPECT_STREQ(k.name(named), "someLock");
    // regex_match must cover the whole string, so the prefix has to be followed by uppercase hex
    // digits alone, without 0x.
    EXPECT_TRUE(std::regex_match(std::string(k.name(unnamed)), std::regex(k.unnamedPattern)))
        << k.name(unnamed);
    EXPECT_EQ(k.signature(named) >> 28, k.kind);
    // One process-wide seed in the low 28 bits.
    EXPECT_EQ(k.signature(named) & 0x0FFFFFFF, k.signature(unnamed) & 0x0FFFFFFF);
    EXPECT_NE(k.signature(named) & 0x0FFFFFFF, 0u);
    k.destroy(named);
    k.destroy(unnamed);
    // Destroying null must be a harmless no-op for both kinds.
    k.destroy(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UserLockTest, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(UserLockSerialTest, SerialNumbersAreUniqueAndRising) {
    MXUserExclLock* a = MXUser_CreateExclLock("a", 0);
    MXUserExclLock* b = MXUser_CreateExclLock("b", 0);
    // Compares order only, not a difference of 1, since locks made by other tests draw on the same
    // counter.
    EXPECT_GT(MXUser_GetSerialNumber(b), MXUser_GetSerialNumber(a));
    EXPECT_EQ(MXUser_GetRank(a), 0u);
    MXUser_DestroyExclLock(a);
    MXUser_DestroyExclLock(b);
}

TEST(UserLockSingletonTest, RacingCreatorsShareOneLock) {
    for (int round = 0; round < 20; ++round) {
        // A fresh empty slot for each round makes each one a new race.
        MXUserRecLock* slot = nullptr;
        std::atomic<int> ready{0};
        // Sized up front, so each thread writes its own element without moving the others.
        std::vector<MXUserRecLock*> got(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Holds the threads until all eight have started, so that their creation calls
                // overlap.
                while (ready.load() < 8) {
                }
                got[t] = MXUser_CreateSingletonRecLock(&slot, "singletonLock", 0xF0007100);
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_NE(slot, nullptr);
        for (MXUserRecLock* lock : got) EXPECT_EQ(lock, slot);
        EXPECT_STREQ(MXUser_GetName(slot), "singletonLock");
        // One destroy is enough, because losing creators have already destroyed their own locks.
        MXUser_DestroyRecLock(slot);
    }
}

// Each statement runs in a child process that must die from SIGABRT after printing the given text
// to stderr.
TEST(UserLockDeathTest, DestroyingAHeldLockStops) {
    EXPECT_EXIT(
        {
            MXUserExclLock* lock = MXUser_CreateExclLock("heldLock", 0);
            MXUser_AcquireExclLock(lock);
            MXUser_DestroyExclLock(lock);
        },
        testing::KilledBySignal(SIGABRT),
        "MXUser_DestroyExclLock: Destroy of an acquired exclusive lock");
    // The expected text carries the routine string that MXUser_DestroyRecLock passes on, which is
    // not that function's own name; the two strings have to change together.
    EXPECT_EXIT(
        {
            MXUserRecLock* lock = MXUser_CreateRecLock("heldLock", 0);
            MXUser_AcquireRecLock(lock);
            MXUser_DestroyRecLock(lock);
        },
        testing::KilledBySignal(SIGABRT),
        "MXUserCondDestroyRecLock: Destroy of an acquired recursive lock");
}

}  // namespace
