#include "kvx/common/KvxMutex.h"

#include <atomic>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxThread.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Backtrace.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

using Quillet::Service::Logger;
namespace Level = Quillet::Service::Level;

namespace {
std::atomic<bool> g_profiling{false};
std::atomic<int32_t> g_thresholdMs{1000};
Logger* g_logger = nullptr;

Logger* MutexLogger() {
    return g_logger ? g_logger : Quillet::Service::GetDefaultLogger();
}
}  // namespace

KvxMutex::KvxMutex(const char* name, int rank)
    : KvxMutex(std::string(name ? name : ""), rank) {}

KvxMutex::KvxMutex(const std::string& name, int /*rank*/)
    : _name(name),
      _statsName(GetStatsName(name)),
      _lock(new Quillet::System::WaitableObjectImpl) {}

void KvxMutex::Init() {
    if (!g_logger) Quillet::Service::MakeModuleLogger(g_logger, "KvxMutex");
    g_thresholdMs.store(static_cast<int32_t>(
        KvxConfig::GetLong(g_thresholdMs.load(), "trace.mutex.toleranceThresholdMS")));
}

void KvxMutex::SetProfiling(bool on) {
    g_profiling.store(on);
}
bool KvxMutex::IsProfiling() {
    return g_profiling.load(std::memory_order_relaxed);
}
void KvxMutex::SetThresholdMs(int32_t ms) {
    g_thresholdMs.store(ms);
}
int32_t KvxMutex::GetThresholdMs() {
    return g_thresholdMs.load(std::memory_order_relaxed);
}

std::string KvxMutex::GetStatsName(const std::string& name) {
    size_t hash = name.rfind('#');
    if (hash != std::string::npos) return name.substr(0, hash);
    size_t dash = name.rfind('-');
    if (dash != std::string::npos &&
        name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
        return name.substr(0, dash);
    return name;
}

void KvxMutex::Lock() {
    int64_t t0 = IsProfiling() ? Quillet::System::GetMonotonicTimeUs() : 0;
    _lock->Lock();
    if (t0 != 0 && IsProfiling()) {
        int64_t contention = (Quillet::System::GetMonotonicTimeUs() - t0) / 1000;
        if (contention > GetThresholdMs())
            QUILLET_LOG(MutexLogger(), Level::Warning,
                        "Mutex acquisition for %1 took %2 ms", _name, contention);
        AddCounters(contention, "/Contention/TotalTime");
    }
    if (IsProfiling()) PushHeld();
}

void KvxMutex::Unlock() {
    PopHeld();
    _lock->Unlock();
}

bool KvxMutex::Wait(int64_t ms) {
    PopHeld();
    bool woken;
    if (ms == 0) {
        _lock->Wait();
        woken = true;
    } else {
        woken = _lock->TimedWait(ms * 1000);
    }
    if (IsProfiling()) PushHeld();
    return woken;
}

void KvxMutex::Notify() {
    _lock->Notify();
}
void KvxMutex::NotifyAll() {
    _lock->NotifyAll();
}
bool KvxMutex::IsLockedByCurrentThread() const {
    return _lock->IsLockedByCurrentThread();
}

void KvxMutex::PushHeld() {
    KvxThread_GetRecord().heldLocks.push_back(
        {Quillet::System::GetMonotonicTimeUs(), this});
}

void KvxMutex::PopHeld() {
    std::vector<KvxHeldLock>& held = KvxThread_GetRecord().heldLocks;
    if (held.empty() || held.back().mutex != this) return;
    int64_t since = held.back().lockTimeUs;
    held.pop_back();
    int64_t ms = (Quillet::System::GetMonotonicTimeUs() - since) / 1000;
    if (ms > GetThresholdMs()) {
        Logger* logger = MutexLogger();
        QUILLET_LOG(logger, Level::Warning, "Mutex %1 locked for %2 ms", _name, ms);
        if (logger->IsEnabled(Level::Verbose)) {
            try {
                Quillet::Ref<Quillet::System::Backtrace> trace =
                    Quillet::System::CaptureBacktrace();
                Log(logger, Level::Verbose, "Backtrace: ***WARNING***\n%1",
                    trace ? trace->ToString() : std::string());
            } catch (...) {
            }
        }
    }
    AddCounters(ms, "/Locked/TotalTime");
}

void KvxMutex::AddCounters(int64_t ms, const char* suffix) {
    if (ms < 0) return;
    try {
        Quillet::PerfCounter::LwStatsBuilderImpl& stats = KvxProfiler::GetStats();
        auto& meters = Quillet::PerfCounter::MeterFactory();
        stats.SetValue("OpKvxMutex/Name='" + _statsName + "'" + suffix, ms, meters);
        stats.PushGroup();
        stats.SetValue("KvxMutex/Name='" + _statsName + "'" + suffix, ms, meters);
        stats.PopGroup();
    } catch (...) {
        // Lock and Unlock never throw.
    }
}
