#pragma once
// State dumps: the reasons a dump is asked for, and the writer of dumps
// that go to the dump log "QelDump" (rolling files "qelDump" in the dump
// directory, optionally syslog). The writer collects text and hands it to
// the log as whole lines, one record per flush; it has no lock of its own,
// since only one dump is written at a time.

#include <cstdint>
#include <functional>
#include <optional>

#include "brix/qel/common/AgentContext.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduledSingleCallback.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Brix::Service::DumpQelState {

enum DumpRequestReason : uint32_t {
    User = 0,
    FailoverStart = 1,
    FailoverEnd = 2,
    Isolation = 3,
    Partition = 4,
};
// Any unknown value reads "User".
const char* ReasonName(uint32_t reason);

// The SIGUSR2 poll: a set QelDumpRequested becomes a User dump into the dump
// log of agent's service object; then it runs again after the poll interval,
// on agent's timers. First run by the service object's start.
void ProcessStateDumpRequest(Quillet::Ref<Brix::AgentContext> agent);

// An automatic dump, through the spaced runs of the service object in peers,
// an agent's own; returns at once, and does nothing before the service
// object exists.
void RequestDump(Brix::AgentPeers& peers, uint32_t reason);

}  // namespace Brix::Service::DumpQelState

class QelDumpWriter : public Quillet::Writer, public Quillet::ObjectImpl {
  public:
    static constexpr uint32_t kBufferSize = 10240;

    explicit QelDumpWriter(Quillet::Service::Logger* logger) : _logger(logger) {}

    // A piece of kBufferSize - 1 bytes or more goes to the log at once.
    void Write(const char* data, int32_t length) override;
    void Flush() override;
    void Close() override { Flush(); }
    // Logs up to the last line feed and keeps the rest for the next record.
    void FlushLines();

  private:
    void Log(const char* data, uint32_t length);

    char _buffer[kBufferSize];
    uint32_t _used = 0;
    Quillet::Ref<Quillet::Service::Logger> _logger;
};

// The runs of automatic dumps on a timer, at most one at a time
// (KvxScheduledSingleCallback): a request while one waits to run adds
// nothing, a request while one runs makes exactly one more run right after
// it, and a request within the spacing of the last run's start is dropped.
// The fields change under the mutex "QelDumpCallback"; the function runs
// without it.
class QelDumpCallback : public Quillet::ObjectImpl {
  public:
    using Function = std::function<void()>;

    // The runs and their start times are on timers, which outlive the
    // callback (null: the process-wide scheduler).
    explicit QelDumpCallback(Function function, KvxScheduler* timers = nullptr);

    // Replaces the function that the next run calls.
    void SetFunction(Function function);
    // Requests a run unless one is requested already; dropped when the last
    // run started less than spacingUs before nowUs (monotonic microseconds).
    // True when this request made or kept a run.
    bool Request(int64_t nowUs, int64_t spacingUs);
    void SetMinInterval(int64_t us);
    int64_t GetMinInterval();
    // Refuses further runs and waits until a running one has returned.
    void Stop();

  private:
    void Run();

    Function _function;
    KvxScheduler& _timers;
    bool _running = false;
    bool _stopped = false;
    Quillet::Ref<KvxMutex> _mutex;
    Quillet::Ref<KvxScheduledSingleCallback> _runs;
    // Empty until the first run: nothing throttles a dump soon after boot.
    std::optional<int64_t> _lastStart;
    int64_t _minInterval = 0;
};
