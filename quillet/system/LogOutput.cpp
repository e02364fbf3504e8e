/*
 * Builds prefixed log lines and delivers them to a named set of writers. A thread gathers a record
 * in its own buffer between Begin and End; one that fits can go out in a single call under a
 * shared hold, while one that overflows takes the output exclusively until End to keep its pieces
 * together. Holds are counted per thread and output, and one atomic word per output sums them over
 * the threads. A failing writer is contained in the delivery loop, so the others still get the
 * record. Line settings are process-wide, and a generation number marks cached prefixes as stale.
 */
#include "quillet/system/LogOutput.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/LogThreadState.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/SyslogWriter.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Thread.h"

namespace Quillet::Service {

namespace {

// ---- line settings ----

std::atomic<bool> g_useOldPrefix{false};
std::atomic<bool> g_fastPath{true};
char g_componentName[49] = "-";
constexpr const char* kOriginator = "Originator";
std::atomic<LogClock> g_clock{nullptr};
std::atomic<LogThreadIdSource> g_threadIdSource{nullptr};
// Moves on with every change of the prefix style or component name, so that
// the threads make their cached prefix tails again. Never 0.
std::atomic<uint32_t> g_lineSettingsGeneration{1};

// Callers store the new setting first: with the other order a thread could cache a tail in the old
// style under the new number and keep it. After 4294967295 the number goes on at 1.
void LineSettingsChanged() {
    uint32_t next = g_lineSettingsGeneration.load() + 1;
    g_lineSettingsGeneration = next == 0 ? 1 : next;
}

// ---- log writers ----

struct LogWriteNoLevel {
    static void Write(Writer& writer, int32_t, const char* text, int32_t length) {
        writer.Write(text, length);
    }
};

struct LogWriteWithLevel {
    static void Write(SyslogWriter& writer, int32_t level, const char* text, int32_t length) {
        writer.WriteWithLevel(level, text, length);
    }
};

// Filters by level and passes the text to the sink through Policy. Write takes no lock of its own:
// the delivering loop calls Lock and Unlock around it. The level is atomic because it is checked
// before that lock is taken.
template <class W, class Policy>
class LogWriterImpl final : public LogWriter, public ObjectImpl {
public:
    LogWriterImpl(W* writer, int32_t level) : _writer(writer), _level(level) {
        System::GetSystemFactory()->CreateMutex(_lock);
    }

    void Write(int32_t level, const char* text, int32_t length) override {
        if (level > _level.load(std::memory_order_relaxed)) return;
        try {
            Policy::Write(*_writer, level, text, length);
        } catch (...) {
            // Continue drops the failure together with the record. Abort tries to close the sink
            // first and ends the process even when that fails too.
            if (_failureAction == Abort) {
                try {
                    _writer->Close();
                } catch (...) {
                }
                System::Abort();
            }
            if (_failureAction == Break) ::raise(SIGTRAP);
        }
    }
    void Close() override { _writer->Close(); }
    Ref<Writer> GetWriter() override { return Ref<Writer>(_writer.GetPtr()); }
    bool IsEnabled(int32_t level) override {
        return level <= _level.load(std::memory_order_relaxed);
    }
    void Lock() override {
        // Nested calls of the holder only raise the depth: two Lock and two Unlock calls take it
        // through 1, 2, 1, 0, and the mutex is released at 0.
        if (!_lock->IsLockedByCurrentThread()) _lock->Lock();
        ++_lockDepth;
    }
    void Unlock() override {
        if (--_lockDepth == 0) _lock->Unlock();
    }
    int32_t GetLevel() const override { return _level.load(std::memory_order_relaxed); }
    void SetLevel(int32_t level) override { _level.store(level, std::memory_order_relaxed); }
    void SetFailureAction(int32_t action) override { _failureAction = action; }

