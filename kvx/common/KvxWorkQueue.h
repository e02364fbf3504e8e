#pragma once
// A named queue that runs its functions in order on worker passes handed to
// its scheduler (the agent context's; without one, the process thread
// pool), at most a fixed number at a time. A queue
// with a limit of one serialises its work and may run a post hook after each
// batch: the items queued when the pass looks, and those queued while they
// ran, up to kMaxItemsBeforeHook, so that the hook follows a burst of items
// once. It has no threads of its own and no stop.

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class KvxWorkQueue : public virtual Quillet::ObjectImpl {
  public:
    using WorkFunction = std::function<void()>;
    // The most items a batch takes in before its post hook runs.
    static constexpr size_t kMaxItemsBeforeHook = 64;

    // scheduler, when given, outlives the queue.
    KvxWorkQueue(const std::string& name, int32_t threadLimit,
                 KvxScheduler* scheduler = nullptr);
    KvxWorkQueue(const std::string& name, WorkFunction postHook,
                 KvxScheduler* scheduler = nullptr);

    // Once: unless keepQueued, drops what was queued so far; false when
    // already started.
    bool Start(bool keepQueued);
    void Enqueue(WorkFunction function);
    size_t GetQueueSize();
    const std::string& GetName() const { return _name; }
    // Worker passes scheduled or running.
    int32_t GetNumThreads();
    // Waits (holding nothing) until no pass is scheduled or running, or
    // timeoutMs ran out; true when the queue went idle.
    bool WaitIdle(int64_t timeoutMs);
    // Where waits for the queue's work go: its scheduler, else the
    // process's.
    KvxScheduler& WaitScheduler();

  protected:
    ~KvxWorkQueue() override;
    void SetStatsEnabled(bool on) { _statsEnabled = on; }
    bool IsStatsEnabled() const { return _statsEnabled; }
    // Under the queue's lock.
    bool IsStarted();
    bool HasPostHook() const { return static_cast<bool>(_postHook); }
    KvxMutex* GetLock() { return _lock.GetPtr(); }

  private:
    struct Item {
        WorkFunction function;
        int64_t enqueueTimeUs;
    };

    void ScheduleThreads(int32_t n);
    void WorkerPass();
    void RunItem(Item& item, void* stats);

    Quillet::Ref<KvxMutex> _lock;
    KvxScheduler* const _scheduler;
    std::list<Item> _items;
    WorkFunction _postHook;
    int32_t _numThreads = 0;
    int32_t _threadLimit;
    bool _started = false;
    std::string _name;
    bool _statsEnabled = false;
};
