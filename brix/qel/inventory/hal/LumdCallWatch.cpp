#include "brix/qel/inventory/hal/LumdCallWatch.h"

uint64_t LumdCallWatch::Begin() {
    const int64_t now = _clock();
    std::lock_guard<std::mutex> hold(_lock);
    const uint64_t token = ++_next;
    _started.emplace(token, now);
    return token;
}

void LumdCallWatch::End(uint64_t token) {
    std::lock_guard<std::mutex> hold(_lock);
    _started.erase(token);
}

void LumdCallWatch::Clear() {
    std::lock_guard<std::mutex> hold(_lock);
    _started.clear();
}

bool LumdCallWatch::Answering() const {
    return LongestWaitUs() <= _boundUs;
}

int64_t LumdCallWatch::LongestWaitUs() const {
    int64_t oldest = 0;
    {
        std::lock_guard<std::mutex> hold(_lock);
        if (_started.empty()) return 0;
        oldest = _started.begin()->second;
    }
    const int64_t waited = _clock() - oldest;
    return waited > 0 ? waited : 0;
}
