/*
 * Exercises the chained hash table through its C-style interface, first single-threaded and then
 * with HASHTABLE_ATOMIC under contention. Keys and data are mostly small integers dressed as
 * pointers, so results compare by value and need no storage. The single-threaded tests fix how
 * keys compare, when data is replaced and freed, and in what order a chain is walked. The threaded
 * ones join their workers before checking the table, so the final checks run undisturbed.
 */
#include "lib/misc/hashTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// These pointers are made from numbers and must not be dereferenced. That suits integer keys,
// where the pointer value is itself the key.
void* V(uintptr_t v) { return reinterpret_cast<void*>(v); }
const void* K(uintptr_t v) { return reinterpret_cast<const void*>(v); }

// Global because the free callback receives the data and no context pointer. Tests that use it
// must clear it first.
std::vector<void*> g_freed;
void RecordFree(void* data) { g_freed.push_back(data); }

TEST(HashTableTest, BucketCountMustBeAPowerOfTwo) {
    EXPECT_DEATH(HashTable_Alloc(100, HASHTABLE_KEY_STRING, nullptr),
                 "HashTable_Alloc only takes powers of 2");
    HashTable* ht = HashTable_Alloc(128, HASHTABLE_KEY_STRING, nullptr);
    // The bucket count is reported as its base-2 logarithm: 128 is 2 to the 7th.
    EXPECT_EQ(7u, HashTable_GetBucketBits(ht));
    HashTable_Free(ht);
}

// Looks up and inserts "LIBDIR" after "Libdir". With case-insensitive keys they are one entry and
// the second insert is refused; otherwise both are stored.
TEST(HashTableTest, KeyTypesDecideWhichKeysAreTheSame) {
    struct Case {
        int flags;
        bool sameKey;
    } cases[] = {
        {HASHTABLE_KEY_STRING, false},
        {HASHTABLE_KEY_ISTRING, true},
        {HASHTABLE_KEY_ISTRING | HASHTABLE_COPY_KEYS | HASHTABLE_ATOMIC, true},
        {HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEYS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        HashTable* ht = HashTable_Alloc(256, c.flags, nullptr);
        std::string key = "Libdir";
        EXPECT_TRUE(HashTable_Insert(ht, key.c_str(), V(1)));
        // A copied key must not alias the caller's buffer.
        if (c.flags & HASHTABLE_COPY_KEYS) key = "xxxxxx";
        void* data = nullptr;
        EXPECT_EQ(c.sameKey, HashTable_Lookup(ht, "LIBDIR", &data));
        EXPECT_TRUE(HashTable_Lookup(ht, "Libdir", &data));
        EXPECT_EQ(V(1), data);
        EXPECT_EQ(!c.sameKey, HashTable_Insert(ht, "LIBDIR", V(2)));
        EXPECT_EQ(c.sameKey ? 1u : 2u, HashTable_GetNumElements(ht));
        HashTable_Free(ht);
    }
}

// Insert reports whether it added the key, while LookupOrInsert returns the data the table ends up
// with: 1 for the present key 42, and the offered 4 for the new key 43.
TEST(HashTableTest, PresentKeyKeepsItsData) {
    HashTable* ht = HashTable_Alloc(512, HASHTABLE_KEY_INT, nullptr);
    EXPECT_TRUE(HashTable_Insert(ht, K(42), V(1)));
    EXPECT_FALSE(HashTable_Insert(ht, K(42), V(2)));
    EXPECT_EQ(V(1), HashTable_LookupOrInsert(ht, K(42), V(3)));
    EXPECT_EQ(V(4), HashTable_LookupOrInsert(ht, K(43), V(4)));
    void* data;
    ASSERT_TRUE(HashTable_Lookup(ht, K(42), &data));
    EXPECT_EQ(V(1), data);
    // A null data pointer turns the lookup into a plain presence check.
    EXPECT_FALSE(HashTable_Lookup(ht, K(44), nullptr));
    HashTable_Free(ht);
}

TEST(HashTableTest, ReplaceIfEqualFreesOnlyTheReplacedData) {
    // The int{} gives both list elements the same type, which the deduced initializer list
    // requires.
    for (int flags : {int{HASHTABLE_KEY_INT}, HASHTABLE_KEY_INT | HASHTABLE_ATOMIC}) {
        g_freed.clear();
        HashTable* ht = HashTable_Alloc(128, flags, RecordFree);
        HashTable_Insert(ht, K(7), V(100));
        // The first call names the wrong old data and the second an absent key. Neither may change
        // the table or free anything, not even the rejected new data.
        EXPECT_FALSE(HashTable_ReplaceIfEqual(ht, K(7), V(999), V(200)));
        EXPECT_FALSE(HashTable_ReplaceIfEqual(ht, K(8), V(100), V(200)));
        EXPECT_TRUE(g_freed.empty());
        EXPECT_TRUE(HashTable_ReplaceIfEqual(ht, K(7), V(100), V(200)));
        EXPECT_EQ(std::vector<void*>{V(100)}, g_freed);
        void* data;
        HashTable_Lookup(ht, K(7), &data);
        EXPECT_EQ(V(200), data);
        // Clearing passes the remaining data, 200, to the callback; 100 went at the replacement
        // and must not be freed twice.
        HashTable_Clear(ht);
        EXPECT_EQ((std::vector<void*>{V(100), V(200)}), g_freed);
        EXPECT_EQ(0u, HashTable_GetNumElements(ht));
        EXPECT_FALSE(HashTable_Lookup(ht, K(7), nullptr));
        HashTable_Free(ht);
    }
}

// ForEach callback: zero continues and any other value ends the walk. Data 99 triggers the stop.
int Collect(const void* key, void* data, void* clientData) {
    auto* seen = static_cast<std::vector<std::string>*>(clientData);
    seen->push_back(static_cast<const char*>(key));
    return reinterpret_cast<uintptr_t>(data) == 99 ? 5 : 0;
}

TEST(HashTableTest, ForEachWalksNewestFirstAndStopsOnNonZero) {
    // One bucket: every entry is in the same chain, so the order is the
    // insertion order reversed.
    HashTable* ht = HashTable_Alloc(1, HASHTABLE_KEY_STRING, nullptr);
    HashTable_Insert(ht, "a", V(1));
    HashTable_Insert(ht, "b", V(99));
    HashTable_Insert(ht, "c", V(3));
    std::vector<std::string> seen;
    // The callback's 5 is handed back as the result. The entry that caused the stop has been
    // visited, and "a" behind it has not.
    EXPECT_EQ(5, HashTable_ForEach(ht, Collect, &seen));
    EXPECT_EQ((std::vector<std::string>{"c", "b"}), seen);
    HashTable_Free(ht);
}

// All threads offer different data for key 5. Each must get back the one value that was stored,
// and just the thread that stored it sees its own.
TEST(HashTableTest, ConcurrentInsertsOfOneKeyHaveOneWinner) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        HashTable* ht = HashTable_Alloc(128, HASHTABLE_KEY_INT | HASHTABLE_ATOMIC, nullptr);
        std::atomic<int> winners{0};
        // Sized up front so that each thread writes its own element without a lock; the joins make
        // those writes visible to the checks.
        std::vector<void*> seen(kThreads);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Holds the threads until all are created, which makes their inserts more likely
                // to collide.
                while (!go.load()) {
                }
                void* mine = V(1000 + t);
                seen[t] = HashTable_LookupOrInsert(ht, K(5), mine);
                if (seen[t] == mine) winners++;
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(1, winners.load());
        for (void* s : seen) EXPECT_EQ(seen[0], s);
        EXPECT_EQ(1u, HashTable_GetNumElements(ht));
        HashTable_Free(ht);
    }
}

