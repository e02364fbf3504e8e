#pragma once
// The record every thread of the process carries: the operation it runs (its
// operation id and statistics builder), the held-lock stack of KvxMutex and
// its pseudo-random state. Made on first use on each thread.

#include <cstdint>
#include <string>
#include <vector>

namespace Quillet::PerfCounter {
class LwStatsBuilderImpl;
}

class KvxMutex;

struct KvxHeldLock {
    int64_t lockTimeUs;
    KvxMutex* mutex;
};

struct KvxThreadRecord {
    // Set by the operation the thread runs for as long as it runs it.
    const std::string* opId = nullptr;
    Quillet::PerfCounter::LwStatsBuilderImpl* stats = nullptr;
    std::vector<KvxHeldLock> heldLocks;
    uint64_t randomState = 0;
};

KvxThreadRecord& KvxThread_GetRecord();

// Makes the running operation's id and builder the thread's for its scope.
class KvxScopedOperation {
  public:
    KvxScopedOperation(const std::string* opId,
                       Quillet::PerfCounter::LwStatsBuilderImpl* stats);
    KvxScopedOperation(const KvxScopedOperation&) = delete;
    KvxScopedOperation& operator=(const KvxScopedOperation&) = delete;
    ~KvxScopedOperation();

  private:
    const std::string* _previousOpId;
    Quillet::PerfCounter::LwStatsBuilderImpl* _previousStats;
};

// The calling thread's operation id, or a process-wide empty text.
const std::string& KvxUtil_GetCurrentOpId();
// PCG32 (XSH-RR) on the thread's own stream; not a source of secrets.
uint32_t KvxUtil_Random32();
