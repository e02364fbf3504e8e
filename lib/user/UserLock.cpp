/*
 * Builds two kinds of nesting lock on one shared body, a pthread mutex with a holder count and an
 * owner. The typed entry points pass their kind, name prefix and dump routine to shared templates.
 * A thread takes the mutex only on its outermost acquire; nested ones just raise the count, so
 * each acquire needs its own release by the same thread. Creation stamps a lock with a
 * process-wide seed and a serial number, and destroying a lock whose count is above zero dumps it
 * and panics.
 */
#include "lib/user/UserLock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/misc/Log.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"
#include "quillet/system/Panic.h"

namespace {

// Stored while no thread holds the lock. Readers test the count along with the owner, so this
// value alone decides nothing.
constexpr uintptr_t kNoOwner = ~static_cast<uintptr_t>(0);

struct MXUserHeader {
    // Heap string owned by the lock; DestroyBody releases it with free.
    char* name;
    uint32_t signature;
    uint32_t rank;
    // Receives the whole lock as an untyped pointer and casts it to the body, so the body must
    // stay the first base of both lock types.
    void (*dump)(const void* lock);
    uint64_t serialNumber;
};

// The two kinds share their layout; they stay distinct types so that one
// cannot be handed to the other's operations.
struct MXUserLockBody {
    MXUserHeader header;
    pthread_mutex_t mutex;
    // Read without the mutex by the nesting test, which can only succeed for
    // the thread that stored them.
    std::atomic<int32_t> count{0};
    std::atomic<uintptr_t> owner{kNoOwner};
};

}  // namespace

struct MXUserExclLock : MXUserLockBody {};
struct MXUserRecLock : MXUserLockBody {};

namespace {

std::atomic<uint32_t> g_lockSeed{0};
std::atomic<uint64_t> g_serial{0};

uintptr_t CurrentThread() { return static_cast<uintptr_t>(pthread_self()); }

// The first caller picks the seed from the clock. If several race, one exchange succeeds and the
// reload gives them all that value. Zero means not chosen yet, so a zero time is replaced by 1.
uint32_t LockSeed() {
    uint32_t seed = g_lockSeed.load();
    if (seed == 0) {
        uint32_t now = static_cast<uint32_t>(::time(nullptr));
        uint32_t expected = 0;
        g_lockSeed.compare_exchange_strong(expected, now == 0 ? 1 : now);
        seed = g_lockSeed.load();
    }
    return seed;
}

// fetch_add returns the old value, so the first lock gets 1. Zero can only come from wrapping
// around, which is treated as running out of numbers.
uint64_t AllocSerialNumber() {
    uint64_t value = g_serial.fetch_add(1) + 1;
    if (value == 0) Panic("%s: too many locks!\n", "MXUserAllocSerialNumber");
    return value;
}

void DumpBody(const MXUserLockBody* lock, const char* routine, const char* kindText,
              bool recursive) {
    // The logging calls may change errno, so the caller's value is put back at the end.
    int savedErrno = errno;
    Warning("%s: %s lock @ %p\n", routine, kindText, lock);
    Warning("\tsignature 0x%X\n", lock->header.signature);
    Warning("\tname %s\n", lock->header.name);
    Warning("\trank 0x%X\n", lock->header.rank);
    Warning("\tserial number %lu\n", static_cast<unsigned long>(lock->header.serialNumber));
    if (recursive) Warning("\treference count %u\n", 1u);
    Warning("\tlock count %d\n", lock->count.load(std::memory_order_relaxed));
    Warning("\taddress of owner data %p\n", static_cast<const void*>(&lock->owner));
    errno = savedErrno;
}

void DumpExcl(const void* lock) {
    DumpBody(static_cast<const MXUserLockBody*>(lock), "MXUserDumpExclLock", "Exclusive",
             false);
}

void DumpRec(const void* lock) {
    DumpBody(static_cast<const MXUserLockBody*>(lock), "MXUserDumpRecLock", "Recursive", true);
}

// Does not return on failure: lack of memory or a failed mutex setup panics, so callers get a
// usable lock without checking for null.
template <class Lock>
Lock* CreateBody(const char* name, uint32_t rank, uint32_t kind, const char* prefix,
                 const void* caller, const char* routine, void (*dump)(const void*)) {
    Lock* lock = new (std::nothrow) Lock();
    if (!lock) Panic("Unrecoverable memory allocation failure\n");
    if (name) {
        lock->header.name = Util_SafeStrdup(name);
    } else {
        // The prefix is itself the format string, so it must hold exactly one %p to match the
        // caller's address.
        lock->header.name = Str_SafeAsprintf(nullptr, prefix, caller);
    }
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        Panic("%s: native lock initialization routine failed\n", routine);
    }
    // The kind goes into the top four bits, over the seed's low 28. Seed 0x65A1B2C3 with kind 4
    // gives 0x05A1B2C3 | 0x40000000 = 0x45A1B2C3.
    lock->header.signature = (LockSeed() & 0x0FFFFFFFu) | (kind << 28);
    lock->header.rank = rank;
    lock->header.serialNumber = AllocSerialNumber();
    lock->header.dump = dump;
    return lock;
}

// Accepts null as a no-op. The message is a format that takes the routine name as its single
// argument.
template <class Lock>
void DestroyBody(Lock* lock, const char* message, const char* routine) {
    if (!lock) return;
    // Tested before any teardown, since destroying a locked pthread mutex is undefined. A hold by
    // the calling thread counts too.
    if (lock->count.load(std::memory_order_relaxed) > 0) {
        lock->header.dump(lock);
        Panic(message, routine);
    }
    pthread_mutex_destroy(&lock->mutex);
    std::free(lock->header.name);
    delete lock;
}

