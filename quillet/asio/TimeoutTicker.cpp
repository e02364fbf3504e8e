/*
 * Keeps a set of streams and one pending tick; each tick checks the whole set and schedules its
 * successor while streams remain. Registering a stream starts the ticking, and an empty set ends
 * it. The object's own lock guards the set, the pending item and the scheduler settings. Ticks
 * come from a scheduler that was set or, without one, from a thread pool's timers.
 */
#include "quillet/asio/TimeoutTicker.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "quillet/asio/GenericStream.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Ref.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

namespace Quillet::System {

namespace {

std::atomic<TimeoutTicker*> instance{nullptr};

}  // namespace

TimeoutTicker::TimeoutTicker() : _streams(1) {
    _streams.max_load_factor(1.0f);
}

TimeoutTicker* TimeoutTicker::GetInstance() {
    TimeoutTicker* current = instance.load();
    if (current) return current;
    auto* made = new TimeoutTicker();
    made->IncRef();  // the process's reference, never released
    TimeoutTicker* expected = nullptr;
    // Two threads may both get this far. The loser's exchange fails and writes the winner's
    // pointer into expected, so the loser drops its own object and returns the winner's.
    if (instance.compare_exchange_strong(expected, made)) return made;
    made->DecRef();
    return expected;
}

void TimeoutTicker::SetScheduler(Scheduler scheduler, int64_t periodUs) {
    Locker guard(*this);
    _scheduler = std::move(scheduler);
    _periodUs = periodUs;
}

TimeoutTicker::Scheduler TimeoutTicker::IoThreadScheduler(ThreadPool* pool) {
    auto* fair = dynamic_cast<ThreadPoolFair*>(pool);
    if (!fair) throw InvalidArgumentException("The pool has no I/O threads");
    Ref<ThreadPoolFair> held(fair);
    return [held](int64_t delayUs, std::function<void()> tick) -> CancelFunction {
        auto timer = std::make_shared<boost::asio::steady_timer>(
            held->GetIOContext(), std::chrono::microseconds(delayUs));
        // The tick runs on the I/O thread itself; it only counts and closes.
        timer->async_wait([timer, tick = std::move(tick)](
                              const boost::system::error_code& error) {
            // A cancelled wait also completes, with an error, and must not tick.
            if (!error) tick();
        });
        // The count is 1 if the wait was still pending, 0 if it had already expired.
        return [timer] { return timer->cancel() > 0; };
    };
}

TimeoutTicker::CancelFunction TimeoutTicker::ScheduleOnPool(std::function<void()> tick) {
    // A caller on a pool thread replaces the remembered pool; one outside any pool falls back on
    // it.
    if (ThreadPool* current = GetThreadPool()) _pool = current;
    if (!_pool) throw WrongThreadException();
    Ref<ScheduledItem> item;
    _pool->ScheduleTimer([tick = std::move(tick)](ScheduledItem*) { tick(); }, _periodUs,
                         item);
    return [item] { return item->Cancel(); };
}

void TimeoutTicker::ScheduleLocked() {
    Ref<TimeoutTicker> self(this);
    std::function<void()> run = [self] { self->Tick(); };
    _tickItem = _scheduler ? _scheduler(_periodUs, std::move(run))
                           : ScheduleOnPool(std::move(run));
}

void TimeoutTicker::RegisterStream(StreamBase* stream) {
    Locker guard(*this);
    // Remembers whether this call inserted the stream, so a failed schedule does not remove an
    // earlier registration.
    bool added = _streams.insert(stream).second;
    if (_tickItem) return;
    try {
        ScheduleLocked();
    } catch (...) {
        // Without a tick the stream would wait for one forever.
        if (added) _streams.erase(stream);
        throw;
    }
}

void TimeoutTicker::UnregisterStream(StreamBase* stream) {
    Locker guard(*this);
    // Does nothing for a stream that a tick has already dropped.
    _streams.erase(stream);
    if (_streams.empty() && _tickItem) {
        _tickItem();
        _tickItem = nullptr;
        _pool = nullptr;
    }
}

void TimeoutTicker::Tick() {
    Locker guard(*this);
    for (auto it = _streams.begin(); it != _streams.end();) {
        // True takes the stream out of the set; erase returns the next position, so the pass goes
        // on from there.
        if ((*it)->CheckTimeouts()) {
            it = _streams.erase(it);
        } else {
            ++it;
        }
    }
    // A tick run by hand leaves the scheduled one pending: it must not double.
    if (_tickItem) _tickItem();
    _tickItem = nullptr;
    if (_streams.empty()) {
        _pool = nullptr;
        return;
    }
    // Still under the lock, so RegisterStream cannot find _tickItem empty in between and schedule
    // a second tick.
    ScheduleLocked();
}

}  // namespace Quillet::System
