#pragma once
// A set of keys that each stay for one lifetime after they were added. Every
// addition schedules its own removal, and a removal takes the key out even
// when it was added again since: a key lives one lifetime after its earliest
// pending addition, never longer.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Object.h"

namespace Brix::Cluster {

template <class Key>
class TemporalObjectCache : public Quillet::ObjectImpl {
  public:
    // Runs a function once after a delay; the process scheduler by default.
    using TimerSource = std::function<void(std::function<void()>, int64_t delayUs)>;

    explicit TemporalObjectCache(int64_t lifetimeUs, TimerSource timers = {})
        : _lifetimeUs(lifetimeUs), _timers(std::move(timers)) {
        if (!_timers)
            _timers = [](std::function<void()> f, int64_t delayUs) {
                KvxScheduler_Get().ScheduleTimer(std::move(f), delayUs);
            };
    }

    void Add(const Key& key) {
        {
            KvxMutex::Locker hold(_state->lock.GetPtr());
            _state->keys.insert(key);
        }
        // The timer holds the keys alone, and only weakly: a cache dropped
        // meanwhile leaves nothing to remove from.
        std::weak_ptr<State> state = _state;
        _timers(
            [state, key] {
                if (std::shared_ptr<State> alive = state.lock()) {
                    KvxMutex::Locker hold(alive->lock.GetPtr());
                    alive->keys.erase(key);
                }
            },
            _lifetimeUs);
    }

    bool Contains(const Key& key) {
        KvxMutex::Locker hold(_state->lock.GetPtr());
        return _state->keys.count(key) != 0;
    }

    int64_t LifetimeUs() const { return _lifetimeUs; }

  private:
    struct State {
        Quillet::Ref<KvxMutex> lock{new KvxMutex("TemporalObjectCacheMutex", 0)};  // a leaf
        std::unordered_set<Key> keys;
    };

    const int64_t _lifetimeUs;
    TimerSource _timers;
    const std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace Brix::Cluster
