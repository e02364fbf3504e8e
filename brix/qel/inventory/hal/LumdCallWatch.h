#pragma once
// Whether lumd answers the calls made to it: each call is noted when it
// goes out and when its answer (a result or a fault) comes back, and lumd
// counts as not answering while one call has waited past the bound. A hung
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

    explicit LumdCallWatch(Clock clock, int64_t boundUs = kAnswerBoundUs)
        : _clock(std::move(clock)), _boundUs(boundUs) {}

    // A call went out; End with the token when its answer came.
    uint64_t Begin();
    void End(uint64_t token);
    // Every call is forgotten (their connection was reset).
    void Clear();
    // Whether no call has waited past the bound.
    bool Answering() const;
    // How long the oldest call has waited; 0 with none.
    int64_t LongestWaitUs() const;

  private:
    const Clock _clock;
    const int64_t _boundUs;
    mutable std::mutex _lock;
    uint64_t _next = 0;
    std::map<uint64_t, int64_t> _started;  // token -> when; tokens rise with time
};
