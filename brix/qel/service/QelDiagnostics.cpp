/*
 * Backs the diagnostics objects with a tag table, the logger registry and a profiler that writes
 * the performance counters to its own log. The objects are created by their Init functions and
 * kept in one holder per type. The profiler's state is shared by the whole process: Init prepares
 * it, Enable sets the first timer, and each dump sets the next timer for as long as profiling
 * stays enabled. The profile manager object only forwards to that state, so several callers act on
 * the same switch.
 */
#include "brix/qel/service/QelDiagnostics.h"

#include <atomic>
#include <map>

#include "brix/qel/common/QelPaths.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxWorkItem.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/perfCounter/Query.h"
#include "quillet/main/perfCounter/Registry.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// Each type T gets its own holder, which is null until that type's Init assigns it.
template <class T>
Ref<T>& Held() {
    static Ref<T>* held = new Ref<T>;  // released only when the process ends
    return *held;
}

}  // namespace

// The debug tags.

bool QelDebugManager::Init() {
    Ref<QelDebugManager> made(new QelDebugManager());
    Held<QelDebugManager>() = made;
    KvxOstik::RegisterManagedObject(made.GetPtr());
    return true;
}

QelDebugManager::QelDebugManager()
    : KvxMoMutexed(kId), _mutex(new KvxMutex("qelDebugManagerMutex", 0)) {}

// Enabling a tag again replaces its data. The data may be null: the tag then counts as enabled
// although GetTagData returns null, so only IsTagEnabled tells whether a tag is on.
void QelDebugManager::EnableTag(const std::string& tag, Brix::DebugData* additionalData) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    _tags[tag] = additionalData;
}

void QelDebugManager::DisableTag(const std::string& tag) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    _tags.erase(tag);
}

bool QelDebugManager::IsTagEnabled(const std::string& tag) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    return _tags.count(tag) != 0;
}

// The caller gets a Ref of its own, so the data stays valid even if another thread disables the
// tag right afterwards.
void QelDebugManager::GetTagData(const std::string& tag, Ref<Brix::DebugData>& result) {
    KvxMutex::Locker hold(_mutex.GetPtr());
    auto found = _tags.find(tag);
    result = found == _tags.end() ? nullptr : found->second;
}

void QelDebugManager::Reset() {
    KvxMutex::Locker hold(_mutex.GetPtr());
    _tags.clear();
}

// The loggers' levels.

bool LogsvcManager::Init() {
    Held<LogsvcManager>() = new LogsvcManager();
    return true;
}

// Does nothing if Init has not run.
void LogsvcManager::Register() {
    if (Held<LogsvcManager>()) KvxOstik::RegisterManagedObject(Held<LogsvcManager>().GetPtr(), kId);
}

LogsvcManager::LogsvcManager() : KvxMoMutexed(kId) {}

void LogsvcManager::SetLogLevel(const std::string& name, const std::string& level, bool prefix) {
    Quillet::Service::LoggerRegistry::GetInstance().SetLoggerLevel(name, level, prefix);
}

void LogsvcManager::GetLoggers(const std::string& prefix,
                               Ref<Ostik::DataArray<Brix::LogsvcManager_::LogInfo>>& result) {
    // The caller's old array is replaced, and when no logger matches the result is an empty array
    // rather than null.
    result = Ostik::DataArray<Brix::LogsvcManager_::LogInfo>::CreateEmpty();
    for (const auto& [name, level] :
         Quillet::Service::LoggerRegistry::GetInstance().GetLoggerLevels(prefix)) {
        Ref<Brix::LogsvcManager_::LogInfo> info(new Brix::LogsvcManager_::LogInfo());
        info->name = name;
        info->logLevel = level;
        result->elements.emplace_back(info);
    }
}

// The profiler's dump.

