#include "lib/misc/hashTable.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/string/safeAlloc.h"
#include "quillet/system/Panic.h"

namespace {

struct HashTableEntry {
    HashTableEntry* next;
    const void* key;
    std::atomic<void*> data;
};

}  // namespace

struct HashTable {
    uint32_t numBuckets;
    uint32_t numBits;
    int keyType;
    bool atomic;
    bool copyKeys;
    HashTableFreeEntryFn freeFn;
    std::vector<std::atomic<HashTableEntry*>> buckets;
    std::atomic<uint32_t> numElements{0};
};

namespace {

uint32_t Rotl5(uint32_t h) { return (h << 5) | (h >> 27); }

uint32_t HashKey(const HashTable* ht, const void* key) {
    uint32_t h = 0;
    switch (ht->keyType) {
    case HASHTABLE_KEY_STRING:
        for (const unsigned char* s = static_cast<const unsigned char*>(key); *s; ++s) {
            h = Rotl5(h ^ *s);
        }
        break;
    case HASHTABLE_KEY_ISTRING:
        for (const unsigned char* s = static_cast<const unsigned char*>(key); *s; ++s) {
            h = Rotl5(h ^ static_cast<unsigned char>(std::tolower(*s)));
        }
        break;
    case HASHTABLE_KEY_INT: {
        uint64_t k = reinterpret_cast<uintptr_t>(key);
        h = static_cast<uint32_t>((k >> 32) ^ k) * 48271u;
        break;
    }
    default:
        QEL_NOT_REACHED();
    }
    // Fold the hash down to the bucket bits. One bucket has no bits to fold into.
    if (ht->numBits == 0) return 0;
    uint32_t mask = ht->numBuckets - 1;
    while (h > mask) h = (h >> ht->numBits) ^ (h & mask);
    return h;
}

bool KeysEqual(const HashTable* ht, const void* a, const void* b) {
    switch (ht->keyType) {
    case HASHTABLE_KEY_STRING:
        return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case HASHTABLE_KEY_ISTRING:
        return ::strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case HASHTABLE_KEY_INT:
        return a == b;
    default:
        QEL_NOT_REACHED();
    }
}

HashTableEntry* FindInChain(const HashTable* ht, HashTableEntry* e, const void* key) {
    for (; e != nullptr; e = e->next) {
        if (KeysEqual(ht, e->key, key)) return e;
    }
    return nullptr;
}

HashTableEntry* Find(const HashTable* ht, const void* key) {
    uint32_t b = HashKey(ht, key);
    return FindInChain(ht, ht->buckets[b].load(std::memory_order_acquire), key);
}

void FreeEntry(const HashTable* ht, HashTableEntry* e, bool freeData) {
    if (ht->copyKeys) std::free(const_cast<void*>(e->key));
    if (freeData && ht->freeFn) ht->freeFn(e->data.load(std::memory_order_relaxed));
    delete e;
}

// Returns the entry holding the key, inserting a new one for data when absent.
HashTableEntry* DoLookupOrInsert(HashTable* ht, const void* key, void* data, bool* inserted) {
    uint32_t b = HashKey(ht, key);
    HashTableEntry* fresh = nullptr;
    *inserted = false;
    for (;;) {
        HashTableEntry* head = ht->buckets[b].load(std::memory_order_acquire);
        if (HashTableEntry* found = FindInChain(ht, head, key)) {
            if (fresh) FreeEntry(ht, fresh, false);
            return found;
        }
        if (!fresh) {
            fresh = new HashTableEntry;
            fresh->key = (ht->copyKeys && ht->keyType != HASHTABLE_KEY_INT)
                             ? Util_SafeStrdup(static_cast<const char*>(key))
                             : key;
            fresh->data.store(data, std::memory_order_relaxed);
        }
        fresh->next = head;
        if (!ht->atomic) {
            ht->buckets[b].store(fresh, std::memory_order_release);
            break;
        }
        if (ht->buckets[b].compare_exchange_strong(head, fresh, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
            break;
        }
    }
    ht->numElements.fetch_add(1, std::memory_order_relaxed);
    *inserted = true;
    return fresh;
}

}  // namespace

HashTable* HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn) {
    // Zero buckets would leave nowhere to put an entry.
    if (numBuckets == 0 || (numBuckets & (numBuckets - 1)) != 0) {
        Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
    }
    int keyType = flags & HASHTABLE_KEY_TYPE_MASK;
    if (keyType > HASHTABLE_KEY_INT) QEL_NOT_REACHED();
    HashTable* ht = new HashTable{};
    ht->numBuckets = numBuckets;
    ht->numBits = static_cast<uint32_t>(__builtin_ctz(numBuckets));
    ht->keyType = keyType;
    ht->atomic = (flags & HASHTABLE_ATOMIC) != 0;
    ht->copyKeys = (flags & HASHTABLE_COPY_KEYS) != 0;
    ht->freeFn = freeFn;
    ht->buckets = std::vector<std::atomic<HashTableEntry*>>(numBuckets);
    return ht;
}