void AcquireBody(MXUserLockBody* lock) {
    uintptr_t self = CurrentThread();
    // Only this thread ever stores its own id as owner, so a match proves it already has the
    // mutex; locking again here could block it on itself.
    if (!(lock->count.load(std::memory_order_relaxed) > 0 &&
          lock->owner.load(std::memory_order_relaxed) == self)) {
        pthread_mutex_lock(&lock->mutex);
    }
    if (lock->count.fetch_add(1, std::memory_order_relaxed) + 1 == 1) {
        lock->owner.store(self, std::memory_order_relaxed);
    }
}

// The caller must be the holder. After two acquires the first release sees 2 and only lowers the
// count; the second sees 1 and frees the mutex.
void ReleaseBody(MXUserLockBody* lock) {
    if (lock->count.fetch_sub(1, std::memory_order_relaxed) == 1) {
        // Cleared before the unlock: afterwards another thread may already have stored itself as
        // owner, and a late clear would wipe that out.
        lock->owner.store(kNoOwner, std::memory_order_relaxed);
        pthread_mutex_unlock(&lock->mutex);
    }
}

template <class Lock>
Lock* CreateSingleton(Lock** slot, Lock* (*create)(const char*, uint32_t),
                      void (*destroy)(Lock*), const char* name, uint32_t rank) {
    auto* atomicSlot = reinterpret_cast<std::atomic<Lock*>*>(slot);
    Lock* lock = atomicSlot->load();
    if (lock) return lock;
    Lock* made = create(name, rank);
    Lock* expected = nullptr;
    if (atomicSlot->compare_exchange_strong(expected, made)) return made;
    // The losing lock was never published or acquired, so destroying it cannot panic. Its serial
    // number is used up, which leaves a gap.
    destroy(made);
    // The failed exchange has written the winner's pointer into expected, so the slot needs no
    // second read.
    return expected;
}

}  // namespace

MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank) {
    // The return address is taken here and not in CreateBody, so that an unnamed lock is named
    // after the code that asked for it.
    return CreateBody<MXUserExclLock>(name, rank, MXUSER_TYPE_EXCL, "X-%p",
                                      __builtin_return_address(0), "MXUser_CreateExclLock",
                                      &DumpExcl);
}

void MXUser_DestroyExclLock(MXUserExclLock* lock) {
    DestroyBody(lock, "%s: Destroy of an acquired exclusive lock\n", "MXUser_DestroyExclLock");
}

void MXUser_AcquireExclLock(MXUserExclLock* lock) { AcquireBody(lock); }
void MXUser_ReleaseExclLock(MXUserExclLock* lock) { ReleaseBody(lock); }

MXUserExclLock* MXUser_CreateSingletonExclLock(MXUserExclLock** slot, const char* name,
                                               uint32_t rank) {
    return CreateSingleton(slot, &MXUser_CreateExclLock, &MXUser_DestroyExclLock, name, rank);
}

MXUserRecLock* MXUser_CreateRecLock(const char* name, uint32_t rank) {
    return CreateBody<MXUserRecLock>(name, rank, MXUSER_TYPE_REC, "R-%p",
                                     __builtin_return_address(0), "MXUser_CreateRecLock",
                                     &DumpRec);
}

void MXUser_DestroyRecLock(MXUserRecLock* lock) {
    DestroyBody(lock, "%s: Destroy of an acquired recursive lock\n", "MXUserCondDestroyRecLock");
}

void MXUser_AcquireRecLock(MXUserRecLock* lock) { AcquireBody(lock); }
void MXUser_ReleaseRecLock(MXUserRecLock* lock) { ReleaseBody(lock); }

MXUserRecLock* MXUser_CreateSingletonRecLock(MXUserRecLock** slot, const char* name,
                                             uint32_t rank) {
    return CreateSingleton(slot, &MXUser_CreateRecLock, &MXUser_DestroyRecLock, name, rank);
}

// The string belongs to the lock and is valid only until the lock is destroyed.
const char* MXUser_GetName(const MXUserExclLock* lock) { return lock->header.name; }
const char* MXUser_GetName(const MXUserRecLock* lock) { return lock->header.name; }
uint32_t MXUser_GetRank(const MXUserExclLock* lock) { return lock->header.rank; }
uint32_t MXUser_GetSignature(const MXUserExclLock* lock) { return lock->header.signature; }
uint32_t MXUser_GetSignature(const MXUserRecLock* lock) { return lock->header.signature; }
uint64_t MXUser_GetSerialNumber(const MXUserExclLock* lock) {
    return lock->header.serialNumber;
}
// Exact for the holder; for other threads it is a snapshot that may be out of date at once.
int MXUser_GetLockCount(const MXUserExclLock* lock) {
    return lock->count.load(std::memory_order_relaxed);
}
int MXUser_GetLockCount(const MXUserRecLock* lock) {
    return lock->count.load(std::memory_order_relaxed);
}
// Reliable without the mutex for the calling thread. While another thread is between raising the
// count and storing itself, the owner is still kNoOwner and the answer is false.
bool MXUser_IsCurThreadHoldingExclLock(const MXUserExclLock* lock) {
    return lock->count.load(std::memory_order_relaxed) > 0 &&
           lock->owner.load(std::memory_order_relaxed) == CurrentThread();
}
bool MXUser_IsCurThreadHoldingRecLock(const MXUserRecLock* lock) {
    return lock->count.load(std::memory_order_relaxed) > 0 &&
           lock->owner.load(std::memory_order_relaxed) == CurrentThread();
}
