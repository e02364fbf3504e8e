/*
 * Implements two reader-writer lock cores, one that lets readers pass waiting writers and one that
 * does not, and the per-thread table that lets shared holds nest above them. Each core moves one
 * atomic state word between free, shared and exclusive: readers use a bare increment where they
 * may and otherwise go through the writer mutex, while writers take that mutex and then swap zero
 * for the exclusive bit. An upgrade drops its own share only once it has the upgrade mutex and
 * then the writer mutex.
 */
#include "quillet/system/CoreRWLock.h"

#include <cstdlib>
#include <cstring>

#include "quillet/system/Exception.h"
#include "quillet/system/Panic.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

namespace {

void InitCond(pthread_cond_t* cond) {
    int rc = pthread_cond_init(cond, nullptr);
    if (rc != 0) throw SystemException(rc);
}

void Check(int rc) {
    if (rc != 0) throw SystemException(rc);
}

// Undoes a reader's increment that met a writer; it may fail, since the
// writer's release rewrites state anyway.
void UndoReaderIncrement(std::atomic<uint32_t>& state, uint32_t previous) {
    // The swap succeeds only on the exact value this reader left behind. Two readers that meet a
    // writer raise 0x80000000 to 0x80000001 and then 0x80000002; the first one's swap fails, and
    // the second one's restores 0x80000000 for both.
    uint32_t expected = previous + 1;
    state.compare_exchange_strong(expected, kRWLockExclusive);
}

bool TakeExclusiveState(std::atomic<uint32_t>& state) {
    uint32_t expected = 0;
    return state.compare_exchange_strong(expected, kRWLockExclusive);
}

// A writer that meets an upgrade gives the writer mutex up before it waits
// for the upgrade mutex, so that the two are never taken in opposite orders.
void YieldToUpgrade(Mutex& writer, Mutex& upgrade) {
    writer.Unlock();
    upgrade.Lock();
    upgrade.Unlock();
    writer.Lock();
}

}  // namespace

// ---- unfair core ----

UnfairRWLockImpl::UnfairRWLockImpl() { InitCond(&_writerCond); }

UnfairRWLockImpl::~UnfairRWLockImpl() { pthread_cond_destroy(&_writerCond); }

void UnfairRWLockImpl::AcquireShared() {
    uint32_t previous = _state.fetch_add(1);
    if (!(previous & kRWLockExclusive)) return;
    UndoReaderIncrement(_state, previous);
    // Locking blocks until the exclusive holder releases. Writers set the exclusive bit only under
    // this mutex, so the increment below cannot meet it.
    _writer.Lock();
    _state.fetch_add(1);
    _writer.Unlock();
}

// A wake-up is only a hint: callers hold the writer mutex and try the state again, since a new
// reader may have come in first.
void UnfairRWLockImpl::WaitForState() {
    ++_waitingWriters;
    int rc = _writer.WaitOn(&_writerCond, nullptr);
    --_waitingWriters;
    Check(rc);
}

void UnfairRWLockImpl::AcquireExclusive() {
    _writer.Lock();
    while (!TakeExclusiveState(_state)) {
        if (_upgrading.load()) {
            YieldToUpgrade(_writer, _upgrade);
        } else {
            WaitForState();
        }
    }
}

void UnfairRWLockImpl::ReleaseShared() {
    uint32_t previous = _state.fetch_sub(1);
    if (previous != 1) return;
    // The last reader borrows one share so that no writer slips in while it
    // takes the writer mutex to wake a waiting writer.
    uint32_t expected = 0;
    // The swap fails if another reader or a writer got in meanwhile; that holder's own release
    // then does the waking.
    if (!_state.compare_exchange_strong(expected, 1)) return;
    _writer.Lock();
    if (_waitingWriters > 0) Check(pthread_cond_signal(&_writerCond));
    _state.fetch_sub(1);
    _writer.Unlock();
}

void UnfairRWLockImpl::ReleaseExclusive() {
    _state.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (_waitingWriters > 0) Check(pthread_cond_signal(&_writerCond));
    _writer.Unlock();
}

bool UnfairRWLockImpl::Upgrade() {
    uint8_t expected = 0;
    // One upgrade at a time: a second reader is refused and keeps its share, since two upgraders
    // would each wait for the other's share to go.
    if (!_upgrading.compare_exchange_strong(expected, 1)) return false;
    _upgrade.Lock();
    _writer.Lock();
    _state.fetch_sub(1);
    while (!TakeExclusiveState(_state)) WaitForState();
    _upgrading.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    _upgrade.Unlock();
    return true;
}

void UnfairRWLockImpl::DowngradeHold() {
    _state.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (_waitingWriters > 0) Check(pthread_cond_signal(&_writerCond));
    _writer.Unlock();
}

// ---- fair core ----

FairRWLockImpl::FairRWLockImpl() { InitCond(&_gateCond); }

FairRWLockImpl::~FairRWLockImpl() { pthread_cond_destroy(&_gateCond); }

// The flag remembers a set that comes before the wait, and one waiter consumes it. A leftover
// signal costs only an extra turn, since callers loop on the state.
void FairRWLockImpl::GateWait() {
    _gateMutex.Lock();
    ++_gateWaiters;
    int rc = 0;
    while (!_gateSignalled && rc == 0) rc = _gateMutex.WaitOn(&_gateCond, nullptr);
    --_gateWaiters;
    _gateSignalled = false;
    _gateMutex.Unlock();
    Check(rc);
}

void FairRWLockImpl::GateSet() {
    _gateMutex.Lock();
    _gateSignalled = true;
    int rc = _gateWaiters > 0 ? pthread_cond_signal(&_gateCond) : 0;
    _gateMutex.Unlock();
    Check(rc);
}

