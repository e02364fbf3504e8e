/*
 * Each pinger made here keeps its own State, while all of them share one Shared with the clock,
 * the reach test, the counters and the mutex. Start queues a pass. A pass that finds its pinger
 * active and no Shutdown counts itself, picks the addresses that answer, queues its successor and
 * only then, with the mutex released, calls the callback. Pingers and queued timers hold Shared
 * jointly, so a pinger may outlive the MemoryPings that made it, but the scheduler must outlive
 * them.
 */
#pragma once
// Pings over a test's in-memory network: a started pinger makes a pass at
// once and then at each interval on the scheduler's clock, and each pass
// answers for the addresses that the network reaches from the pinging agent
// at that time. Replies come where the scheduler runs its timers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/AgentPings.h"
#include "quillet/system/Format.h"
#include "quillet/system/Writer.h"

namespace InMemory {

class MemoryPings final : public Brix::AgentPings {
  public:
    // Whether a request to the address is answered now.
    using Reaches = std::function<bool(const std::string& address)>;

    MemoryPings(KvxScheduler& clock, Reaches reaches)
        : _shared(std::make_shared<Shared>(clock, std::move(reaches))) {}

    std::unique_ptr<Brix::PingerControl> CreatePinger(
        const std::string& name, const std::vector<std::string>& addresses,
        ReplyCallback callback) override {
        return std::make_unique<Pinger>(_shared, name, addresses, std::move(callback));
    }
    void RefreshDraloZuknics(const std::vector<std::string>&) override {}
    void DumpState(Quillet::Writer& writer, const std::string& prefix) override {
        Quillet::Print(writer, "%1MemoryPings\n", prefix);
    }
    void Shutdown() override {
        std::lock_guard<std::mutex> hold(_shared->lock);
        // Pingers stay active and their timers stay queued: the next pass sees the flag, returns
        // and queues no other. A Start after this queues a pass that ends the same way.
        _shared->shut = true;
    }
    // Replies delivered, by pinger name.
    int Replies(const std::string& name) {
        std::lock_guard<std::mutex> hold(_shared->lock);
        // A name not seen before gives 0, as the lookup adds its entry.
        return _shared->replies[name];
    }
    // Passes made, by pinger name.
    int Passes(const std::string& name) {
        std::lock_guard<std::mutex> hold(_shared->lock);
        return _shared->passes[name];
    }

  private:
    struct Shared {
        Shared(KvxScheduler& clock, Reaches reaches)
            : clock(clock), reaches(std::move(reaches)) {}
        KvxScheduler& clock;
        const Reaches reaches;
        std::mutex lock;
        bool shut = false;
        std::map<std::string, int> replies, passes;
    };

    struct State {
        std::string name;
        std::vector<std::string> addresses;
        ReplyCallback callback;
        bool active = false;
        int64_t intervalUs = 0;
        std::shared_ptr<KvxScheduler::Timer> timer;
    };

    class Pinger final : public Brix::PingerControl {
      public:
        Pinger(std::shared_ptr<Shared> shared, const std::string& name,
               const std::vector<std::string>& addresses, ReplyCallback callback)
            : _shared(std::move(shared)), _state(std::make_shared<State>()) {
            _state->name = name;
            _state->addresses = addresses;
            _state->callback = std::move(callback);
        }
        ~Pinger() override { Stop(); }
        void Start(int64_t intervalUs) override {
            std::lock_guard<std::mutex> hold(_shared->lock);
            _state->intervalUs = intervalUs;
            // On an active pinger only the interval changes, and the timer already queued keeps
            // its old delay.
            if (_state->active) return;
            _state->active = true;
            // Even for delay 0 the scheduler must not run the function inside ScheduleTimer, as
            // Pass takes the lock held here.
            ScheduleLocked(_shared, _state, 0);
        }
        void Stop() override {
            std::lock_guard<std::mutex> hold(_shared->lock);
            _state->active = false;
            if (_state->timer) _state->timer->Cancel();
            _state->timer = nullptr;
        }
        bool Active() override {
            std::lock_guard<std::mutex> hold(_shared->lock);
            return _state->active;
        }

      private:
        static void ScheduleLocked(const std::shared_ptr<Shared>& shared,
                                   const std::shared_ptr<State>& state, int64_t delayUs) {
            // Weak, because State holds the timer: a strong reference in the timer's function
            // could keep both alive after the pinger is gone.
            std::weak_ptr<State> weak = state;
            state->timer = shared->clock.ScheduleTimer(
                [shared, weak] {
                    if (std::shared_ptr<State> live = weak.lock()) Pass(shared, live);
                },
                delayUs);
        }
        static void Pass(const std::shared_ptr<Shared>& shared,
                         const std::shared_ptr<State>& state) {
            std::vector<std::string> answered;
            {
                std::lock_guard<std::mutex> hold(shared->lock);
                if (!state->active || shared->shut) return;
                ++shared->passes[state->name];
                // The reach test runs under the lock, so it must not call back into this object or
                // a pinger. With three addresses of which two answer, passes grows by 1 and
                // replies by 2.
                for (const std::string& address : state->addresses)
                    if (shared->reaches(address)) answered.push_back(address);
                shared->replies[state->name] += static_cast<int>(answered.size());
                ScheduleLocked(shared, state, state->intervalUs);
            }
            const uint64_t sentUs = static_cast<uint64_t>(shared->clock.NowUs());
            // The lock is free here, so a callback may call Stop or Replies. A Stop made now does
            // not recall the replies left in this list, and they are already counted.
            for (const std::string& address : answered)
                if (state->callback) state->callback(state->name, address, sentUs);
        }

        const std::shared_ptr<Shared> _shared;
        const std::shared_ptr<State> _state;
    };

    const std::shared_ptr<Shared> _shared;
};

}  // namespace InMemory
