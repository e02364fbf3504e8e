#pragma once
// The state behind KvxLroList, for the list's own code and its tests.

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>

#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxScheduler.h"

namespace KvxLroList::Detail {

struct ScheduleContext : public Quillet::ObjectImpl {
    std::list<Quillet::Ref<KvxLRO>> lros;
    uint32_t taken = 0;  // the bucket it is in
};

class KvxLROQueue {
  public:
    void Add(KvxLRO* operation);
    // Null when no operation of the queue is runnable.
    Quillet::Ref<KvxLRO> TakeNext();
    // False when the operation is not in its context's list. The context
    // goes with its last operation, queued or running.
    bool RemoveQueued(KvxLRO* operation);
    // False when its context is in no bucket.
    bool ReleaseRunning(KvxLRO* operation);
    // Moves a context back by one bucket when its operation gives its thread back.
    void ReleaseRequeued(KvxLRO* operation);

    std::map<KvxLRO::SchedulingKey, Quillet::Ref<ScheduleContext>> contexts;
    std::map<uint32_t, std::list<Quillet::Ref<ScheduleContext>>> buckets;
    std::atomic<int32_t> queued{0};

  private:
    void Move(ScheduleContext* context, uint32_t to);
    void Erase(ScheduleContext* context);
};

using TaskSet = std::unordered_map<KvxLroTask*, Quillet::Ref<KvxLroTask>>;

struct CompletedEntry {
    Quillet::Ref<KvxLroTask> task;
    int64_t completedUs;  // monotonic
};

struct State {
    int32_t limit[4] = {5000, 5000, 5000, 5000};
    int32_t reserved[4] = {0, 0, 0, 0};
    int32_t running[4] = {0, 0, 0, 0};
    int32_t threadMax = 32;
    std::atomic<int32_t> threadCount{0};
    std::atomic<int32_t> busyCount{0};
    int64_t completedLifetime = 600;
    int64_t minCompletedLifetime = 60;
    int64_t completedMaxEntries = 200;
    int64_t unregisterLifetime = 600;
    KvxLROQueue queues[4];
    TaskSet queuedTasks;
    TaskSet runningTasks;
    std::deque<CompletedEntry> completed;
    std::deque<CompletedEntry> unregister;
    TaskManager* taskManager = nullptr;
    std::shared_ptr<KvxScheduler::Timer> reapTimer;
    std::shared_ptr<KvxScheduler::Timer> unregisterTimer;
};

State& GetState();
// Caller holds the list lock in write mode.
Quillet::Ref<KvxLRO> PickNext();
// PickNext for an LRO thread, which ends when nothing is runnable: it has then
// left the thread count while the lock is still held, so that a Queue that
// follows does not count it and starts a thread.
Quillet::Ref<KvxLRO> PickNextOrRetire();
// Runs the LRO thread's loop on the calling thread.
void ThreadMainEntry();
// Drops every queue, task and timer; for tests between cases.
void ResetForTest();

}  // namespace KvxLroList::Detail
