#pragma once
// The process-wide scheduler of long-running operations: four queues by kind,
// LRO threads started on demand up to a maximum with a reserved share for
// each queue, fair picking between callers, queue limits, and the retention
// of finished operations' tasks before they are unregistered.

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "quillet/system/Ref.h"

namespace Ostik {
class MoRef;
}
namespace Quillet::PerfCounter {
class LwStatsBuilderImpl;
}

class KvxLRO;
class KvxLroTask;

namespace KvxLroList {

struct LroThreadUseDescriptor {
    uint32_t minRootLros = 8;
    uint32_t maxRootLros = 32;
    uint32_t reservedLros[4] = {0, 0, 6, 2};
    uint32_t threadsPerLro[4] = {1, 1, 1, 1};
};

// The host program's task manager: told when a task joins or leaves the
// recent tasks.
class TaskManager {
  public:
    virtual void RecordRecentTask(bool added, Ostik::MoRef* task) = 0;

  protected:
    ~TaskManager() = default;
};

void ComputeThreadLimits(uint32_t threadLimit, LroThreadUseDescriptor& descriptor,
                         uint32_t& minThreads, uint32_t& maxThreads);
// Reads the settings and schedules the first unregister pass.
void Init(const LroThreadUseDescriptor& descriptor);
void SetTaskManager(TaskManager* manager);
// The list lock; a task manager takes it for its own state.
std::shared_mutex& GetLock();

// False when the operation's queue is full.
bool Queue(KvxLRO* operation);
void CollectTasks(Ostik::MoRef* entity, std::vector<Quillet::Ref<Ostik::MoRef>>& out);
void ReportStatistics(Quillet::PerfCounter::LwStatsBuilderImpl& builder);

// Used by the operations; the caller holds the list lock in write mode for
// Requeue, Finish, AddCompletedTask and the task sets.
void Requeue(KvxLRO* operation);
void Finish(KvxLRO* operation);
void StartThreadIfNeeded();
void AddCompletedTask(KvxLroTask* task);
void AddQueuedTask(KvxLroTask* task);
void RemoveQueuedTask(KvxLroTask* task);
void AddRunningTask(KvxLroTask* task);
void RemoveRunningTask(KvxLroTask* task);

// Timer and pass bodies, scheduled by the list itself.
void ReapCompletedTask();
void UnregisterTasks();

}  // namespace KvxLroList
