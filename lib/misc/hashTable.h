#pragma once
// The support library's hash table: a fixed number of buckets chosen at
// creation, chained entries, string or integer keys. Atomic tables take
// concurrent lookups, inserts and data replacements without a lock; entries
// are never removed from a shared table (only Clear and Free remove them).
// Other tables need the caller's lock.

#include <atomic>
#include <cstdint>

struct HashTable;

// Creation flags: bits 0 to 2 the key type, then the mode bits.
enum : int {
    HASHTABLE_KEY_STRING = 0,   // strcmp
    HASHTABLE_KEY_ISTRING = 1,  // strcasecmp
    HASHTABLE_KEY_INT = 2,      // pointer-sized value compared as is
    HASHTABLE_KEY_TYPE_MASK = 0x7,
    HASHTABLE_ATOMIC = 0x8,     // inserts and replacements by compare-and-swap
    HASHTABLE_COPY_KEYS = 0x10, // string keys copied on insertion, freed with the entry
};

using HashTableFreeEntryFn = void (*)(void* data);
// Returning non-zero stops a walk; that value is the walk's result.
using HashTableForEachCallback = int (*)(const void* key, void* data, void* clientData);

// numBuckets must be a power of two, else the process stops.
HashTable* HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn);
// Returns *slot, creating and installing a table there first when it is empty;
// the loser of a creation race frees its table and returns the winner's.
HashTable* HashTable_AllocOnce(std::atomic<HashTable*>* slot, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn);
void HashTable_Free(HashTable* table);        // null is allowed
void HashTable_FreeUnsafe(HashTable* table);  // same as HashTable_Free
void HashTable_Clear(HashTable* table);

bool HashTable_Lookup(const HashTable* table, const void* key, void** data);
// False (and nothing changed) when the key is present.
bool HashTable_Insert(HashTable* table, const void* key, void* data);
// The data already stored under the key, or data itself when it was inserted.
void* HashTable_LookupOrInsert(HashTable* table, const void* key, void* data);
// Stores newData when the key's data is oldData, freeing oldData with the free
// routine; false when the key is absent or holds other data.
bool HashTable_ReplaceIfEqual(HashTable* table, const void* key, void* oldData, void* newData);
// Approximate in an atomic table while inserts run.
uint32_t HashTable_GetNumElements(const HashTable* table);
// Bucket by bucket from bucket 0, each bucket from its newest entry.
int HashTable_ForEach(const HashTable* table, HashTableForEachCallback cb, void* clientData);

// Bucket bits of a table (log2 of its bucket count); for diagnostics and tests.
uint32_t HashTable_GetBucketBits(const HashTable* table);