    std::string ToString() const override {
        return GetLevel() != Level::None ? _writer->ToString() : std::string();
    }

private:
    Ref<System::LockableObject> _lock;
    Ref<W> _writer;
    int32_t _lockDepth = 0;  // by the holder only
    std::atomic<int32_t> _level;
    int32_t _failureAction = Continue;
};

// The reference holds until the thread's next Holds or DropHoldsIfIdle.
HoldCounts& Holds(const LogOutput* output) {
    auto& holds = GetThreadLogState().holds;
    for (auto& [held, counts] : holds) {
        if (held == output) return counts;
    }
    return holds.emplace_back(output, HoldCounts()).second;
}

// h refers into the list changed here, so callers must not use it afterwards. The last entry fills
// the gap, as the order of entries has no meaning.
void DropHoldsIfIdle(const LogOutput* output, const HoldCounts& h) {
    if (h.shared != 0 || h.exclusive != 0) return;
    auto& holds = GetThreadLogState().holds;
    for (auto it = holds.begin(); it != holds.end(); ++it) {
        if (it->first == output) {
            *it = holds.back();
            holds.pop_back();
            return;
        }
    }
}

void InitCond(pthread_cond_t* cond) {
    int rc = pthread_cond_init(cond, nullptr);
    if (rc != 0) throw SystemException(rc);
}

}  // namespace

void SetComponentName(const std::string& name) {
    if (name.empty()) {
        throw InvalidArgumentException(
            "Component name is empty string. Must be 1-48 USASCII characters.");
    }
    if (name.size() > 48) {
        throw InvalidArgumentException(
            "Component name is longer than 48 bytes. Must be 1-48 USASCII characters.");
    }
    std::memcpy(g_componentName, name.c_str(), name.size() + 1);
    LineSettingsChanged();
}

std::string GetComponentName() { return g_componentName; }
void SetUseOldLogPrefix(bool useOld) {
    g_useOldPrefix = useOld;
    LineSettingsChanged();
}
bool IsUseOldLogPrefix() { return g_useOldPrefix; }
void SetLogFastPath(bool fast) { g_fastPath = fast; }
bool IsLogFastPath() { return g_fastPath; }
void SetLogClock(LogClock clock) { g_clock = clock; }
void SetLogThreadIdSource(LogThreadIdSource source) { g_threadIdSource = source; }

void CreateLogWriter(Ref<LogWriter>& out, Writer* writer, int32_t level) {
    out = new LogWriterImpl<Writer, LogWriteNoLevel>(writer, level);
}

void CreateSyslogLogWriter(Ref<LogWriter>& out, SyslogWriter* writer, int32_t level) {
    out = new LogWriterImpl<SyslogWriter, LogWriteWithLevel>(writer, level);
}

// ---- output ----

LogOutputImpl::LogOutputImpl() : _traceHistory(new TraceHistory(1024)) {
    InitCond(&_sharedWaiters);
    try {
        InitCond(&_exclusiveWaiters);
    } catch (...) {
        // No destructor runs after a throwing constructor, so the first condition is destroyed by
        // hand.
        pthread_cond_destroy(&_sharedWaiters);
        throw;
    }
}

LogOutputImpl::~LogOutputImpl() {
    for (auto& [name, writer] : _writers) {
        try {
            writer->Close();
        } catch (...) {
        }
    }
    _writers.clear();
    pthread_cond_destroy(&_sharedWaiters);
    pthread_cond_destroy(&_exclusiveWaiters);
}

void CreateLogOutput(Ref<LogOutput>& out) { out = new LogOutputImpl(); }

void LogOutputImpl::WriteRecord(int32_t level, const char* text, int32_t length) {
    if (length < 1) return;
    for (auto& [name, writer] : _writers) {
        // The inner try makes sure that a failed write still reaches Unlock; the outer one catches
        // failures of the level check and the lock, and the loop goes on. Checking the level
        // before locking spares a wait for a writer that would drop the record.
        try {
            if (!writer->IsEnabled(level)) continue;
            writer->Lock();
            try {
                writer->Write(level, text, length);
            } catch (...) {
            }
            writer->Unlock();
        } catch (...) {
        }
    }
}

void LogOutputImpl::WriteRecordShared(int32_t level, const char* text, int32_t length) {
    if (length < 1) return;
    LockShared();
    WriteRecord(level, text, length);
    UnlockShared();
}

namespace {
// With this split 0x100000002 means one exclusive and two shared holds, and a value of
// kOneExclusive or more means that an exclusive hold is active.
constexpr uint64_t kOneExclusive = uint64_t{1} << 32;
constexpr uint64_t kSharedMask = kOneExclusive - 1;
}  // namespace

void LogOutputImpl::LockShared() {
    HoldCounts& h = Holds(this);
    // Nested holds stay in the thread's own count; _holds counts the thread once, however deep it
    // nests. So a thread that already has a shared hold does not wait here.
    if (h.shared > 0) {
        ++h.shared;
        return;
    }
    // Under an exclusive hold of its own a thread takes a shared one at once.
    if (h.exclusive > 0) {
        _holds.fetch_add(1);
    } else {
        uint64_t holds = _holds.load();
        // A failed exchange loads the current value into holds, and the loop judges it anew: an
        // exclusive hold taken meanwhile sends the thread to wait. Threads waiting for an
        // exclusive hold do not keep new shared ones out.
        while (true) {
            if (holds >= kOneExclusive) {
                System::Locker guard(_mutex);
                ++_waiting;
                while ((holds = _holds.load()) >= kOneExclusive) {
                    _mutex.WaitOn(&_sharedWaiters, nullptr);
                }
                --_waiting;
            }
            if (_holds.compare_exchange_weak(holds, holds + 1)) break;
        }
    }
    ++h.shared;
}

void LogOutputImpl::UnlockShared() {
    HoldCounts& h = Holds(this);
    if (h.shared == 0) return;
    if (--h.shared == 0) {
        // The value before the subtraction shows whether this was the last shared hold: a low half
        // of 1 is now 0, and an exclusive waiter may get in. With 3 before, two threads still hold
        // it and nobody is woken.
        uint64_t before = _holds.fetch_sub(1);
        if ((before & kSharedMask) == 1) WakeWaiters();
    }
    DropHoldsIfIdle(this, h);
}

void LogOutputImpl::LockExclusive() {
    HoldCounts& h = Holds(this);
    if (h.exclusive > 0) {
        ++h.exclusive;
        return;
    }
    // A thread that delivers a record under a shared hold may begin and flush
    // a nested record without waiting for itself.
    if (h.shared > 0) {
        // Shared holds of other threads stay active beside this one: it keeps threads without a
        // hold from starting, but does not wait for deliveries already running. Two threads may
        // get here together, and the high half then counts 2.
        _holds.fetch_add(kOneExclusive);
    } else {
        uint64_t free = 0;
        if (!_holds.compare_exchange_strong(free, kOneExclusive)) {
            System::Locker guard(_mutex);
            ++_waiting;
            while (true) {
                // A failed exchange writes the value it found into free. Without the reset the
                // next try would compare with that value and could succeed while others hold the
                // output.
                free = 0;
                if (_holds.compare_exchange_strong(free, kOneExclusive)) break;
                _mutex.WaitOn(&_exclusiveWaiters, nullptr);
            }
            --_waiting;
        }
    }
    ++h.exclusive;
}

void LogOutputImpl::UnlockExclusive() {
    HoldCounts& h = Holds(this);
    if (h.exclusive == 0) return;
    if (--h.exclusive == 0) {
        uint64_t before = _holds.fetch_sub(kOneExclusive);
        // True when this was the last exclusive hold. 0x100000001 before leaves one shared hold,
        // and shared waiters can go on beside it; with two exclusive holds the later release does
        // the waking.
        if (before < 2 * kOneExclusive) WakeWaiters();
    }
    DropHoldsIfIdle(this, h);
}

// A waiter counts itself under the mutex before it looks at the holds, and a
// releaser looks at the count after its release: either the waiter sees the
// release or the releaser sees the waiter, whose wait it then ends under the
// mutex.
void LogOutputImpl::WakeWaiters() {
    if (_waiting.load() == 0) return;
    System::Locker guard(_mutex);
    // One exclusive waiter is enough, as it needs the output to itself, while shared ones can go
    // on together. A waiter that finds the output taken again goes back to waiting.
    pthread_cond_signal(&_exclusiveWaiters);
    pthread_cond_broadcast(&_sharedWaiters);
}

void LogOutputImpl::Close() {
    LockExclusive();
    for (auto& [name, writer] : _writers) {
        try {
            writer->Close();
        } catch (...) {
        }
    }
    _writers.clear();
    UnlockExclusive();
}

void LogOutputImpl::AddWriter(const std::string& name, LogWriter* writer) {
    LockExclusive();
    bool added = _writers.emplace(name, Ref<LogWriter>(writer)).second;
    UnlockExclusive();
    if (!added) throw AlreadyExistsException();
}

bool LogOutputImpl::RemoveWriter(const std::string& name, Ref<LogWriter>& writer) {
    LockExclusive();
    auto it = _writers.find(name);
    bool found = it != _writers.end();
    if (found) {
        writer = it->second;
        _writers.erase(it);
    }
    UnlockExclusive();
    return found;
}

bool LogOutputImpl::HasWriter(const std::string& name) {
    LockShared();
    bool found = _writers.count(name) != 0;
    UnlockShared();
    return found;
}

bool LogOutputImpl::IsEnabled(int32_t level) {
    LockShared();
    bool enabled = false;
    for (auto& [name, writer] : _writers) {
        if (writer->IsEnabled(level)) {
            enabled = true;
            break;
        }
    }
    UnlockShared();
    return enabled;
}

void LogOutputImpl::FlushWriters() {
    for (auto& [name, writer] : _writers) {
        try {
            writer->Lock();
            try {
                writer->GetWriter()->Flush();
            } catch (...) {
            }
            writer->Unlock();
        } catch (...) {
        }
    }
}

// ---- record buffers ----

TlsBufferedLogWriter::TlsBufferedLogWriter() {
    LogThreadIdSource source = g_threadIdSource.load();
    _threadId = source ? source() : System::GetThreadId();
}

void TlsBufferedLogWriter::Write(const char* data, int32_t length) {
    if (!data || length <= 0) return;
    if (_used + length >= BufferSize + 1) {
        Flush();
        // After the flush the buffer is empty and the output held exclusively, so a piece of 1024
        // bytes or more goes straight to the writers, in its place behind the flushed text. A
        // shorter one starts the buffer anew.
        if (length > 1023) {
            _output->WriteRecord(_recordLevel, data, length);
            return;
        }
        std::memcpy(_buffer, data, length);
    } else {
        std::memcpy(_buffer + _used, data, length);
    }
    _used += length;
}

void TlsBufferedLogWriter::Flush() {
    if (!_output) return;
    // The hold stays until End, because more pieces of the record may follow. It is taken even
    // with an empty buffer, since End calls FlushWriters under it.
    if (!_exclusiveHeld) {
        _output->LockExclusive();
        _exclusiveHeld = true;
    }
    if (_used > 0) _output->WriteRecord(_recordLevel, _buffer, static_cast<int32_t>(_used));
    _used = 0;
}

void TlsBufferedLogWriter::Begin(LogOutput* output, int32_t level,
                                 const std::string& loggerName) {
    _output = output;
    _recordLevel = level;
    _used = 0;
    WritePrefix(loggerName, level);
}

void TlsBufferedLogWriter::End() {
    try {
        // A record still wholly in the buffer goes out under a shared hold, and the writers are
        // not flushed. Otherwise the rest is delivered under the exclusive hold and the writers
        // are flushed before it is given back.
        if (IsLogFastPath() && !_exclusiveHeld) {
            _output->WriteRecordShared(_recordLevel, _buffer, static_cast<int32_t>(_used));
        } else {
            Flush();
            _output->FlushWriters();
        }
    } catch (...) {
    }
    if (_exclusiveHeld) {
        _output->UnlockExclusive();
        _exclusiveHeld = false;
    }
    _used = 0;
    _output = nullptr;
}

void TlsBufferedLogWriter::WritePrefix(const std::string& loggerName, int32_t level) {
    LogClock clock = g_clock.load();
    if (clock) {
        _time.Set(clock());
    } else {
        _time.SetLocal(System::GetWallClockUs());
    }
    // The time and the tail together are cut to 129 bytes.
    constexpr int32_t kPrefixMax = 129;
    const std::string& tail = PrefixTail(level);
    int32_t timeLength = _time.GetLength();
    Write(_time.GetText(), timeLength);
    // A time of 29 bytes leaves room for 100 bytes of the tail. The logger name and the context
    // after it are not cut.
    Write(tail.data(), static_cast<int32_t>(std::min<size_t>(tail.size(), kPrefixMax - timeLength)));
    Write(loggerName.data(), static_cast<int32_t>(loggerName.size()));
    // For thread 42, a level named info and logger Main, the old style gives " [00042 info 'Main']
    // " and the new one, with component "-", " info -[00042] [Originator@4417 sub=Main] ". Context
    // pairs go before the closing bracket.
    if (IsUseOldLogPrefix()) Write("'", 1);
    for (const auto& [key, value] : GetThreadLogState().context) {
        Write(" ", 1);
        Write(key.data(), static_cast<int32_t>(key.size()));
        Write("=", 1);
        Write(value.data(), static_cast<int32_t>(value.size()));
    }
    Write("] ", 2);
}

const std::string& TlsBufferedLogWriter::PrefixTail(int32_t level) {
    uint32_t generation = g_lineSettingsGeneration.load(std::memory_order_relaxed);
    if (generation != _tailsGeneration) {
        for (std::string& tail : _tails) tail.clear();
        _tailsGeneration = generation;
    }
    static thread_local std::string uncached;
    // Levels 0 to 7 have a cached tail each; for another level the text is made at every call, in
    // a string that the thread's next such call overwrites.
    std::string& tail = level >= 0 && level < 8 ? _tails[level] : uncached;
    if (!tail.empty() && &tail != &uncached) return tail;
    char text[130];
    int n;
    const char* levelName = GetLevelName(level).c_str();
    if (IsUseOldLogPrefix()) {
        n = std::snprintf(text, sizeof text, " [%5.5ld %s '", static_cast<long>(_threadId),
                          levelName);
    } else {
        n = std::snprintf(text, sizeof text, " %s %s[%5.5ld] [%s@4417 sub=", levelName,
                          g_componentName, static_cast<long>(_threadId), kOriginator);
    }
    // snprintf returns the length of the uncut text: 200 is reduced to the 129 bytes that fit. An
    // error gives an empty tail, which counts as not cached and is made again next time.
    tail.assign(text, n > 0 ? std::min<size_t>(n, sizeof text - 1) : 0);
    return tail;
}

// ---- line times ----

void LogTimeText::SetLocal(int64_t micros) {
    int64_t second = micros / 1000000;
    int64_t rest = micros % 1000000;
    // Division rounds towards zero: -1 gives second 0 and rest -1, corrected to second -1 and rest
    // 999999, so the line shows .999.
    if (rest < 0) {
        rest += 1000000;
        --second;
    }
    // The local offset moves only at a whole second.
    if (second != _second || !_valid) {
        Set(System::DateTime(micros, true));
        _second = second;
        return;
    }
    SetMilliseconds(static_cast<int32_t>(rest / 1000));
}

void LogTimeText::Set(const System::DateTime& t) {
    const System::DateTime& k = _key;
    bool same = _valid && t.century == k.century && t.year == k.year && t.month == k.month &&
                t.day == k.day && t.hour == k.hour && t.minute == k.minute &&
                t.second == k.second && t.offset == k.offset;
    if (!same) {
        char date[12];
        char time[16];
        t.FormatDate(date, sizeof date);
        t.FormatTime(time, sizeof time);
        std::string zone = t.FormatZone();
        // "CCYY-MM-DD" "T" "HH:MM:SS.mmm" zone
        std::memcpy(_text, date, 10);
        _text[10] = 'T';
        std::memcpy(_text + 11, time, 12);
        std::memcpy(_text + 23, zone.data(), zone.size());
        _length = static_cast<int32_t>(23 + zone.size());
        _key = t;
        _valid = true;
        // The text may now show a time that did not come from SetLocal, so its next call must not
        // match an old second. SetLocal stores its own second after this.
        _second = INT64_MIN;
    }
    // 1000 would make the hundreds digit '0' plus 10, which is a colon, so larger values stop at
    // 999.
    SetMilliseconds(t.milliseconds > 999 ? 999 : t.milliseconds);
}

// Overwrites only the three digits after the point: 11 bytes of date and "T" and 9 of "HH:MM:SS."
// lead to index 20. 45 is written as 045.
void LogTimeText::SetMilliseconds(int32_t ms) {
    _text[20] = static_cast<char>('0' + ms / 100);
    _text[21] = static_cast<char>('0' + ms / 10 % 10);
    _text[22] = static_cast<char>('0' + ms % 10);
}

// ---- early log hand-over ----

void DumpEarlyLogs(int32_t level) {
    Logger* logger = GetDefaultLogger();
    LogOutput* output = logger->GetOutput();
    Ref<LogWriter> early;
    // Taken out first, so that the markers and the text do not go back into the writer they come
    // from. Without such a writer there is nothing to hand over.
    if (!output->RemoveWriter("EarlyInit", early)) return;
    bool markers = level >= Level::Verbose;
    if (markers) {
        Log(logger, Level::Verbose, "-- BEGIN -- Dumping early logs");
    }
    std::string text = early->ToString();
    if (!text.empty()) {
        // WriteRecord relies on the caller's hold. The whole text goes out as one record at info,
        // whatever its lines were logged at, so a writer set below info does not get it.
        output->LockExclusive();
        output->WriteRecord(Level::Info, text.data(), static_cast<int32_t>(text.size()));
        output->UnlockExclusive();
    }
    if (markers) {
        Log(logger, Level::Verbose, "-- FINISH -- Dumping early logs");
    }
}

}  // namespace Quillet::Service

namespace Quillet::System {

namespace {
std::atomic<const Service::SettingSource*> g_defaultLogPathSettings{nullptr};
}

void SetDefaultLogPathSettings(const Service::SettingSource* settings) {
    g_defaultLogPathSettings = settings;
}

std::string GetDefaultLogPath(const std::string& fileName) {
    std::string path = "/var/log/tolvex/";
    if (const Service::SettingSource* settings = g_defaultLogPathSettings.load()) {
        std::string configured;
        if (settings->GetString("defaultLogPath", configured) && !configured.empty()) {
            path = configured;
        }
    }
    if (path.empty() || path.back() != '/') path += '/';
    return path + fileName;
}

}  // namespace Quillet::System
