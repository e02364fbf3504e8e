#pragma once
// The statistics builder of the calling thread and the block timer.

#include <cstdint>
#include <string>

namespace Quillet::PerfCounter {
class LwStatsBuilderImpl;
}
namespace Quillet::Service {
class Logger;
}

namespace KvxProfiler {

// The calling thread's builder of the published statistics; a thread that
// never attached to the counters gets a private builder that is not merged.
Quillet::PerfCounter::LwStatsBuilderImpl& GetGlobalStats();
// The builder of the operation the thread runs, else GetGlobalStats().
Quillet::PerfCounter::LwStatsBuilderImpl& GetStats();

// Made by the common TLS start-up; the root logger until then.
Quillet::Service::Logger* GetLogger();
void InitLogger();

// Records the block's time (or an "Error" count when marked failed) and warns
// when it took longer than the threshold. Never throws.
class ScopedTimer {
  public:
    ScopedTimer(const char* tag, const char* name,
                Quillet::PerfCounter::LwStatsBuilderImpl* builder,
                int64_t thresholdMs = 2000);
    ScopedTimer(const char* tag, const char* name,
                Quillet::PerfCounter::LwStatsBuilderImpl* builder, int64_t thresholdMs,
                Quillet::Service::Logger* logger, bool enabled);
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    ~ScopedTimer();

    void SetError() { _error = true; }
    // For tests and callers that measure from an earlier instant.
    void SetStartUs(int64_t startUs) { _startUs = startUs; }

  private:
    std::string _tag;
    std::string _name;
    int64_t _startUs;
    Quillet::PerfCounter::LwStatsBuilderImpl* _builder;
    Quillet::Service::Logger* _logger;
    int64_t _thresholdMs;
    bool _enabled;
    bool _error = false;
};

}  // namespace KvxProfiler
