/*
 * Checks a pool of lock records in which an address alone selects the record. The first test pins
 * the pool's alignment and the address-to-index mapping; the second takes a lock through
 * LockByAddress, which returns the mutex already held, so the caller owes one Unlock.
 */
#include "quillet/http/AddressLockPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace Quillet::System {
namespace {

TEST(AddressLockPoolTest, RecordsAreCacheLinesAndIndexesAreStable) {
    AddressLockRecord* pool = GetAddressLockPool();
    EXPECT_EQ(pool, GetAddressLockPool());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 64, 0u);
    // Fixed addresses pin the mapping itself: neighbours 8 bytes apart, 0x1000 and 0x1008, land on
    // 21 and 17, and a null address is valid and gives 0.
    const struct {
        uintptr_t address;
        size_t index;
    } cases[] = {{0x1000, 21}, {0x1008, 17}, {0x0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetAddressLockIndex(reinterpret_cast<void*>(c.address)), c.index)
            << c.address;
    }
    // Every record is reachable and the index never leaves the pool.
    std::set<size_t> seen;
    for (uintptr_t a = 0; a < 0x10000; a += 8) {
        size_t index = GetAddressLockIndex(reinterpret_cast<void*>(a));
        ASSERT_LT(index, AddressLockPoolSize);
        seen.insert(index);
    }
    EXPECT_EQ(seen.size(), AddressLockPoolSize);
}

TEST(AddressLockPoolTest, LockByAddressExcludesAndRecordsTheHolder) {
    int64_t field = 0;
    Mutex* mutex = LockByAddress(&field);
    EXPECT_EQ(mutex, &GetAddressLockPool()[GetAddressLockIndex(&field)].mutex);
    EXPECT_TRUE(mutex->IsLockedByCurrentThread());
    mutex->Unlock();
    EXPECT_FALSE(mutex->IsLockedByCurrentThread());

    // Unsynchronised increments of one field stay exact under its record.
    std::vector<std::thread> threads;
    // Four threads adding 20000 each must reach 80000; a lost update would leave less.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&field] {
            for (int i = 0; i < 20000; ++i) {
                Mutex* m = LockByAddress(&field);
                field = field + 1;
                m->Unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(field, 80000);
}

}  // namespace
}  // namespace Quillet::System
