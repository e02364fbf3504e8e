/*
 * Wraps a waitable lock with two independent checks: a lock order by rank, and timings of waiting
 * and holding. Both keep their records per thread, so the lists need no lock of their own. Lock
 * checks the rank before it can block and notes the start of holding once it has the lock; Unlock
 * settles both records before it releases. The switches are atomics and can change while locks are
 * held, so the release paths must cope with missing records.
 */
#include "kvx/common/KvxMutex.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxThread.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Backtrace.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

using Quillet::Service::Logger;
namespace Level = Quillet::Service::Level;

// Defined by the object every test binary links (cmake/QelTesting.cmake).
extern "C" [[gnu::weak]] void QelTestBinaryChecksLockOrder();

namespace {
std::atomic<bool> g_profiling{false};
std::atomic<int32_t> g_thresholdMs{1000};

// Debug builds and test binaries check the lock order and stop at a
// violation; the agent's release build neither checks nor stops.
bool CheckedByDefault() {
#ifndef NDEBUG
    return true;
#else
    // A weak function that no linked object defines has a null address, so this is true only in
    // binaries that link the definition.
    return QelTestBinaryChecksLockOrder != nullptr;
#endif
}
std::atomic<bool> g_rankChecking{CheckedByDefault()};
std::atomic<bool> g_rankViolationFatal{CheckedByDefault()};
// The ranked locks this thread holds, in the order it took them.
thread_local std::vector<const KvxMutex*> t_rankedHeld;
thread_local KvxMutex::HeldByThisThreadHook t_heldByThisThread = nullptr;
Logger* g_logger = nullptr;

Logger* MutexLogger() {
    return g_logger ? g_logger : Quillet::Service::GetDefaultLogger();
}
}  // namespace

KvxMutex::KvxMutex(const char* name, int rank)
    : KvxMutex(std::string(name ? name : ""), rank) {}

KvxMutex::KvxMutex(const std::string& name, int rank)
    : _name(name),
      _rank(rank > 0 ? rank : 0),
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

// Joins numbered instances under one statistics name. Text from the last '#' is cut whatever
// follows it: "pool#a" gives "pool". Without a '#', a last '-' is cut only before digits: "pool-7"
// gives "pool", but "pool-a7" stays.
std::string KvxMutex::GetStatsName(const std::string& name) {
    size_t hash = name.rfind('#');
    if (hash != std::string::npos) return name.substr(0, hash);
    size_t dash = name.rfind('-');
    if (dash != std::string::npos &&
        name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
        return name.substr(0, dash);
    return name;
}

void KvxMutex::SetRankChecking(bool on) {
    g_rankChecking = on;
}

bool KvxMutex::IsRankChecking() {
    return g_rankChecking;
}

void KvxMutex::SetRankViolationFatal(bool on) {
    g_rankViolationFatal = on;
}

bool KvxMutex::IsRankViolationFatal() {
    return g_rankViolationFatal;
}

// Swaps this thread's list with the given one and returns the old list, so a caller can set the
// list aside and put it back later.
KvxMutex::RankedHeld KvxMutex::ExchangeRankedHeld(RankedHeld held) {
    t_rankedHeld.swap(held);
    return held;
}

KvxMutex::HeldByThisThreadHook KvxMutex::ExchangeHeldByThisThreadHook(
    HeldByThisThreadHook hook) {
    std::swap(t_heldByThisThread, hook);
    return hook;
}

// Ranks must rise strictly: holding rank 20, a thread may take 30, but 20 or 10 is a violation,
// and so is taking the same ranked lock again. Rank 0 takes no part. When violations are not
// fatal, the first is logged and the lock is recorded all the same.
void KvxMutex::CheckRank() {
    if (_rank == 0 || !IsRankChecking()) return;
    for (const KvxMutex* held : t_rankedHeld) {
        if (held->_rank < _rank) continue;
        QUILLET_LOG(MutexLogger(), Level::Error,
                    "Lock order violated: %1 (rank %2) taken while holding %3 (rank %4)", _name,
                    _rank, held->_name, held->_rank);
        if (IsRankViolationFatal()) {
            // The log may be a file nobody reads when a test dies.
            std::fprintf(
                stderr,
                "Lock order violated: %s (rank %d) taken while holding %s (rank %d)\n",
                _name.c_str(), _rank, held->_name.c_str(), held->_rank);
            std::abort();
        }
        break;
    }
    t_rankedHeld.push_back(this);
}

// Does not look at the checking switch, so a lock recorded before checking was turned off is still
// removed. The search runs from the newest entry, and a lock that was never recorded is simply not
// found.
void KvxMutex::ForgetRank() {
    if (_rank == 0) return;
    auto found = std::find(t_rankedHeld.rbegin(), t_rankedHeld.rend(), this);
    if (found != t_rankedHeld.rend()) t_rankedHeld.erase(std::next(found).base());
}

// A t0 of 0 means that profiling was off at the start, so no wait is reported even if it is turned
// on meanwhile. The warning needs more than the threshold: at 1000 ms, a wait of 1001 ms is logged
// and one of 1000 ms is not.
void KvxMutex::Lock() {
    if (t_heldByThisThread && _lock->IsLockedByCurrentThread()) t_heldByThisThread(*this);
    CheckRank();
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
    ForgetRank();
    _lock->Unlock();
}

// Zero means no time limit, and the result is then true. The wait gives up the lock, so the held
// time is closed before it and starts anew after it; the rank record stays.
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

// Does nothing when this lock is not the newest entry, as when profiling was off at Lock.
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
