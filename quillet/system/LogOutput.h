#pragma once
// Log outputs and log writers. An output holds named log writers, each of
// which filters by level and writes to one sink. Whole records are delivered
// under a shared hold by any number of threads at once, serialised only at
// each writer; a record delivered in pieces, flushing and changes of the
// writer set run under an exclusive hold. Holds nest per thread.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "quillet/system/DateTime.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/TraceHistory.h"
#include "quillet/system/Writer.h"

namespace Quillet {
class SyslogWriter;
}

namespace Quillet::Service {

class SettingSource;

class LogWriter : public virtual Object {
public:
    // Passes the record on when its level is admitted; a failing underlying
    // writer is handled by the failure action.
    virtual void Write(int32_t level, const char* text, int32_t length) = 0;
    virtual void Close() = 0;
    virtual Ref<Writer> GetWriter() = 0;
    virtual bool IsEnabled(int32_t level) = 0;
    // Re-entrant for the holding thread, so that a record logged from inside
    // a writer reaches it again.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    virtual int32_t GetLevel() const = 0;
    virtual void SetLevel(int32_t level) = 0;
    // What a failed write does.
    enum FailureAction : int32_t { Continue = 0, Break = 1, Abort = 2 };
    virtual void SetFailureAction(int32_t action) = 0;

protected:
    virtual ~LogWriter() = default;
};

class LogOutput : public virtual Object {
public:
    // Delivers without a hold: the caller holds the output exclusively or is
    // alone with it.
    virtual void WriteRecord(int32_t level, const char* text, int32_t length) = 0;
    virtual void WriteRecordShared(int32_t level, const char* text, int32_t length) = 0;
    // Closes every writer and removes them all.
    virtual void Close() = 0;
    // The output's history of 1024 entries; it lives as long as the output.
    virtual TraceHistory* GetTraceHistory() = 0;
    // Throws AlreadyExistsException when the name is taken.
    virtual void AddWriter(const std::string& name, LogWriter* writer) = 0;
    virtual bool RemoveWriter(const std::string& name, Ref<LogWriter>& writer) = 0;
    virtual bool HasWriter(const std::string& name) = 0;
    virtual void LockExclusive() = 0;
    virtual void UnlockExclusive() = 0;
    virtual void LockShared() = 0;
    virtual void UnlockShared() = 0;
    // Flushes the underlying writer of every log writer.
    virtual void FlushWriters() = 0;
    // Whether some writer admits level.
    virtual bool IsEnabled(int32_t level) = 0;

protected:
    virtual ~LogOutput() = default;
};

class LogOutputImpl final : public LogOutput, public ObjectImpl {
public:
    LogOutputImpl();
    ~LogOutputImpl() override;

    void WriteRecord(int32_t level, const char* text, int32_t length) override;
    void WriteRecordShared(int32_t level, const char* text, int32_t length) override;
    void Close() override;
    TraceHistory* GetTraceHistory() override { return _traceHistory.GetPtr(); }
    void AddWriter(const std::string& name, LogWriter* writer) override;
    bool RemoveWriter(const std::string& name, Ref<LogWriter>& writer) override;
    bool HasWriter(const std::string& name) override;
    void LockExclusive() override;
    void UnlockExclusive() override;
    void LockShared() override;
    void UnlockShared() override;
    void FlushWriters() override;
    bool IsEnabled(int32_t level) override;

private:
    // Wakes the waiters for a hold when one may be free.
    void WakeWaiters();

    std::map<std::string, Ref<LogWriter>> _writers;  // changed under an exclusive hold
    Ref<TraceHistory> _traceHistory;
    // Active exclusive holds in the high 32 bits, shared ones in the low: a
    // free hold is taken without the mutex, which only waiting needs.
    std::atomic<uint64_t> _holds{0};
    std::atomic<int32_t> _waiting{0};  // threads waiting, changed under _mutex
    System::Mutex _mutex;
    pthread_cond_t _sharedWaiters;
    pthread_cond_t _exclusiveWaiters;
};

void CreateLogOutput(Ref<LogOutput>& out);

// A log writer over a plain writer, or over a syslog writer (which is given
// the record's level).
void CreateLogWriter(Ref<LogWriter>& out, Writer* writer, int32_t level);
void CreateSyslogLogWriter(Ref<LogWriter>& out, SyslogWriter* writer, int32_t level);

// The line settings, written once at start-up before the modules run.
// The component name is 1 to 48 bytes; others throw InvalidArgumentException.
void SetComponentName(const std::string& name);
std::string GetComponentName();
void SetUseOldLogPrefix(bool useOld);
bool IsUseOldLogPrefix();
void SetLogFastPath(bool fast);
bool IsLogFastPath();

// The local time of line prefixes.
using LogClock = System::DateTime (*)();
using LogThreadIdSource = int64_t (*)();
// Replace the local clock and the kernel thread id in line prefixes (null
// restores them); a thread's id is read when it first logs.
void SetLogClock(LogClock clock);
void SetLogThreadIdSource(LogThreadIdSource source);

// Moves the text of "EarlyInit" from the default logger's output into its
// configured writers, between "-- BEGIN --" and "-- FINISH --" lines when
// level is verbose or more. The set-up passes the configured level: the
// default logger is still at its start level when the hand-over runs.
void DumpEarlyLogs(int32_t level);

}  // namespace Quillet::Service

namespace Quillet::System {
// fileName in the configured "defaultLogPath", or "/var/log/tolvex/".
std::string GetDefaultLogPath(const std::string& fileName);
// Where GetDefaultLogPath reads "defaultLogPath" once the application has
// finished its initialisation; null before.
void SetDefaultLogPathSettings(const Service::SettingSource* settings);
}  // namespace Quillet::System
