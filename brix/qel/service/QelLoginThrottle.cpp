#include "brix/qel/service/QelLoginThrottle.h"

#include <algorithm>

int64_t QelLoginThrottle::DelayAfter(uint32_t failures) const {
    if (failures < _limits.freeFailures) return 0;
    int64_t delay = _limits.firstDelayUs;
    for (uint32_t i = _limits.freeFailures; i < failures && delay < _limits.maxDelayUs; ++i)
        delay *= 2;
    return std::min(delay, _limits.maxDelayUs);
}

QelLoginThrottle::Record& QelLoginThrottle::RecordOf(const std::string& source, int64_t nowUs) {
    auto found = _sources.find(source);
    if (found != _sources.end()) return found->second;
    if (_sources.size() >= _limits.maxSources) {
        for (auto it = _sources.begin(); it != _sources.end();) {
            const bool quiet = nowUs - it->second.lastFailureUs > _limits.forgetUs &&
                               it->second.readyUs <= nowUs;
            if (!quiet) {
                ++it;
                continue;
            }
            _warnings.erase(it->first);
            it = _sources.erase(it);
        }
        if (_sources.size() >= _limits.maxSources) return _shared;
    }
    return _sources[source];
}

int64_t QelLoginThrottle::WaitUs(const std::string& source, int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    auto found = _sources.find(source);
    const Record* record = found != _sources.end() ? &found->second : nullptr;
    if (!record && _sources.size() >= _limits.maxSources) record = &_shared;
    if (!record) return 0;
    return std::max<int64_t>(0, record->readyUs - nowUs);
}

QelLoginThrottle::Failure QelLoginThrottle::Failed(const std::string& source, int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    Record& record = RecordOf(source, nowUs);
    if (record.failures > 0 && nowUs - record.lastFailureUs > _limits.forgetUs) record = {};
    ++record.failures;
    record.lastFailureUs = nowUs;
    Failure out;
    out.failures = record.failures;
    out.nextWaitUs = DelayAfter(record.failures);
    record.readyUs = std::max(record.readyUs, nowUs + out.nextWaitUs);
    // Each source's lines are throttled, and all of them together.
    const std::string key = &record == &_shared ? std::string("\n(shared)") : source;
    std::string unused;
    out.log = Brix::ThrottleMessage(key, _warnings, _limits.warningsPerSource,
                                    _limits.warningWindowUs, out.prefix, nowUs) &&
              Brix::ThrottleMessage("\n(all)", _warnings, _limits.warningsPerWindow,
                                    _limits.warningWindowUs, unused, nowUs);
    return out;
}

void QelLoginThrottle::Succeeded(const std::string& source) {
    std::lock_guard<std::mutex> hold(_lock);
    _sources.erase(source);
    _warnings.erase(source);
}
