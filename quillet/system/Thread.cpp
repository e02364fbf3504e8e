/*
 * Gives each thread a counted thread object with storage slots addressed by keys, and builds
 * thread creation, polling, wake-up pipes and named markers around it. CreateThread passes a heap
 * record to the new thread, which installs its thread object before running the caller's function;
 * other threads get an object on their first GetCurrentThread. Keys come from a locked,
 * process-wide allocator, while the slots belong to one thread and are used without a lock.
 * ThreadState is itself a value in such a slot and enters itself in a shared registry. Hooks must
 * be added before threads start running them.
 */
#include "quillet/system/Thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SettingSource.h"

namespace Quillet::System {

namespace {

// A key holds the index in its low 17 bits and a version in the 15 bits above. Version 3 with
// index 5 gives 3 * 131072 + 5 = 393221.
constexpr uint32_t kIndexMask = 0x1ffff;
// Ends the free list; it is the largest value an index can take.
constexpr uint32_t kEmptyList = 0x1ffff;

// The thread's own reference on its thread object, dropped at thread exit
// after the stored values are released.
struct CurrentThreadSlot {
    ThreadPosix* thread = nullptr;

    ~CurrentThreadSlot() {
        // Null when this thread never needed a thread object.
        if (!thread) return;
        ThreadPosix* t = thread;
        // Stored values are released while the slot still points to the thread, so a destructor
        // that calls GetCurrentThread gets this object and not a new one.
        t->ReleaseStorage();
        // Cleared first because DecRef may delete the object.
        thread = nullptr;
        t->DecRef();
    }
};

thread_local CurrentThreadSlot t_current;
thread_local int64_t t_threadId = 0;
thread_local bool t_threadIdKnown = false;

// Takes the reference that the slot's destructor drops. It overwrites the pointer without
// releasing an old one, so the slot must be empty.
void SetCurrent(ThreadPosix* thread) {
    thread->IncRef();
    t_current.thread = thread;
}

// The key allocator: one table word per index ever handed out, holding the key
// that uses it or, for a free index, the next free index.
struct KeyAllocator {
    // Guards the three fields below.
    Mutex mutex;
    uint32_t freeHead = kEmptyList;
    std::vector<uint32_t> table;
    // Counts allocations across all indexes, so a reused index comes back with a different
    // version.
    uint32_t version = 0;
};

KeyAllocator& Keys() {
    // Built on first use because keys are allocated during static initialisation, and left
    // undestroyed so that late users still find it.
    static KeyAllocator* keys = new KeyAllocator();
    return *keys;
}

// Thread hooks are added during start-up only, so the list is not locked.
std::vector<std::pair<std::function<void()>, std::function<void()>>>& Hooks() {
    static auto* hooks =
        new std::vector<std::pair<std::function<void()>, std::function<void()>>>();
    return *hooks;
}

// Carries the start data from CreateThread to StartRoutine. Its reference keeps the thread object
// alive until the new thread has taken its own.
struct StartRecord {
    Ref<ThreadPosix> thread;
    std::function<void()> function;
    itimerval profTimer;
};

void* StartRoutine(void* arg) {
    StartRecord* record = static_cast<StartRecord*>(arg);
    // Profiling covers every thread only when each inherits its creator's timer.
    ::setitimer(ITIMER_PROF, &record->profTimer, nullptr);
    // Must come before the function runs, or GetCurrentThread would make a second object,
    // different from the one CreateThread returns.
    SetCurrent(record->thread.GetPtr());
    record->function();
    // Destroys the function's captures on this thread, ahead of the thread-local slot, so their
    // destructors can still use thread storage.
    delete record;
    return nullptr;
}

Service::Logger* DefaultLogger() { return Service::GetDefaultLogger(); }

}  // namespace

// ---- thread objects ----

void ThreadPosix::Sleep(int64_t microseconds) {
    if (microseconds <= 0) return;
    // Splits into seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns.
    timespec request{static_cast<time_t>(microseconds / 1000000),
                     static_cast<long>(microseconds % 1000000) * 1000};
    // A signal ends nanosleep early and leaves the unslept time here, so the loop sleeps just the
    // rest.
    timespec remaining;
    while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

bool ThreadPosix::WaitForReadable(int descriptor) { return WaitForReadable(descriptor, -1); }

bool ThreadPosix::WaitForReadable(int descriptor, int64_t microseconds) {
    // Negative means no time limit. Other values round down to milliseconds: 1500 becomes 1, and
    // anything below 1000 becomes 0, which makes poll return at once. The cap keeps the value
    // within poll's int.
    int timeoutMs = microseconds < 0 ? -1
                    : microseconds / 1000 > INT32_MAX
                        ? INT32_MAX
                        : static_cast<int>(microseconds / 1000);
    pollfd item{descriptor, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&item, 1, timeoutMs);
        if (rc == 0) return false;
        // A hang-up or an error also counts as readable, so the read that follows may report end
        // of file or fail.
        if (rc > 0) return true;
        if (errno != EINTR) ThrowSystemException(errno);
    }
}

// An index beyond what this thread has stored reads as null. The returned pointer is borrowed from
// the slot and carries no reference for the caller.
Object* ThreadPosix::GetLocal(ThreadLocalKey key) {
    uint32_t index = key & kIndexMask;
    return index < _storage.size() ? _storage[index].value.GetPtr() : nullptr;
}

void ThreadPosix::SetLocal(ThreadLocalKey key, Object* value) {
    uint32_t index = key & kIndexMask;
    uint32_t version = key >> 17;
    // Storage grows on demand, per thread: a first store at index 5 makes six entries.
    if (index >= _storage.size()) _storage.resize(index + 1);
    Entry& entry = _storage[index];
    // A non-zero version marks a value in use. A different one means the index was freed and
    // handed out again while this thread still held a value under the old key. That is logged, and
    // the old value is then replaced.
    if (entry.version != 0 && entry.version != version) {
        Service::Logger* logger = DefaultLogger();
        if (logger->IsEnabled(Service::Level::Error)) {
            Service::Log(logger, Service::Level::Error,
                         "Found leaked TLS object at index %1. Expected version=%2, found "
                         "version=%3, found object=%4",
                         index, version, entry.version,
                         static_cast<const void*>(entry.value.GetPtr()));
        }
    }
    // Storing null resets the version, so clearing a slot before its key is freed avoids the leak
    // report.
    entry.version = value ? version : 0;
    entry.value = value;
}

// The values are moved out before they are destroyed, so a destructor that reads or sets a local
// finds an empty, valid vector and not one in the middle of being cleared.
void ThreadPosix::ReleaseStorage() {
    std::vector<Entry> storage;
    storage.swap(_storage);
    storage.clear();
}

// The slot holds the reference until the thread ends; callers get a borrowed pointer.
Thread* GetCurrentThread() {
    if (!t_current.thread) SetCurrent(new ThreadPosix());
    return t_current.thread;
}

int64_t GetThreadId() {
    // The kernel's thread id is cached to save a system call on later calls.
    if (!t_threadIdKnown) {
        t_threadId = static_cast<int64_t>(::syscall(SYS_gettid));
        t_threadIdKnown = true;
    }
    return t_threadId;
}

ThreadLocalKey AllocThreadLocalKey() {
    KeyAllocator& keys = Keys();
    Locker guard(keys.mutex);
    uint32_t version = keys.version + 1;
    // Only the low 15 bits of the version fit into a key, and zero there would look like an empty
    // slot. After 0x7fff comes 0x8000, which is skipped for 0x8001, giving version 1 in the key.
    if ((version & 0x7fff) == 0) ++version;
    keys.version = version;
    uint32_t index;
    // Freed indexes are reused first, the latest one first, which keeps the threads' storage
    // vectors short.
    if (keys.freeHead != kEmptyList) {
        index = keys.freeHead;
        keys.freeHead = keys.table[index];
    } else {
        index = static_cast<uint32_t>(keys.table.size());
        keys.table.push_back(0);
    }
    ThreadLocalKey key = (version << 17) | index;
    keys.table[index] = key;
    return key;
}

// Puts the index at the head of the free list. Values that threads still hold under the key are
// not released here; SetLocal notices them once the index is reused. Free a key once: an index
// already at the head would be linked to itself.
void FreeThreadLocalKey(ThreadLocalKey key) {
    KeyAllocator& keys = Keys();
    Locker guard(keys.mutex);
    uint32_t index = key & kIndexMask;
    if (index >= keys.table.size()) return;
    keys.table[index] = keys.freeHead;
    keys.freeHead = index;
}

// ---- thread control ----

void ThreadControlPosix::Configure(const Service::SettingSource& config) {
    int32_t maxFds = -1;
    config.GetInt("MaxFdsPerThread", maxFds);
    if (maxFds <= 0) return;
    // Sets the soft and the hard limit together. The limit applies to the whole process, and a
    // failure is logged without stopping start-up.
    rlimit limit{static_cast<rlim_t>(maxFds), static_cast<rlim_t>(maxFds)};
    Service::Logger* logger = DefaultLogger();
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // Saved at once, since the logging calls may change errno.
        int error = errno;
        if (logger->IsEnabled(Service::Level::Error)) {
            Service::Log(logger, Service::Level::Error,
                         "Failed to set system limit to %1, reason: %2", maxFds,
                         GetErrorText(error));
        }
    } else if (logger->IsEnabled(Service::Level::Info)) {
        Service::Log(logger, Service::Level::Info, "Set system limit to %1", maxFds);
    }
}

