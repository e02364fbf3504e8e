#pragma once
// Resource checkers watch one resource of the process on a period: above the
// soft limit they warn, above the hard limit they end the process. Each check
// schedules the next on the process thread pool; there is no periodic timer.
// Each kind can also set the matching kernel limit once.

#include <cstdint>
#include <string>

#include "quillet/system/Mutex.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Logger;
class SettingSource;
}  // namespace Quillet::Service

namespace Quillet::System {

class ScheduledItem;

class ResourceChecker : public LockableObjectImpl {
public:
    // Stores period (seconds) and limits (the kind's unit; below 1: none);
    // a system limit above 0 is applied to the kernel at once.
    void Init(int32_t periodSecs, int32_t softLimit, int32_t hardLimit, int32_t systemLimit);
    // Schedules the first check on the calling thread's pool when the period
    // is above 0 and a limit is set; NotInitializedException off the pool.
    void Start();
    // Cancels the pending check; also from inside a check.
    void Stop();
    // One check: the current value against the limits, then the next check
    // when one is still scheduled.
    void DoCheck();
    bool IsScheduled();

    virtual void SetHardLimit(int32_t limit) { _hardLimit = limit; }
    virtual void SetSoftLimit(int32_t limit) { _softLimit = limit; }
    virtual int32_t GetHardLimit() { return _hardLimit; }
    virtual int32_t GetSoftLimit() { return _softLimit; }
    virtual void SetSystemLimit(int32_t limit) = 0;
    virtual int64_t GetCurrentValue() = 0;

protected:
    explicit ResourceChecker(const std::string& loggerName);
    ~ResourceChecker() override;

    Service::Logger* GetLogger() const { return _logger.GetPtr(); }
    // Under the checker's lock.
    void StopLocked();

private:
    void ScheduleLocked();

    Ref<Service::Logger> _logger;
    int32_t _periodSecs = 0;
    int32_t _softLimit = 0;
    int32_t _hardLimit = 0;
    Ref<ScheduledItem> _scheduled;
};

// Open descriptors: only sets RLIMIT_NOFILE; its current value is always 0.
class HandleChecker final : public ResourceChecker {
public:
    HandleChecker();
    void SetSystemLimit(int32_t limit) override;
    int64_t GetCurrentValue() override { return 0; }
};

// Mapped memory in KiB; sets RLIMIT_AS (bytes).
class MemoryChecker final : public ResourceChecker {
public:
    MemoryChecker();
    void SetSystemLimit(int32_t limit) override;
    // A mapping list that cannot be read stops the checker and answers -1.
    int64_t GetCurrentValue() override;
};

void CreateHandleChecker(Ref<ResourceChecker>& out);
void CreateMemoryChecker(Ref<ResourceChecker>& out);

// KiB of the readable mappings in a mapping list in the kernel's format, or
// -1 when it cannot be opened.
int64_t GetMappedMemoryKb(const std::string& path);

// The agent's checkers from its settings: a started memory checker with the
// soft limit "qel.WarnMemInMB" (200) and the hard limit "qel.StopMemInMB"
// (250) in MiB, checking every "qel.memoryCheckerTimeInSecs" (0: never), and
// a handle checker, never started, that sets the descriptor limit to
// "qel.maxFds" (1024).
void StartAgentResourceCheckers(const Service::SettingSource& settings,
                                Ref<ResourceChecker>& memoryChecker,
                                Ref<ResourceChecker>& handleChecker);

}  // namespace Quillet::System
