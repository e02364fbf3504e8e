#pragma once
// A session clock that tests move by hand: scheduled work runs, in order of
// its time, when Advance reaches it.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quillet/main/session/Session.h"
#include "quillet/system/ScheduledItem.h"

namespace SessionTest {

class ManualClock final : public Quillet::SessionClock, public Quillet::ObjectImpl {
public:
    int64_t NowUs() override {
        std::lock_guard<std::mutex> hold(_mutex);
        return _now;
    }

    void Schedule(std::function<void()> function, int64_t delayUs,
                  Quillet::Ref<Quillet::System::ScheduledItem>& out) override {
        auto item = std::make_shared<Item>();
        item->function = std::move(function);
        {
            std::lock_guard<std::mutex> hold(_mutex);
            item->due = _now + delayUs;
            item->order = _nextOrder++;
            _items.push_back(item);
        }
        out = new Quillet::System::CancellableItem([this, item] {
            std::lock_guard<std::mutex> hold(_mutex);
            bool pending = !item->done;
            item->done = true;
            return pending;
        });
    }

    // Moves time on, running everything that falls due on the way.
    void Advance(int64_t us) {
        int64_t target;
        {
            std::lock_guard<std::mutex> hold(_mutex);
            target = _now + us;
        }
        for (int guard = 0; guard < 100000; ++guard) {
            std::shared_ptr<Item> next;
            {
                std::lock_guard<std::mutex> hold(_mutex);
                for (auto& item : _items) {
                    if (item->done || item->due > target) continue;
                    if (!next || item->due < next->due ||
                        (item->due == next->due && item->order < next->order)) {
                        next = item;
                    }
                }
                if (!next) {
                    _now = target;
                    break;
                }
                next->done = true;
                _now = std::max(_now, next->due);
            }
            next->function();
        }
        std::lock_guard<std::mutex> hold(_mutex);
        _items.erase(std::remove_if(_items.begin(), _items.end(),
                                    [](const auto& item) { return item->done; }),
                     _items.end());
    }

    // Drops what has not run; a pending item's function may hold its scheduler.
    void DropPending() {
        std::vector<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> hold(_mutex);
            for (auto& item : _items) {
                item->done = true;
                dropped.push_back(std::move(item->function));
            }
            _items.clear();
        }
    }

    size_t Pending() {
        std::lock_guard<std::mutex> hold(_mutex);
        return std::count_if(_items.begin(), _items.end(),
                             [](const auto& item) { return !item->done; });
    }

private:
    struct Item {
        int64_t due = 0;
        uint64_t order = 0;
        bool done = false;
        std::function<void()> function;
    };

    std::mutex _mutex;
    int64_t _now = 1000000000;
    uint64_t _nextOrder = 0;
    std::vector<std::shared_ptr<Item>> _items;
};

}  // namespace SessionTest