// Starts a detached thread, so it cannot be joined and its end has to be signalled by other means.
// The new thread may be running before the caller's reference is set, so the function must not
// rely on that reference.
void ThreadControlPosix::CreateThread(std::function<void()> function, int64_t stackSizeKb,
                                      Ref<Thread>& thread) {
    Ref<ThreadPosix> object(new ThreadPosix());
    auto* record = new StartRecord{object, std::move(function), {}};
    ::getitimer(ITIMER_PROF, &record->profTimer);

    // Multiplying a huge size would overflow, so it saturates. Small sizes are raised: 8 KB gives
    // 8192 bytes, which becomes 16384.
    int64_t bytes = stackSizeKb > INT64_MAX / 1024 ? INT64_MAX : stackSizeKb * 1024;
    size_t stackSize = static_cast<size_t>(std::max<int64_t>(bytes, 16384));
    pthread_attr_t attr;
    // The pthread calls return their error code and do not set errno, hence rc is what gets
    // thrown.
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        delete record;
        throw SystemException(rc);
    }
    rc = pthread_attr_setstacksize(&attr, stackSize);
    pthread_t handle;
    if (rc == 0) rc = pthread_create(&handle, &attr, &StartRoutine, record);
    pthread_attr_destroy(&attr);
    // No thread was started, so the record still belongs to this call.
    if (rc != 0) {
        delete record;
        throw SystemException(rc);
    }
    // From here the record belongs to the new thread.
    rc = pthread_detach(handle);
    if (rc != 0) throw SystemException(rc);
    thread = object.GetPtr();
}

