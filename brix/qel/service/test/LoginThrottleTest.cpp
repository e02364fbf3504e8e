// The login throttle on a clock the tests give: when each login's check may
// go and which are refused unchecked, per source and across sources; and
// the login checks, which run a few at a time on the agent's timers.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/service/QelLoginChecks.h"
#include "brix/qel/service/QelLoginThrottle.h"

namespace {

constexpr int64_t kS = 1'000'000;

// One step of a case: at atUs, a login from source starts (Admit), an
// admitted one ends, or a check that falls due takes its shared turn
// (Turn); an admission is expected refused (-1) or checked at checkAtUs, a
// turn at checkAtUs.
struct Step {
    enum Kind { Admit, Fail, Succeed, Drop, Turn } kind;
    const char* source;
    int64_t atUs;
    int64_t checkAtUs = 0;  // Admit: -1 refused
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

void RunCase(const Case& c) {
    SCOPED_TRACE(c.what);
    QelLoginThrottle throttle;
    int index = 0;
    for (const Step& step : c.steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (step.kind) {
            case Step::Admit: {
                const QelLoginThrottle::Admission a = throttle.Admit(step.source, step.atUs);
                EXPECT_EQ(a.admitted, step.checkAtUs >= 0) << a.reason;
                if (a.admitted) {
                    EXPECT_EQ(a.checkAtUs, step.checkAtUs);
                }
                break;
            }
            case Step::Fail:
                throttle.Failed(step.source, step.atUs);
                break;
            case Step::Succeed:
                throttle.Succeeded(step.source, step.atUs);
                break;
            case Step::Drop:
                throttle.Dropped(step.source);
                break;
            case Step::Turn:
                EXPECT_EQ(throttle.TakeSharedTurn(step.atUs), step.checkAtUs);
                break;
        }
    }
}

TEST(LoginThrottle, CountsChecksPerSourceAndAcrossSources) {
    using S = Step;
    const Case cases[] = {
        {"three free failures, then 1, 2, 4, 8 and 8 s after each check",
         {{S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 1 * kS}, {S::Fail, "a", 1 * kS},
          {S::Admit, "a", 1 * kS, 3 * kS}, {S::Fail, "a", 3 * kS},
          {S::Admit, "a", 3 * kS, 7 * kS}, {S::Fail, "a", 7 * kS},
          {S::Admit, "a", 7 * kS, 15 * kS}, {S::Fail, "a", 15 * kS},
          {S::Admit, "a", 15 * kS, 23 * kS}}},
        // The fault: every login that starts while one waits was given the
        // same time, so a source had as many checks as it opened logins.
        {"logins at once from one source: two admitted, spaced as if the first fails; "
         "the rest refused",
         {{S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 1 * kS}, {S::Admit, "a", 0, 3 * kS}, {S::Admit, "a", 0, -1},
          {S::Admit, "a", 0, -1},
          {S::Fail, "a", 1 * kS}, {S::Admit, "a", 1 * kS, 7 * kS}, {S::Admit, "a", 1 * kS, -1},
          {S::Fail, "a", 3 * kS}, {S::Fail, "a", 7 * kS}, {S::Admit, "a", 7 * kS, 15 * kS}}},
        {"a right login does not give the guesses back",
         {{S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 1 * kS}, {S::Succeed, "a", 1 * kS},
          {S::Admit, "a", 1 * kS, 2 * kS}, {S::Fail, "a", 2 * kS},
          {S::Admit, "a", 2 * kS, 4 * kS}}},
        {"failures long past are forgotten",
         {{S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 0, 0}, {S::Fail, "a", 0},
          {S::Admit, "a", 901 * kS, 901 * kS}, {S::Fail, "a", 901 * kS},
          {S::Admit, "a", 901 * kS, 901 * kS}}},
        {"made-up sources share one budget: 8 turns at once, then one each half second; "
         "at most 16 wait",
         {{S::Admit, "s1", 0, 0}, {S::Admit, "s2", 0, 0}, {S::Admit, "s3", 0, 0},
          {S::Admit, "s4", 0, 0}, {S::Admit, "s5", 0, 0}, {S::Admit, "s6", 0, 0},
          {S::Admit, "s7", 0, 0}, {S::Admit, "s8", 0, 0}, {S::Admit, "s9", 0, 0},
          {S::Admit, "s10", 0, 0}, {S::Admit, "s11", 0, 0}, {S::Admit, "s12", 0, 0},
          {S::Admit, "s13", 0, 0}, {S::Admit, "s14", 0, 0}, {S::Admit, "s15", 0, 0},
          {S::Admit, "s16", 0, 0}, {S::Admit, "s17", 0, -1},
          {S::Turn, "", 0, 0}, {S::Turn, "", 0, 0}, {S::Turn, "", 0, 0}, {S::Turn, "", 0, 0},
          {S::Turn, "", 0, 0}, {S::Turn, "", 0, 0}, {S::Turn, "", 0, 0}, {S::Turn, "", 0, 0},
          {S::Turn, "", 0, kS / 2}, {S::Turn, "", 0, kS},
          {S::Drop, "s1", 0}, {S::Admit, "s17", 0, 0}, {S::Admit, "s18", 0, -1},
          {S::Fail, "s2", 0}, {S::Admit, "s18", 0, 0},
          // A burst again once the turns are past.
          {S::Turn, "", 3 * kS, 3 * kS}, {S::Turn, "", 3 * kS, 3 * kS}}},
        {"a source known good is not held to the shared bound while it fails none",
         {{S::Admit, "k", 0, 0}, {S::Succeed, "k", 0},
          {S::Admit, "s1", 0, 0}, {S::Admit, "s2", 0, 0}, {S::Admit, "s3", 0, 0},
          {S::Admit, "s4", 0, 0}, {S::Admit, "s5", 0, 0}, {S::Admit, "s6", 0, 0},
          {S::Admit, "s7", 0, 0}, {S::Admit, "s8", 0, 0}, {S::Admit, "s9", 0, 0},
          {S::Admit, "s10", 0, 0}, {S::Admit, "s11", 0, 0}, {S::Admit, "s12", 0, 0},
          {S::Admit, "s13", 0, 0}, {S::Admit, "s14", 0, 0}, {S::Admit, "s15", 0, 0},
          {S::Admit, "s16", 0, 0}, {S::Admit, "s17", 0, -1},
          {S::Admit, "k", 0, 0}, {S::Succeed, "k", 0},
          {S::Admit, "k", 0, 0}, {S::Fail, "k", 0},
          {S::Admit, "k", 0, -1}}},
    };
    for (const Case& c : cases) RunCase(c);
}

// Past the table's sources, the rest share one record: together they have
// the unanswered logins and the delays of one source.
TEST(LoginThrottle, SourcesPastTheTableShareOneRecord) {
    QelLoginThrottle::Limits limits;
    limits.maxSources = 4;
    QelLoginThrottle throttle(limits);
    for (int i = 0; i < 4; ++i) {
        const std::string source = "t" + std::to_string(i);
        ASSERT_TRUE(throttle.Admit(source, 0).admitted);
        throttle.Failed(source, 0);
    }
    int admitted = 0;
    for (int i = 0; i < 100; ++i) admitted += throttle.Admit("x" + std::to_string(i), 0).admitted;
    EXPECT_EQ(admitted, 2);
}

// Refusals and failures are logged a few times per source and a few times
// in all, each apart from the other.
TEST(LoginThrottle, WarningsAreThrottledPerSourceAndInAll) {
    QelLoginThrottle throttle;
    int refusalsLogged = 0;
    for (int i = 0; i < 100; ++i) {
        const QelLoginThrottle::Admission a = throttle.Admit("a", 0);
        if (!a.admitted) refusalsLogged += a.log;
    }
    EXPECT_EQ(refusalsLogged, 3);
    EXPECT_TRUE(throttle.Failed("a", 0).log);  // a refusal's lines leave the failures' alone
    int failuresLogged = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string source = "m" + std::to_string(i);
        if (!throttle.Admit(source, 0).admitted) continue;
        failuresLogged += throttle.Failed(source, 0).log;
    }
    EXPECT_EQ(failuresLogged, 19);  // with a's, the 20 of a window
}

// At most two checks run at once, each on a work item of the timers; the
// others wait holding nothing, those that go first before the rest.
TEST(LoginChecks, AFewRunAtOnceOnTheTimersAndTheFirstGoFirst) {
    Brix::SteppableScheduler timers;
    QelLoginChecks checks(timers, 2);
    std::vector<std::string> ran;
    for (const char* name : {"a", "b", "c"})
        checks.Enqueue([&ran, name] { ran.push_back(name); }, false);
    checks.Enqueue([&ran] { ran.push_back("first"); }, true);
    checks.Enqueue([] { throw std::runtime_error("lost"); }, false);
    checks.Enqueue([&ran] { ran.push_back("after"); }, false);
    EXPECT_EQ(checks.Running(), 2u);
    EXPECT_EQ(checks.Waiting(), 4u);
    EXPECT_TRUE(ran.empty());  // nothing runs on the caller's thread
    timers.RunDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "first", "c", "after"}));
    EXPECT_EQ(checks.Running(), 0u);
    EXPECT_EQ(checks.Waiting(), 0u);
}

}  // namespace
