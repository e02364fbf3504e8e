#pragma once
// A function run on the process timer at most once at a time: a request
// while it waits to run adds nothing, a request while it runs makes exactly
// one more run right after it. Every field changes under the mutex
// "KvxScheduledSingleCallback"; the function runs without it. A scheduled
// call holds the object, so it lives until that call has run.

#include <cstdint>
#include <functional>

#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class KvxScheduledSingleCallback : public Quillet::ObjectImpl {
  public:
    using Function = std::function<void()>;

    explicit KvxScheduledSingleCallback(Function function);

    // Replaces the function that the next run calls.
    void SetFunction(Function function);
    // Requests a run unless one is requested already; dropped when the last
    // run started less than spacingUs before nowUs (monotonic microseconds).
    // True when this request made or kept a run.
    bool Request(int64_t nowUs, int64_t spacingUs);
    void SetMinInterval(int64_t us);
    int64_t GetMinInterval();

    // On the timer thread.
    void Callback();

  private:
    void ScheduleInt(int64_t delayUs);

    Function _function;
    bool _scheduled = false;
    bool _running = false;
    Quillet::Ref<KvxMutex> _mutex;
    int64_t _due = 0;
    int64_t _lastStart = 0;
    int64_t _minInterval = 0;
};