namespace QelProfiler {
namespace {

// The flags are atomic because timer steps and callers of Enable or Disable can run at the same
// time. profileLogger is a plain Ref: Init sets it before it sets initialised, and dumps check
// initialised first. The interval is in seconds.
struct State {
    std::atomic<bool> initialised{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> writeInProgress{false};
    std::atomic<uint32_t> dumpInterval{300};
    Ref<Quillet::Service::Logger> profileLogger;
};

State& Profiler() {
    static State* state = new State;
    return *state;
}

Quillet::Service::Logger* FallbackLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "QelProfiler");
        return made;
    }();
    return logger;
}

// Messages about the profiler go to its own log when that exists, otherwise to a module logger
// that is created on first use.
Quillet::Service::Logger* Log() {
    State& state = Profiler();
    return state.profileLogger ? state.profileLogger.GetPtr() : FallbackLogger();
}

// The logger is stored in the last step, so a Quillet exception on the way leaves it null. Status
// messages then use the fallback logger, and dumps write nothing.
void CreateProfileLogger() {
    State& state = Profiler();
    try {
        Quillet::System::RolloverLogWriterSpec spec;
        spec.directory = QelPaths::GetLogDirectory();
        spec.name = "qel-profiler";
        // 5242880 is 5 * 1024 * 1024 bytes.
        spec.maxFileSize = KvxConfig::GetLong(5242880, "profilelog.maxFileSize");
        spec.maxFileNum = static_cast<int32_t>(KvxConfig::GetLong(10, "profilelog.maxFileNum"));
        std::string level;
        KvxConfig::GetString(level, "trivia", "log.level");
        Ref<Quillet::Writer> file;
        Quillet::System::GetSystemFactory()->CreateRolloverLogWriter(spec, file);
        Ref<Quillet::Service::LogWriter> writer;
        Quillet::Service::CreateLogWriter(
            writer, file.GetPtr(), Quillet::Service::ParseLogLevel(level, Level::Trivia, "log.level"));
        Ref<Quillet::Service::Logger> logger;
        Quillet::Service::CreateRootLogger(logger, {{"file", writer}}, "QelProfiler");
        // The level from log.level is given to the writer above, so the filtering by that setting
        // is left to the writer.
        logger->SetLevel(Level::Trivia);
        state.profileLogger = logger;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "[CreateQelProfileLogger] failed to create rollover log writer. Exception: %1",
                    e.what());
    }
}

// Sets one timer step. The handle is not kept, so a step cannot be cancelled from here; the chain
// ends when ProcessDumpProfileData finds profiling disabled.
void ScheduleDump() {
    Ref<Quillet::System::ScheduledItem> item;
    // Widened to 64 bits before the multiplication: 300 seconds give 300000000 microseconds, but
    // 5000 seconds give 5000000000, which no longer fits in 32 bits.
    KvxUtil_ScheduleTimerWrapper([] { ProcessDumpProfileData(); },
                                 int64_t{Profiler().dumpInterval.load()} * 1'000'000, item,
                                 false);
}

void WriteProfileData() {
    State& state = Profiler();
    if (!state.profileLogger) return;
    Ref<Quillet::PerfCounter::Query> query;
    Quillet::PerfCounter::GetRegistry()->CreateRegexQuery(".*", true, query);
    Quillet::PerfCounter::QueryResultMap values;  // ordered by path
    if (query) query->Execute(values);
    std::string text = "BEGIN: Profile data\n";
    // The map is ordered, so the lines of successive dumps are easy to compare. A counter without
    // a result is written as 0.
    for (const auto& [path, result] : values) {
        text += path + " " + std::to_string(result ? result->GetValue() : 0) + "\n";
    }
    text += "END: Profile data\n";
    // The whole dump is one log entry, so other messages cannot land between its lines. It is
    // passed as an argument, not as the format, since counter paths may hold any characters.
    QUILLET_LOG(state.profileLogger.GetPtr(), Level::Info, "%1", text);
}

}  // namespace

