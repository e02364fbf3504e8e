#pragma once
// Threads: the thread object with its per-thread storage of counted values
// under process-wide keys, thread identifiers, the thread control through
// which every thread of the system is started, the enlist and delist hooks,
// and the per-thread marker table.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::Service {
class SettingSource;
}

namespace Quillet::System {

// (version << 17) | index; the version is never 0.
using ThreadLocalKey = uint32_t;

class Thread : public virtual Object {
public:
    // Continues after a signal with the remaining time.
    virtual void Sleep(int64_t microseconds) = 0;
    // True when the descriptor became readable (or reported an error or
    // hang-up); the first form waits without limit, the second answers false
    // after the time-out (a negative one waits without limit).
    virtual bool WaitForReadable(int descriptor) = 0;
    virtual bool WaitForReadable(int descriptor, int64_t microseconds) = 0;
    // Storage of the owning thread only; null beyond what was ever stored.
    virtual Object* GetLocal(ThreadLocalKey key) = 0;
    virtual void SetLocal(ThreadLocalKey key, Object* value) = 0;

protected:
    virtual ~Thread() = default;
};

class ThreadPosix final : public Thread, public ObjectImpl {
public:
    void Sleep(int64_t microseconds) override;
    bool WaitForReadable(int descriptor) override;
    bool WaitForReadable(int descriptor, int64_t microseconds) override;
    Object* GetLocal(ThreadLocalKey key) override;
    void SetLocal(ThreadLocalKey key, Object* value) override;

    // Hands the storage out, leaving it empty (the thread-exit clean-up).
    void ReleaseStorage();

private:
    struct Entry {
        Ref<Object> value;
        uint32_t version = 0;
    };
    std::vector<Entry> _storage;
};

// The calling thread's object; a thread not started by the thread control
// gets an adopting object on its first call. Not counted for the caller.
Thread* GetCurrentThread();
// The kernel thread id of the calling thread, fetched once.
int64_t GetThreadId();

ThreadLocalKey AllocThreadLocalKey();
void FreeThreadLocalKey(ThreadLocalKey key);

class ThreadControl : public virtual Object {
public:
    struct PollItem {
        int32_t descriptor;
        int32_t kind;  // 2 waits for output, anything else for input
    };

    // Reads "MaxFdsPerThread" (default -1); above 0 it becomes the process's
    // descriptor limit.
    virtual void Configure(const Service::SettingSource& config) = 0;
    virtual void OnPoolShutdown() = 0;
    // Platform capability bits; none here.
    virtual int32_t GetCapabilities() = 0;
    // Starts a detached thread running function with a stack of at least
    // 16 KiB; failures throw SystemException and start nothing.
    virtual void CreateThread(std::function<void()> function, int64_t stackSizeKb,
                              Ref<Thread>& thread) = 0;
    virtual void OnThreadEnlisted() = 0;
    virtual void OnThreadDelisted() = 0;
    // Names the calling thread; a refusal is logged, not thrown.
    virtual void SetThreadName(const std::string& name) = 0;
    virtual int32_t GetMaxPollDescriptors() = 0;
    virtual void CreateWakeupPipe(int& readDescriptor, int& writeDescriptor) = 0;
    virtual void SignalWakeupPipe(int writeDescriptor) = 0;
    virtual void DrainWakeupPipe(int readDescriptor) = 0;
    // One poll without time-out; ready receives the indexes of the items
    // with events, in item order.
    virtual void DoPoll(const std::vector<PollItem>& items, std::vector<int32_t>& ready) = 0;

protected:
    virtual ~ThreadControl() = default;
};

class ThreadControlPosix final : public ThreadControl, public ObjectImpl {
public:
    void Configure(const Service::SettingSource& config) override;
    void OnPoolShutdown() override {}
    int32_t GetCapabilities() override { return 0; }
    void CreateThread(std::function<void()> function, int64_t stackSizeKb,
                      Ref<Thread>& thread) override;
    void OnThreadEnlisted() override {}
    void OnThreadDelisted() override {}
    void SetThreadName(const std::string& name) override;
    int32_t GetMaxPollDescriptors() override { return 8192; }
    void CreateWakeupPipe(int& readDescriptor, int& writeDescriptor) override;
    void SignalWakeupPipe(int writeDescriptor) override;
    void DrainWakeupPipe(int readDescriptor) override;
    void DoPoll(const std::vector<PollItem>& items, std::vector<int32_t>& ready) override;
};

void CreateThreadControl(Ref<ThreadControl>& out);

// Run by the thread pool when a thread enlists (in order of addition) and
// delists (in reverse order). Added during start-up, before threads enlist.
void AddThreadHooks(std::function<void()> onEnlist, std::function<void()> onDelist);
void RunThreadEnlistHooks();
void RunThreadDelistHooks();

// What a thread is doing, as a table of up to 16 named markers that pieces of
// work push and pop in matched pairs.
class ThreadState final : public WeakLinkableImpl<ObjectImpl> {
public:
    static constexpr int MaxMarkers = 16;
    static constexpr size_t MaxNameLength = 255;

    // The calling thread's state, made on first use.
    static ThreadState* GetCurrent();
    // The marker's index, or 16 when the table was full.
    static int PushMarker(const std::string& name);
    static void PopMarker(int index);

    uint32_t GetChangeCounter() const { return _changeCounter; }
    uint64_t GetOverflow() const { return _overflow; }
    uint64_t GetSequence(int index) const { return _markers[index].sequence; }
    const char* GetName(int index) const { return _markers[index].name; }

protected:
    void OnFirstReference() override;

private:
    ThreadState();

    struct Marker {
        uint64_t sequence = 0;
        char name[MaxNameLength + 1] = {};
    };

    int Push(const std::string& name);
    void Pop(int index);

    uint32_t _changeCounter = 0;
    Marker _markers[MaxMarkers];
    uint64_t _overflow = 0;
    uint64_t _lastSequence = 0;
    // Bit i set while marker i is free: a thread's state makes no allocation
    // per marker, and a pool that grew through a burst keeps many states.
    static constexpr uint32_t kAllFree = (1u << MaxMarkers) - 1;
    uint32_t _free = kAllFree;
};

class ThreadStateRegistry final : public LockableObjectImpl {
public:
    static ThreadStateRegistry* GetInstance();

    void Register(int64_t threadId, WeakLink* link);
    size_t GetSize();

private:
    struct EntryLess {
        bool operator()(const std::pair<int64_t, Ref<WeakLink>>& a,
                        const std::pair<int64_t, Ref<WeakLink>>& b) const {
            if (a.first != b.first) return a.first < b.first;
            return a.second.GetPtr() < b.second.GetPtr();
        }
    };
    std::set<std::pair<int64_t, Ref<WeakLink>>, EntryLess> _entries;
};

}  // namespace Quillet::System