HashTable* HashTable_AllocOnce(std::atomic<HashTable*>* slot, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn) {
    HashTable* existing = slot->load(std::memory_order_acquire);
    if (existing) return existing;
    HashTable* mine = HashTable_Alloc(numBuckets, flags, freeFn);
    if (slot->compare_exchange_strong(existing, mine, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return mine;
    }
    HashTable_Free(mine);
    return existing;
}

void HashTable_Clear(HashTable* ht) {
    for (auto& bucket : ht->buckets) {
        HashTableEntry* e = bucket.exchange(nullptr, std::memory_order_acq_rel);
        while (e) {
            HashTableEntry* next = e->next;
            FreeEntry(ht, e, true);
            e = next;
        }
    }
    ht->numElements.store(0, std::memory_order_relaxed);
}

void HashTable_Free(HashTable* ht) {
    if (!ht) return;
    HashTable_Clear(ht);
    delete ht;
}

void HashTable_FreeUnsafe(HashTable* ht) { HashTable_Free(ht); }

bool HashTable_Lookup(const HashTable* ht, const void* key, void** data) {
    HashTableEntry* e = Find(ht, key);
    if (!e) return false;
    if (data) *data = e->data.load(std::memory_order_acquire);
    return true;
}

bool HashTable_Insert(HashTable* ht, const void* key, void* data) {
    bool inserted;
    DoLookupOrInsert(ht, key, data, &inserted);
    return inserted;
}

void* HashTable_LookupOrInsert(HashTable* ht, const void* key, void* data) {
    bool inserted;
    HashTableEntry* e = DoLookupOrInsert(ht, key, data, &inserted);
    return inserted ? data : e->data.load(std::memory_order_acquire);
}

bool HashTable_ReplaceIfEqual(HashTable* ht, const void* key, void* oldData, void* newData) {
    HashTableEntry* e = Find(ht, key);
    if (!e) return false;
    if (ht->atomic) {
        void* expected = oldData;
        if (!e->data.compare_exchange_strong(expected, newData, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            return false;
        }
    } else {
        if (e->data.load(std::memory_order_relaxed) != oldData) return false;
        e->data.store(newData, std::memory_order_relaxed);
    }
    if (ht->freeFn) ht->freeFn(oldData);
    return true;
}

uint32_t HashTable_GetNumElements(const HashTable* ht) {
    return ht->numElements.load(std::memory_order_relaxed);
}

int HashTable_ForEach(const HashTable* ht, HashTableForEachCallback cb, void* clientData) {
    for (const auto& bucket : ht->buckets) {
        for (HashTableEntry* e = bucket.load(std::memory_order_acquire); e; e = e->next) {
            int rc = cb(e->key, e->data.load(std::memory_order_acquire), clientData);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

uint32_t HashTable_GetBucketBits(const HashTable* ht) { return ht->numBits; }