// A failure to create the log does not make this fail. Enable comes last because it reads the
// interval and uses the logger.
bool Init() {
    State& state = Profiler();
    CreateProfileLogger();
    const int64_t interval = KvxConfig::GetLong(300, "qel.dumpProfileInterval");
    // Zero or a negative setting falls back to 300, so that the timer cannot fire without a pause;
    // 60 stays 60.
    state.dumpInterval = interval <= 0 ? 300u : static_cast<uint32_t>(interval);
    state.initialised = true;
    if (KvxConfig::GetBool(false, "qel.profile.enabled")) Enable();
    return true;
}

// Writes nothing at once: the first dump comes after one full interval.
void Enable() {
    State& state = Profiler();
    state.enabled = true;
    QUILLET_LOG(Log(), Level::Verbose,
                "[QelProfiler::Enable] QEL profiling enabled. Dump profile data every %1 seconds",
                state.dumpInterval.load());
    ScheduleDump();
}

void Disable() {
    // Cleared before the final dump, which would otherwise schedule another one. If a dump is
    // already running, the final one is skipped.
    Profiler().enabled = false;
    ProcessDumpProfileData();  // the final dump
    QUILLET_LOG(Log(), Level::Verbose, "[QelProfiler::Disable] QEL profiling disabled");
}

bool IsEnabled() {
    return Profiler().initialised && Profiler().enabled;
}

uint32_t GetDumpInterval() {
    return Profiler().dumpInterval;
}

// Called by the timer and directly by Disable, so two calls can meet.
void ProcessDumpProfileData() {
    State& state = Profiler();
    if (!state.initialised) return;
    // exchange returns the old value: the first caller sees false and goes on, a second one sees
    // true and leaves. The second does not schedule anything either, as the running dump does that
    // itself.
    if (state.writeInProgress.exchange(true)) {
        QUILLET_LOG(Log(), Level::Info,
                    "[QelProfiler::ProcessDumpProfileData] Skip writing out profile data as the "
                    "prior write request is in-progress");
        return;
    }
    WriteProfileData();
    state.writeInProgress = false;
    // Checked after the write, so a Disable during a long dump still stops the chain.
    if (state.enabled) ScheduleDump();
}

}  // namespace QelProfiler

bool QelProfileManager::Init() {
    Ref<QelProfileManager> made(new QelProfileManager());
    Held<QelProfileManager>() = made;
    KvxOstik::RegisterManagedObject(made.GetPtr());
    return true;
}

QelProfileManager::QelProfileManager() : KvxMoMutexed(kId) {}

// Works on the published accumulators only; the dump's switch, interval and pending timer stay as
// they are.
void QelProfileManager::Clear() {
    Quillet::PerfCounter::PublishAll(Quillet::PerfCounter::GetPublishedAccumulatorMap());
}

bool QelMoProfiler::Init() {
    Ref<QelMoProfiler> made(new QelMoProfiler());
    Held<QelMoProfiler>() = made;
    KvxOstik::RegisterManagedObject(made.GetPtr());
    return true;
}

// Null before Init. The holder keeps the reference, so the caller gets a plain pointer that it
// must not release.
QelMoProfiler* QelMoProfiler::GetInstance() {
    return Held<QelMoProfiler>().GetPtr();
}

QelMoProfiler::QelMoProfiler() : MoProfiler(kId, Quillet::PerfCounter::GetRegistry()) {}

// This and the next two overrides exist because the interface has them. They answer with a
// NotImplemented fault whatever the arguments, which are not looked at and may be null.
void QelMoProfiler::EnableCollection(Ostik::DataArray<Ostik::MoRef>*) {
    throw Ostik::Fault::NotImplemented::Exception();
}

void QelMoProfiler::DisableCollection(Ostik::DataArray<Ostik::MoRef>*) {
    throw Ostik::Fault::NotImplemented::Exception();
}

std::string QelMoProfiler::GetKvxaObjectScores(Ostik::MoRef*) {
    throw Ostik::Fault::NotImplemented::Exception();
}
