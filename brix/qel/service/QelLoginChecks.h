#pragma once
// The credential checks of SOAP logins, each a wait for the host management
// service: at most a few run at once, each on a work item of the agent's
// timers, so that no number of logins takes the pool threads that the
// agent channel, the election and the heartbeats need. A check that is due
// waits here in order, holding no thread; the checks of sources known good
// (QelLoginThrottle.h) go before the others. Enqueue returns at once; an
// exception that a check lets out is logged and the next one runs.
//
// Threads: any. The work items hold the queue's state, not the object, so
// the object may go while checks run.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "kvx/common/KvxScheduler.h"

class QelLoginChecks {
  public:
    using Check = std::function<void()>;
    // timers outlives every check.
    explicit QelLoginChecks(KvxScheduler& timers, size_t atOnce = 2);

    void Enqueue(Check check, bool first);
    // How many run and how many wait (for tests and dumps).
    size_t Running();
    size_t Waiting();

  private:
    struct State {
        State(KvxScheduler& timers, size_t atOnce) : timers(timers), atOnce(atOnce) {}
        KvxScheduler& timers;
        const size_t atOnce;
        std::mutex lock;
        std::deque<Check> waiting;
        size_t running = 0;
    };
    // Starts what may run now.
    static void Pump(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> _state;
};