void FairRWLockImpl::AcquireShared() {
    if (_writersWaiting.load() < 1) {
        uint32_t previous = _state.fetch_add(1);
        if (!(previous & kRWLockExclusive)) return;
        UndoReaderIncrement(_state, previous);
    }
    _writer.Lock();
    _state.fetch_add(1);
    _writer.Unlock();
}

void FairRWLockImpl::AcquireExclusive() {
    // Counted before the mutex is requested, so that readers arriving from now on leave the quick
    // path and cannot hold the state above zero indefinitely.
    _writersWaiting.fetch_add(1);
    _writer.Lock();
    while (!TakeExclusiveState(_state)) {
        if (_upgrading.load()) {
            YieldToUpgrade(_writer, _upgrade);
        } else {
            // Waits with the writer mutex still held, which keeps queued readers out while the
            // present ones drain. Their release needs only the gate mutex, so this does not block
            // them.
            GateWait();
        }
    }
    _writersWaiting.fetch_sub(1);
}

void FairRWLockImpl::ReleaseShared() {
    if (_state.fetch_sub(1) == 1) GateSet();
}

void FairRWLockImpl::ReleaseExclusive() {
    _state.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    _writer.Unlock();
}

bool FairRWLockImpl::Upgrade() {
    uint8_t expected = 0;
    if (!_upgrading.compare_exchange_strong(expected, 1)) return false;
    _upgrade.Lock();
    // Wakes a writer that waits on the gate while holding the writer mutex;
    // it sees the upgrade and yields the mutex.
    GateSet();
    _writer.Lock();
    // The caller's own share would keep the state from reaching zero. With two readers it goes
    // from 2 to 1 here, to 0 when the other leaves, and then to 0x80000000.
    _state.fetch_sub(1);
    _writersWaiting.fetch_add(1);
    while (!TakeExclusiveState(_state)) GateWait();
    _writersWaiting.fetch_sub(1);
    _upgrading.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    _upgrade.Unlock();
    return true;
}

void FairRWLockImpl::DowngradeHold() {
    _state.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    _writer.Unlock();
}

void FairRWLockImpl::Unlock() {
    // Read as signed, the exclusive value is negative, even with a stray reader increment on top,
    // while a shared count such as 1 or 2 is positive.
    if (static_cast<int32_t>(_state.load()) >= 1) {
        ReleaseShared();
    } else {
        ReleaseExclusive();
    }
}

bool FairRWLockImpl::IsLockedShared() const {
    ::Panic("NOT_IMPLEMENTED %s:%d\n", ModulePath(__FILE__).c_str(), 383);
}

bool FairRWLockImpl::IsUnlocked() const {
    ::Panic("NOT_IMPLEMENTED %s:%d\n", ModulePath(__FILE__).c_str(), 404);
}

// ---- per-thread table ----

namespace {

struct TlsEntry {
    const void* lock;
    uint32_t count;
};

// Searched newest first, since shared holds nest; grows in steps of 10.
struct TlsTable {
    uint32_t capacity = 0;
    uint32_t count = 0;
    TlsEntry* entries = nullptr;

    TlsTable() : capacity(10), entries(static_cast<TlsEntry*>(std::calloc(10, sizeof(TlsEntry)))) {
        if (!entries) throw std::bad_alloc();
    }
    ~TlsTable() { std::free(entries); }

    int Find(const void* lock) const {
        for (int i = static_cast<int>(count) - 1; i >= 0; --i) {
            if (entries[i].lock == lock) return i;
        }
        return -1;
    }
};

TlsTable& Table() {
    thread_local TlsTable table;
    return table;
}

}  // namespace

// The pointer holds only until this thread next adds or removes an entry: growth moves the block,
// and removal shifts later entries down.
uint32_t* RWLockTlsTable::Find(const void* lock) {
    TlsTable& t = Table();
    int i = t.Find(lock);
    return i < 0 ? nullptr : &t.entries[i].count;
}

uint32_t& RWLockTlsTable::GetOrAdd(const void* lock) {
    TlsTable& t = Table();
    int i = t.Find(lock);
    if (i >= 0) return t.entries[i].count;
    // With 10 entries in a table of 10, the eleventh moves everything to a block of 20.
    if (t.count + 1 > t.capacity) {
        uint32_t capacity = t.capacity + 10;
        auto* grown = static_cast<TlsEntry*>(std::calloc(capacity, sizeof(TlsEntry)));
        if (!grown) throw std::bad_alloc();
        std::memcpy(grown, t.entries, t.count * sizeof(TlsEntry));
        std::free(t.entries);
        t.entries = grown;
        t.capacity = capacity;
    }
    t.entries[t.count] = TlsEntry{lock, 0};
    return t.entries[t.count++].count;
}

void RWLockTlsTable::Remove(const void* lock) {
    TlsTable& t = Table();
    int i = t.Find(lock);
    if (i < 0) return;
    // Closes the gap and keeps the order: removing index 1 of 4 moves two entries down, removing
    // the last moves none.
    std::memmove(&t.entries[i], &t.entries[i + 1], (t.count - i - 1) * sizeof(TlsEntry));
    --t.count;
}

// ---- objects ----

Ref<RWLockableObject> MakeRWLock(int32_t kind) {
    switch (kind) {
        case 0: return Ref<RWLockableObject>(new UnfairRWLock());
        case 1:
        case 3: return Ref<RWLockableObject>(new FairCountedRWLock());
        default: return Ref<RWLockableObject>(new FairPlainRWLock());
    }
}

RWLockableObjectImpl::RWLockableObjectImpl() { GetSystemFactory()->CreateRWLock(3, _lock); }

RWLockableObjectImpl::~RWLockableObjectImpl() = default;

}  // namespace Quillet::System
