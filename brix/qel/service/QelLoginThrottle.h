#pragma once
// Failed logins slow their source down: after a few failures in a row each
// login from that source waits, before its credentials are checked, a delay
// that doubles with every further failure up to a bound. Nobody is locked
// out: a login with the right password waits at most the bound and then
// succeeds, which clears its source's failures. A source whose last failure
// is long past is forgotten; so many sources at once (the forwarded address
// of a local client is the client's to choose) share one record. The
// warnings of failed logins are throttled per source and all together, so
// that a flood from any number of sources cannot fill the log.
//
// Times are the caller's monotonic microseconds. Threads: any.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "brix/qel/common/BrixUtil.h"

class QelLoginThrottle {
  public:
    struct Limits {
        uint32_t freeFailures = 3;  // in a row before logins wait
        int64_t firstDelayUs = 1'000'000;
        int64_t maxDelayUs = 8'000'000;
        int64_t forgetUs = 900'000'000;  // after a source's last failure
        size_t maxSources = 1024;
        uint32_t warningsPerSource = 3;   // in a window, before one per window
        uint32_t warningsPerWindow = 20;  // of all sources together
        uint32_t warningWindowUs = 60'000'000;
    };
    QelLoginThrottle() : QelLoginThrottle(Limits{}) {}
    explicit QelLoginThrottle(Limits limits) : _limits(limits) {}

    // How long a login from source that starts now waits first (0: none).
    int64_t WaitUs(const std::string& source, int64_t nowUs);

    // A refused login: the source's count grows and its next logins wait.
    struct Failure {
        uint32_t failures = 0;  // in a row from the source
        int64_t nextWaitUs = 0;
        bool log = false;  // whether its warning is written
        std::string prefix;  // "[N times] " when warnings were held back
    };
    Failure Failed(const std::string& source, int64_t nowUs);
    void Succeeded(const std::string& source);

  private:
    struct Record {
        uint32_t failures = 0;
        int64_t readyUs = 0;  // no check before
        int64_t lastFailureUs = 0;
    };
    // Under _lock; the record of source, or the shared one when the table
    // is full.
    Record& RecordOf(const std::string& source, int64_t nowUs);
    int64_t DelayAfter(uint32_t failures) const;

    const Limits _limits;
    std::mutex _lock;
    std::unordered_map<std::string, Record> _sources;
    Record _shared;
    Brix::ThrottleMap _warnings;
};
