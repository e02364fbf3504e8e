#pragma once
// Whether lumd answers the calls made to it: each call is noted when it
// goes out and when its answer (a result or a fault) comes back, each task
// the agent follows from its start to its end, and lumd counts as not
// answering while one call or task has waited past the bound. A hung
// lumd keeps its connections open, so only the time its calls wait tells
// it from a slow one.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class LumdCallWatch {
  public:
    using Clock = std::function<int64_t()>;  // monotonic microseconds

    // Far above what one exchange takes even on a loaded host (seconds),
    // far below the master's execution time-out, so that a host whose lumd
    // hangs stops taking failovers while there is time to place them
    // elsewhere.
    static constexpr int64_t kAnswerBoundUs = 15'000'000;
    // A task's: it runs longer than a call waits, but no power-on a host
    // answers takes the minute a failover follows one for at the least.
    static constexpr int64_t kTaskAnswerBoundUs = 60'000'000;

    explicit LumdCallWatch(Clock clock, int64_t boundUs = kAnswerBoundUs)
        : _clock(std::move(clock)), _boundUs(boundUs) {}

    // A call went out, or a task started; End with the token when its
    // answer came. boundUs: its own bound (0: the watch's).
    uint64_t Begin(int64_t boundUs = 0);
    void End(uint64_t token);
    // Every call is forgotten (their connection was reset).
    void Clear();
    // Whether no call has waited past its bound.
    bool Answering() const;
    // How long the oldest call has waited; 0 with none.
    int64_t LongestWaitUs() const;

  private:
    const Clock _clock;
    const int64_t _boundUs;
    mutable std::mutex _lock;
    uint64_t _next = 0;
    struct Waiting {
        int64_t startedUs;
        int64_t boundUs;
    };
    std::map<uint64_t, Waiting> _started;  // by token; tokens rise with time
};
