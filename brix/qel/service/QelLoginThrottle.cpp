#include "brix/qel/service/QelLoginThrottle.h"

#include <algorithm>

int64_t QelLoginThrottle::DelayAfter(uint32_t failures) const {
    if (failures < _limits.freeFailures) return 0;
    int64_t delay = _limits.firstDelayUs;
    for (uint32_t i = _limits.freeFailures; i < failures && delay < _limits.maxDelayUs; ++i)
        delay *= 2;
    return std::min(delay, _limits.maxDelayUs);
}

QelLoginThrottle::Record& QelLoginThrottle::RecordOfLocked(const std::string& source,
                                                           int64_t nowUs) {
    auto found = _sources.find(source);
    if (found != _sources.end()) return found->second;
    if (_sources.size() >= _limits.maxSources) {
        for (auto it = _sources.begin(); it != _sources.end();) {
            const Record& record = it->second;
            const bool quiet = record.unanswered == 0 && !record.knownGood &&
                               nowUs - record.lastFailureUs > _limits.forgetUs &&
                               record.readyUs <= nowUs;
            if (!quiet) {
                ++it;
                continue;
            }
            _warnings.erase(it->first);
            _warnings.erase(it->first + "\n(refused)");
            it = _sources.erase(it);
        }
        if (_sources.size() >= _limits.maxSources) return _shared;
    }
    return _sources[source];
}

// A record with unanswered logins is never evicted, so the one an admission
// counted on is still there.
QelLoginThrottle::Record& QelLoginThrottle::FoundLocked(const std::string& source) {
    auto found = _sources.find(source);
    return found != _sources.end() ? found->second : _shared;
}

// Refusals are counted apart from failures: a flood of refused logins does
// not hide the checks that fail.
bool QelLoginThrottle::LogLocked(const Record& record, const std::string& source, bool refusal,
                                 std::string& prefix, int64_t nowUs) {
    const std::string kind = refusal ? "\n(refused)" : "";
    const std::string key = (&record == &_shared ? std::string("\n(shared)") : source) + kind;
    std::string unused;
    return Brix::ThrottleMessage(key, _warnings, _limits.warningsPerSource,
                                 _limits.warningWindowUs, prefix, nowUs) &&
           Brix::ThrottleMessage("\n(all)" + kind, _warnings, _limits.warningsPerWindow,
                                 _limits.warningWindowUs, unused, nowUs);
}

QelLoginThrottle::Admission QelLoginThrottle::Admit(const std::string& source, int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    Record& record = RecordOfLocked(source, nowUs);
    if (record.failures > 0 && nowUs - record.lastFailureUs > _limits.forgetUs) {
        record.failures = 0;
        record.readyUs = std::min(record.readyUs, nowUs);
    }
    Admission out;
    const bool guarded = !IsKnownGood(record);
    if (record.unanswered >= _limits.unansweredPerSource) {
        out.reason = std::to_string(record.unanswered) + " of its logins wait already";
    } else if (guarded && _sharedUnanswered >= _limits.sharedUnanswered) {
        out.reason = std::to_string(_sharedUnanswered) + " logins of other sources wait already";
    }
    if (!out.reason.empty()) {
        out.log = LogLocked(record, source, true, out.prefix, nowUs);
        return out;
    }
    out.admitted = true;
    out.knownGood = !guarded;
    out.checkAtUs = std::max(nowUs, record.readyUs);
    if (guarded) {
        ++record.guarded;
        ++_sharedUnanswered;
    }
    // The checks ahead of this one, and this one, might all fail.
    ++record.unanswered;
    record.readyUs = out.checkAtUs + DelayAfter(record.failures + record.unanswered);
    return out;
}

int64_t QelLoginThrottle::TakeSharedTurn(int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    const int64_t allowance =
        static_cast<int64_t>(std::max<uint32_t>(_limits.sharedBurst, 1) - 1) *
        _limits.sharedSpacingUs;
    const int64_t turnUs = std::max(nowUs, _budgetUs - allowance);
    _budgetUs = std::max(_budgetUs, turnUs) + _limits.sharedSpacingUs;
    return turnUs;
}

void QelLoginThrottle::EndLocked(Record& record) {
    if (record.unanswered > 0) --record.unanswered;
    if (record.guarded > 0) {
        --record.guarded;
        if (_sharedUnanswered > 0) --_sharedUnanswered;
    }
}

QelLoginThrottle::Failure QelLoginThrottle::Failed(const std::string& source, int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    Record& record = FoundLocked(source);
    EndLocked(record);
    if (record.failures > 0 && nowUs - record.lastFailureUs > _limits.forgetUs)
        record.failures = 0;
    ++record.failures;
    record.lastFailureUs = nowUs;
    Failure out;
    out.failures = record.failures;
    out.nextWaitUs = DelayAfter(record.failures);
    // From the end of this check on, whatever the admissions reserved.
    record.readyUs = std::max(record.readyUs, nowUs + out.nextWaitUs);
    // Each source's lines are throttled, and all of them together.
    out.log = LogLocked(record, source, false, out.prefix, nowUs);
    return out;
}

void QelLoginThrottle::Succeeded(const std::string& source, int64_t nowUs) {
    std::lock_guard<std::mutex> hold(_lock);
    Record& record = FoundLocked(source);
    EndLocked(record);
    // This check did not fail: the next waits no more than it would have
    // after the failure before it.
    record.readyUs =
        std::min(record.readyUs, nowUs + DelayAfter(record.failures + record.unanswered));
    if (&record != &_shared) record.knownGood = true;
}

void QelLoginThrottle::Dropped(const std::string& source) {
    std::lock_guard<std::mutex> hold(_lock);
    EndLocked(FoundLocked(source));
}
