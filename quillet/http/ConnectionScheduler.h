#pragma once
// Where the client side of a connection runs when its spec names a
// scheduler of its own (a peer inside the process, on an agent's timers that
// a simulation may run on one thread): the completions the HTTP layer would
// post to its pool, the timers that keep the connection, and the wait of a
// synchronous request, timed by that scheduler's clock. Specs that name none
// (TCP, TLS over TCP, pipes) keep the pool's threads and the process's
// clock. The layers above fill it in; this layer only calls it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "quillet/system/Ref.h"

namespace Quillet::System {
class ScheduledItem;
}

namespace Quillet::Http {

class ConnectionScheduler {
  public:
    // A wait's time-out for no limit, far enough not to overflow a deadline.
    static constexpr int64_t kNoTimeoutUs = int64_t{1} << 60;

    // Runs work once, soon, never inside this call.
    virtual void Post(std::function<void()> work) = 0;
    // Runs work once after delayUs on this scheduler's clock, handing it
    // the item, whose Cancel prevents it.
    virtual void ScheduleTimer(std::function<void(System::ScheduledItem*)> work,
                               int64_t delayUs, Ref<System::ScheduledItem>& out) = 0;
    // Monotonic microseconds.
    virtual int64_t NowUs() = 0;
    // The caller holds lock, which is released while waiting; done is called
    // with it held. True once done() holds, false when timeoutUs ran out
    // first. The lock's holder notifies condition when done may have changed.
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                         int64_t timeoutUs, const std::function<bool()>& done) = 0;

  protected:
    ~ConnectionScheduler() = default;
};

// While one lives on a thread, the work that thread posts to the HTTP pool
// (PostToPool) goes to scheduler instead: a completion that runs there
// posts what follows from it there too. Null sets the pool again; each scope
// puts back what was there before it.
class ConnectionSchedulerScope {
  public:
    explicit ConnectionSchedulerScope(ConnectionScheduler* scheduler);
    ~ConnectionSchedulerScope();
    ConnectionSchedulerScope(const ConnectionSchedulerScope&) = delete;
    ConnectionSchedulerScope& operator=(const ConnectionSchedulerScope&) = delete;

    // The innermost scope's scheduler on this thread, else null.
    static ConnectionScheduler* Current();

  private:
    ConnectionScheduler* const _previous;
};

// Runs work once on scheduler, else as PostToPool does.
void PostOn(ConnectionScheduler* scheduler, std::function<void()> work);

}  // namespace Quillet::Http