// Names the calling thread. Linux keeps at most 15 characters and cuts the rest silently.
void ThreadControlPosix::SetThreadName(const std::string& name) {
    if (::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0) return;
    int error = errno;
    Service::Logger* logger = DefaultLogger();
    if (logger->IsEnabled(Service::Level::Error)) {
        Service::Log(logger, Service::Level::Error,
                     "prctl(PR_SET_NAME, '%1') failed; errno: %2(%3)", name, error,
                     GetErrorText(error));
    }
}

// Both ends are made non-blocking: a signal must not hang on a full pipe, and draining relies on
// EAGAIN to stop at an empty one. The outputs are set only after both ends succeed.
void ThreadControlPosix::CreateWakeupPipe(int& readDescriptor, int& writeDescriptor) {
    int fds[2];
    if (::pipe(fds) != 0) ThrowSystemException(errno);
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            ThrowSystemException(error);
        }
    }
    readDescriptor = fds[0];
    writeDescriptor = fds[1];
}

void ThreadControlPosix::SignalWakeupPipe(int writeDescriptor) {
    const char byte = 'a';
    for (;;) {
        if (::write(writeDescriptor, &byte, 1) == 1) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;  // a wake-up is already pending
        ThrowSystemException(errno);
    }
}

void ThreadControlPosix::DrainWakeupPipe(int readDescriptor) {
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(readDescriptor, buffer, sizeof buffer);
        // A full buffer may mean more is waiting. With 300 bytes pending, the first read takes 256
        // and the second 44, which ends the loop; with exactly 256, the second read ends it with
        // EAGAIN.
        if (n == static_cast<ssize_t>(sizeof buffer)) continue;
        if (n >= 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        ThrowSystemException(errno);
    }
}

// Waits without a time limit, then fills ready with positions in items, in ascending order, not
// with descriptors. Kind 2 waits for writing, any other kind for reading.
void ThreadControlPosix::DoPoll(const std::vector<PollItem>& items,
                                std::vector<int32_t>& ready) {
    std::vector<pollfd> fds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = items[i].descriptor;
        fds[i].events = items[i].kind == 2 ? POLLOUT : POLLIN;
        fds[i].revents = 0;
    }
    int n;
    for (;;) {
        n = ::poll(fds.data(), fds.size(), -1);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        int error = errno;
        Service::Logger* logger = DefaultLogger();
        if (logger->IsEnabled(Service::Level::Panic)) {
            Service::Log(logger, Service::Level::Panic, "DoPoll exception %1",
                         GetErrorText(error));
        }
        ThrowSystemException(error);
    }
    ready.clear();
    if (n <= 0) return;
    ready.reserve(n);
    // Stops once n entries are found. Errors and hang-ups set revents too, so such items are
    // reported as ready.
    for (size_t i = 0; i < fds.size() && static_cast<int>(ready.size()) < n; ++i) {
        if (fds[i].revents != 0) ready.push_back(static_cast<int32_t>(i));
    }
}

