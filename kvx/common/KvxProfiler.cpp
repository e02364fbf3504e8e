#include "kvx/common/KvxProfiler.h"

#include "kvx/common/KvxThread.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using Quillet::PerfCounter::LwStatsBuilderImpl;
using Quillet::Service::Logger;
namespace Level = Quillet::Service::Level;

namespace KvxProfiler {

namespace {
Logger* g_logger = nullptr;
}

LwStatsBuilderImpl& GetGlobalStats() {
    try {
        return Quillet::PerfCounter::GetThreadStatsBuilder(
            Quillet::PerfCounter::GetPublishedAccumulatorMap());
    } catch (const Quillet::InvalidStateException&) {
        thread_local LwStatsBuilderImpl unattached;
        return unattached;
    }
}

LwStatsBuilderImpl& GetStats() {
    LwStatsBuilderImpl* own = KvxThread_GetRecord().stats;
    return own ? *own : GetGlobalStats();
}

Logger* GetLogger() {
    return g_logger ? g_logger : Quillet::Service::GetDefaultLogger();
}

void InitLogger() {
    if (!g_logger) Quillet::Service::MakeModuleLogger(g_logger, "KvxProfiler");
}

ScopedTimer::ScopedTimer(const char* tag, const char* name, LwStatsBuilderImpl* builder,
                         int64_t thresholdMs)
    : ScopedTimer(tag, name, builder, thresholdMs, nullptr, true) {}

ScopedTimer::ScopedTimer(const char* tag, const char* name, LwStatsBuilderImpl* builder,
                         int64_t thresholdMs, Logger* logger, bool enabled)
    : _tag(tag ? tag : ""),
      _name(name ? name : ""),
      _startUs(Quillet::System::GetMonotonicTimeUs()),
      _builder(builder),
      _logger(logger ? logger : GetLogger()),
      _thresholdMs(thresholdMs),
      _enabled(enabled) {}

ScopedTimer::~ScopedTimer() {
    if (!_enabled) return;
    try {
        int64_t elapsed = (Quillet::System::GetMonotonicTimeUs() - _startUs) / 1000;
        if (_builder) {
            if (_error) {
                _builder->AddCount("Error", 1);
                QUILLET_LOG(_logger, Level::Trivia, "Ctr: %1 = 1", _name);
            } else {
                _builder->SetValue(_name, elapsed, Quillet::PerfCounter::MeterFactory());
                QUILLET_LOG(_logger, Level::Trivia, "Ctr: %1 = %2 ms", _name, elapsed);
            }
        }
        if (elapsed > _thresholdMs)
            QUILLET_LOG(_logger, Level::Warning, "%1 [%2] took %3 ms", _tag, _name,
                        elapsed);
    } catch (...) {
        // A destructor that runs during unwinding must not throw.
    }
}

}  // namespace KvxProfiler