TEST(HashTableTest, ConcurrentInsertsOfDistinctKeysAllLand) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    HashTable* ht = HashTable_Alloc(2048, HASHTABLE_KEY_INT | HASHTABLE_ATOMIC, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([ht, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each thread its own range: thread 0 has keys 1 to 2000 and thread 7 has
                // 14001 to 16000. The + 1 keeps the null pointer out of the keys.
                uintptr_t k = static_cast<uintptr_t>(t * kPerThread + i + 1);
                HashTable_Insert(ht, K(k), V(k));
            }
        });
    }
    for (auto& th : threads) th.join();
    // 16000 keys in 2048 buckets average nearly eight to a chain, so threads often add to the same
    // chain and a lost link would show in the count or the lookups.
    EXPECT_EQ(static_cast<uint32_t>(kThreads * kPerThread), HashTable_GetNumElements(ht));
    for (uintptr_t k = 1; k <= kThreads * kPerThread; ++k) {
        void* data = nullptr;
        ASSERT_TRUE(HashTable_Lookup(ht, K(k), &data)) << k;
        ASSERT_EQ(V(k), data);
    }
    HashTable_Free(ht);
}

// Threads race to fill an empty slot, and every caller must receive the table that ended up there,
// whether or not it came first.
TEST(HashTableTest, AllocOnceGivesEveryThreadTheSameTable) {
    std::atomic<HashTable*> slot{nullptr};
    std::vector<HashTable*> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            got[t] = HashTable_AllocOnce(&slot, 128, HASHTABLE_KEY_INT | HASHTABLE_ATOMIC, nullptr);
        });
    }
    for (auto& th : threads) th.join();
    for (HashTable* h : got) EXPECT_EQ(slot.load(), h);
    // One free is enough, since all the returned pointers are this same table.
    HashTable_Free(slot.load());
}

}  // namespace