void CreateThreadControl(Ref<ThreadControl>& out) { out = new ThreadControlPosix(); }

// ---- hooks ----

void AddThreadHooks(std::function<void()> onEnlist, std::function<void()> onDelist) {
    Hooks().emplace_back(std::move(onEnlist), std::move(onDelist));
}

void RunThreadEnlistHooks() {
    for (auto& hook : Hooks()) {
        if (hook.first) hook.first();
    }
}

// Runs in the reverse of the order of adding, so a layer that builds on an earlier one is taken
// down before it.
void RunThreadDelistHooks() {
    auto& hooks = Hooks();
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        if (it->second) it->second();
    }
}

// ---- thread state ----

namespace {
ThreadLocalKey ThreadStateKey() {
    static ThreadLocalKey key = AllocThreadLocalKey();
    return key;
}
// Allocated during static initialisation, as the other per-thread keys.
[[maybe_unused]] const ThreadLocalKey g_threadStateKeyAtStart = ThreadStateKey();
}  // namespace

ThreadState::ThreadState() = default;

ThreadState* ThreadState::GetCurrent() {
    Thread* thread = GetCurrentThread();
    ThreadLocalKey key = ThreadStateKey();
    // The cast also yields null for an empty slot, so the first call on a thread falls through and
    // makes the state, which the slot then owns.
    if (auto* state = dynamic_cast<ThreadState*>(thread->GetLocal(key))) return state;
    auto* state = new ThreadState();
    thread->SetLocal(key, state);
    return state;
}

// Both calls act on the calling thread's state, so an index must be popped on the thread that
// pushed it.
int ThreadState::PushMarker(const std::string& name) { return GetCurrent()->Push(name); }

void ThreadState::PopMarker(int index) { GetCurrent()->Pop(index); }

int ThreadState::Push(const std::string& name) {
    // With every slot taken the name is dropped and just counted. The returned MaxMarkers tells
    // Pop to lower that count instead of freeing a slot.
    if (_free == 0) {
        ++_changeCounter;
        ++_overflow;
        ++_changeCounter;
        return MaxMarkers;
    }
    // Set bits are free slots and the lowest is taken: 0b1100 gives index 2 and leaves 0b1000.
    int index = std::countr_zero(_free);
    _free &= ~(1u << index);
    ++_lastSequence;
    // The counter rises once before and once after a change, so a reader comparing values can tell
    // that a marker was altered meanwhile.
    ++_changeCounter;
    Marker& marker = _markers[index];
    // Slots are reused, so the sequence and not the index gives the order of pushing.
    marker.sequence = _lastSequence;
    size_t length = std::min(name.size(), MaxNameLength);
    std::memcpy(marker.name, name.data(), length);
    marker.name[length] = '\0';
    ++_changeCounter;
    return index;
}

void ThreadState::Pop(int index) {
    if (index == MaxMarkers) {
        ++_changeCounter;
        --_overflow;
        ++_changeCounter;
        return;
    }
    if (index < 0 || index > MaxMarkers) return;
    _free |= 1u << index;
    // Numbering restarts once no marker is left, so the next one gets 1.
    if (_free == kAllFree) _lastSequence = 0;
    ++_changeCounter;
    // Zero marks the slot as unused.
    _markers[index].sequence = 0;
    ++_changeCounter;
}

// Has to run on the state's own thread, because it records the calling thread's id. The registry
// gets a weak link, not a counted reference to the state.
void ThreadState::OnFirstReference() {
    Ref<WeakLink> link;
    GetWeakLink(link);
    ThreadStateRegistry::GetInstance()->Register(GetThreadId(), link.GetPtr());
}

ThreadStateRegistry* ThreadStateRegistry::GetInstance() {
    static std::atomic<ThreadStateRegistry*> instance{nullptr};
    ThreadStateRegistry* current = instance.load();
    if (current) return current;
    auto* made = new ThreadStateRegistry();
    made->IncRef();
    ThreadStateRegistry* expected = nullptr;
    // Several threads may each build a registry, but one exchange wins. A loser drops its own and
    // returns the winner's, which the failed exchange has written into expected.
    if (instance.compare_exchange_strong(expected, made)) return made;
    made->DecRef();
    return expected;
}

void ThreadStateRegistry::Register(int64_t threadId, WeakLink* link) {
    Locker guard(*this);
    // The entry counts a reference on the link object itself.
    _entries.emplace(threadId, Ref<WeakLink>(link));
}

size_t ThreadStateRegistry::GetSize() {
    Locker guard(*this);
    return _entries.size();
}

}  // namespace Quillet::System
