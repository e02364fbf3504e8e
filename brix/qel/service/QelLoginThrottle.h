#pragma once
// When the credentials of each SOAP login may be checked, and which logins
// are refused unchecked. It counts checks, not logins: a login is admitted
// with the time of its check, and the checks of one source are spaced as if
// every check ahead of it fails, however many logins the source opens at
// once.
//
// - A source's first few failures in a row are free; after them its next
//   check waits a delay that doubles with every further failure up to a
//   bound. A success does not clear the count (another client behind the
//   same address would get its guesses back); the failures are forgotten
//   once the last one is long past. Nobody is locked out: an admitted login
//   with the right password is checked within the bound and gets in.
// - A source has at most a few admitted logins unanswered; more are
//   refused unchecked.
// - All sources together are bounded too, for the forwarded address of a
//   local client is the client's to choose: the checks of every source not
//   known good share one budget (a burst, then one check per spacing, turns
//   taken as the checks fall due), and at most a few of their logins are
//   unanswered at once, so that an admitted one waits for its turn at most
//   about that many spacings. A source that got in before and has failed
//   none since is known good and skips the shared budget and bound:
//   made-up sources do not keep the right user out.
// - Past a table of sources, the rest share one record; a known good
//   source keeps its place in it.
// The warnings of failed and refused logins are throttled per source and
// all together, so that a flood from any number of sources cannot fill the
// log.
//
// Every admitted login ends in exactly one of Failed, Succeeded or Dropped.
// Times are the caller's monotonic microseconds. Threads: any.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "brix/qel/common/BrixUtil.h"

class QelLoginThrottle {
  public:
    struct Limits {
        uint32_t freeFailures = 3;  // in a row before checks wait
        int64_t firstDelayUs = 1'000'000;
        int64_t maxDelayUs = 8'000'000;
        int64_t forgetUs = 900'000'000;  // after a source's last failure
        size_t maxSources = 1024;
        uint32_t unansweredPerSource = 2;
        // The shared budget of the sources not known good.
        uint32_t sharedBurst = 8;
        int64_t sharedSpacingUs = 500'000;
        uint32_t sharedUnanswered = 16;
        uint32_t warningsPerSource = 3;   // in a window, before one per window
        uint32_t warningsPerWindow = 20;  // of all sources together
        uint32_t warningWindowUs = 60'000'000;
    };
    QelLoginThrottle() : QelLoginThrottle(Limits{}) {}
    explicit QelLoginThrottle(Limits limits) : _limits(limits) {}

    struct Admission {
        bool admitted = false;
        int64_t checkAtUs = 0;  // admitted: not before
        bool knownGood = false;  // admitted: the source got in before
        // Refused: why, for its warning, and whether that is written.
        std::string reason;
        bool log = false;
        std::string prefix;  // "[N times] " when warnings were held back
    };
    // A login from source that starts now. Its check waits for checkAtUs
    // and then, unless its source is known good, for its shared turn.
    Admission Admit(const std::string& source, int64_t nowUs);
    // The time of the shared turn of a check that may go now, taken; called
    // as the checks fall due, in the clock's order.
    int64_t TakeSharedTurn(int64_t nowUs);

    // An admitted login refused: the source's count grows.
    struct Failure {
        uint32_t failures = 0;  // in a row from the source
        int64_t nextWaitUs = 0;
        bool log = false;  // whether its warning is written
        std::string prefix;
    };
    Failure Failed(const std::string& source, int64_t nowUs);
    // An admitted login accepted: the source is known good.
    void Succeeded(const std::string& source, int64_t nowUs);
    // An admitted login never checked.
    void Dropped(const std::string& source);

  private:
    struct Record {
        uint32_t failures = 0;
        int64_t readyUs = 0;  // no check before
        int64_t lastFailureUs = 0;
        uint32_t unanswered = 0;
        uint32_t guarded = 0;  // of those, admitted on the shared budget
        bool knownGood = false;
    };
    // Under _lock; the record of source, made when the table has room
    // (evicting quiet records first), or the shared one when it is full.
    Record& RecordOfLocked(const std::string& source, int64_t nowUs);
    // Under _lock; the record an admission of source counted on.
    Record& FoundLocked(const std::string& source);
    // Under _lock: the end of an admitted login of record.
    void EndLocked(Record& record);
    bool LogLocked(const Record& record, const std::string& source, bool refusal,
                   std::string& prefix, int64_t nowUs);
    int64_t DelayAfter(uint32_t failures) const;
    bool IsKnownGood(const Record& record) const {
        return record.knownGood && record.failures == 0 && &record != &_shared;
    }

    const Limits _limits;
    std::mutex _lock;
    std::unordered_map<std::string, Record> _sources;
    Record _shared;
    // The shared budget: the next turn is not before
    // _budgetUs - (sharedBurst - 1) * sharedSpacingUs.
    int64_t _budgetUs = 0;
    // Unanswered logins of sources not known good when admitted.
    uint32_t _sharedUnanswered = 0;
    Brix::ThrottleMap _warnings;
};
