// Several agents' work, timers, waits and sleeps on one thread and one
// simulated clock, in an order drawn from a seed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brix/qel/common/SimulatedScheduler.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxWorkQueue.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_ASAN 1
#endif
#endif

namespace {

using Brix::SimulatedScheduler;

// Three agents that hand each other work: each runs a burst of named items,
// waits for the next agent's signal, sleeps, and arms a timer. What each saw
// is kept as "<agent>:<what>@<time>".
struct Ring {
    explicit Ring(SimulatedScheduler& sim) : sim(sim) {
        for (int i = 0; i < 3; ++i) {
            KvxScheduler& timers = sim.Agent(names[i]);
            for (int item = 0; item < 4; ++item)
                timers.RunNamedWorkItem(kItems[item],
                                        [this, i, item] { Saw(i, kItems[item]); });
            timers.RunWorkItem("", [this, i, &timers] {
                const bool signalled = [&] {
                    KvxMutex::Locker hold(*lock);
                    return timers.WaitFor(*lock, 10'000'000, [&] { return signals[i]; });
                }();
                Saw(i, signalled ? "signalled" : "timed out");
                timers.Sleep(250'000);
                Saw(i, "slept");
            });
            timers.ScheduleTimer(
                [this, i] {
                    KvxMutex::Locker hold(*lock);
                    signals[(i + 1) % 3] = true;
                    lock->NotifyAll();
                },
                1'000'000 * (i + 1));
        }
    }

    void Saw(int agent, const std::string& what) {
        seen.push_back(names[agent] + ":" + what + "@" + std::to_string(sim.NowUs()));
    }

    static constexpr const char* kItems[] = {"one", "two", "three", "four"};
    SimulatedScheduler& sim;
    const std::string names[3] = {"a", "b", "c"};
    Quillet::Ref<KvxMutex> lock{new KvxMutex("SimulatedRing", 0)};
    bool signals[3] = {false, false, false};
    std::vector<std::string> seen;
};

// One seed gives one trace and digest, run after run; another seed runs the
// same work in another order, but each wait still ends when its signal comes
// (agent b's timer at 2 s signals c, ...), each sleep lasts its simulated
// time, and nothing blocks the one thread.
TEST(SimulatedScheduler, OneSeedOneTraceAnotherSeedAnotherOrder) {
    struct Run {
        std::vector<std::string> trace;
        std::string digest;
        std::vector<std::string> seen;
    };
    auto run = [](uint64_t seed) {
        SimulatedScheduler sim(seed, 1'000);
        Ring ring(sim);
        sim.RunUntil(60'000'000);
        EXPECT_EQ(60'000'000, sim.NowUs());
        return Run{sim.Trace(), sim.TraceDigestText(), ring.seen};
    };
    const Run first = run(7);
    const Run again = run(7);
    const Run other = run(8);
    EXPECT_EQ(first.trace, again.trace);
    EXPECT_EQ(first.digest, again.digest);
    EXPECT_EQ(first.seen, again.seen);
    EXPECT_NE(first.trace, other.trace);
    EXPECT_NE(first.digest, other.digest);
    EXPECT_EQ(16u, first.digest.size());

    for (const Run* r : {&first, &other}) {
        // 3 x (4 items, the waiter, its resume after the wait and after the
        // sleep, the timer).
        EXPECT_EQ(24u, r->trace.size());
        auto has = [&](const std::string& line) {
            return std::count(r->seen.begin(), r->seen.end(), line) == 1;
        };
        EXPECT_TRUE(has("a:signalled@3001000")) << ::testing::PrintToString(r->seen);
        EXPECT_TRUE(has("b:signalled@1001000"));
        EXPECT_TRUE(has("c:signalled@2001000"));
        EXPECT_TRUE(has("a:slept@3251000"));
        EXPECT_TRUE(has("b:slept@1251000"));
        EXPECT_TRUE(has("c:slept@2251000"));
        EXPECT_TRUE(has("b:three@1000"));
    }
    EXPECT_NE(std::find(first.trace.begin(), first.trace.end(), "1000 b work #7 two"),
              first.trace.end())
        << ::testing::PrintToString(first.trace);
}

// A wait whose condition never comes ends at its deadline on the simulated
// clock; a cancelled timer never runs; the clock jumps from one due time to
// the next and stops at the end asked for, running nothing due later.
TEST(SimulatedScheduler, WaitsTimeOutOnTheSimulatedClockAndCancelledTimersNeverRun) {
    SimulatedScheduler sim(1);
    KvxScheduler& timers = sim.Agent("only");
    Quillet::Ref<KvxMutex> lock(new KvxMutex("SimulatedWait", 0));
    std::vector<std::string> seen;
    timers.RunWorkItem("", [&] {
        KvxMutex::Locker hold(*lock);
        const bool done = timers.WaitFor(*lock, 4'000'000, [] { return false; });
        seen.push_back(std::string(done ? "done" : "timed out") + "@" +
                       std::to_string(sim.NowUs()));
        // Held again on return, as a condition wait leaves it.
        EXPECT_TRUE(lock->IsLockedByCurrentThread());
    });
    auto cancelled =
        timers.ScheduleTimer([&] { seen.push_back("cancelled ran"); }, 1'000'000);
    timers.ScheduleTimer([&] { seen.push_back("late@" + std::to_string(sim.NowUs())); },
                         9'000'000);
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_FALSE(cancelled->Cancel());

    EXPECT_EQ(2u, sim.RunUntil(5'000'000));
    EXPECT_EQ((std::vector<std::string>{"timed out@4000000"}), seen);
    EXPECT_EQ(5'000'000, sim.NowUs());
    EXPECT_EQ(1u, sim.RunFor(4'000'000));
    EXPECT_EQ("late@9000000", seen.back());
    EXPECT_EQ((std::vector<std::string>{"0 only work #0", "4000000 only resume #0",
                                        "9000000 only timer #2"}),
              sim.Trace());
}

// What lies between the items (a network's deliveries) runs before each
// one is drawn, and the clock stops at the time it says it is next due as
// at an entry's: a delivery due at 3 s, between timers at 1 s and 5 s, runs
// at 3 s, and the work it hands over runs then.
TEST(SimulatedScheduler, WhatLiesBetweenItemsRunsThereAndStopsTheClockWhenDue) {
    SimulatedScheduler sim(1);
    KvxScheduler& timers = sim.Agent("only");
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) {
        seen.push_back(what + "@" + std::to_string(sim.NowUs()));
    };
    int64_t dueUs = 3'000'000;
    sim.SetBetweenItems([&] {
        if (sim.NowUs() >= dueUs) {
            note("delivered");
            dueUs = SimulatedScheduler::kNever;
            timers.RunNamedWorkItem("received", [&] { note("received"); });
        }
        return dueUs;
    });
    timers.ScheduleTimer([&] { note("timer"); }, 1'000'000);
    timers.ScheduleTimer([&] { note("timer"); }, 5'000'000);
    EXPECT_EQ(3u, sim.RunUntil(10'000'000));
    EXPECT_EQ((std::vector<std::string>{"timer@1000000", "delivered@3000000",
                                        "received@3000000", "timer@5000000"}),
              seen);
    EXPECT_EQ(10'000'000, sim.NowUs());
    sim.SetBetweenItems(nullptr);
}

// A held agent runs nothing while the other agent's timers and work do:
// its due timer, its work, what it is handed while held, and its waits, one
// whose condition comes and one whose time runs out, all wait for the
// release, and then run in the seed's order at the release's time; the
// wait that ran out while held ends timed out, late. Nothing of it is lost.
TEST(SimulatedScheduler, AHeldAgentRunsNothingUntilItIsReleased) {
    SimulatedScheduler sim(4);
    KvxScheduler& held = sim.Agent("held");
    KvxScheduler& other = sim.Agent("other");
    Quillet::Ref<KvxMutex> lock(new KvxMutex("SimulatedHold", 0));
    bool signal = false, never = false;
    std::vector<std::string> seen;
    auto saw = [&](const std::string& what) {
        seen.push_back(what + "@" + std::to_string(sim.NowUs()));
    };
    auto waiter = [&](const std::string& name, int64_t timeoutUs, const bool& flag) {
        return [&, name, timeoutUs] {
            KvxMutex::Locker hold(*lock);
            const bool done = held.WaitFor(*lock, timeoutUs, [&] { return flag; });
            saw(name + (done ? " signalled" : " timed out"));
        };
    };
    held.RunWorkItem("", waiter("signalled wait", 60'000'000, signal));
    held.RunWorkItem("", waiter("short wait", 2'000'000, never));
    sim.RunFor(1'000'000);  // both wait
    sim.Hold("held");
    held.ScheduleTimer([&] { saw("held timer"); }, 1'000'000);
    held.RunWorkItem("", [&] { saw("held work"); });
    other.ScheduleTimer([&] { saw("other timer"); }, 1'000'000);
    other.RunWorkItem("", [&] { saw("other work"); });
    other.ScheduleTimer(
        [&] {
            KvxMutex::Locker hold(*lock);
            signal = true;
        },
        2'000'000);
    sim.RunFor(9'000'000);
    EXPECT_EQ((std::vector<std::string>{"other work@1000000", "other timer@2000000"}),
              seen);
    EXPECT_EQ(10'000'000, sim.NowUs());

    sim.Release("held");
    seen.clear();
    EXPECT_EQ(4u, sim.RunFor(0));
    EXPECT_THAT(
        seen, ::testing::UnorderedElementsAre("held timer@10000000", "held work@10000000",
                                              "signalled wait signalled@10000000",
                                              "short wait timed out@10000000"));
    const std::vector<std::string> trace = sim.Trace();
    ASSERT_LE(4u, trace.size());
    for (size_t i = trace.size() - 4; i < trace.size(); ++i)
        EXPECT_EQ(0u, trace[i].rfind("10000000 held ", 0)) << trace[i];
}

// Holding one named item of an agent holds back only that item: its run
// parked in a wait stays parked though its condition comes, an item of that
// name handed over meanwhile waits too, and the agent's other work, items
// and timers go on. Released, both run at the release's time.
TEST(SimulatedScheduler, AHeldItemWaitsWhileItsAgentRunsOn) {
    SimulatedScheduler sim(5);
    KvxScheduler& agent = sim.Agent("agent");
    Quillet::Ref<KvxMutex> lock(new KvxMutex("SimulatedItemHold", 0));
    bool woken = false;
    std::vector<std::string> seen;
    auto saw = [&](const std::string& what) {
        seen.push_back(what + "@" + std::to_string(sim.NowUs()));
    };
    agent.RunNamedWorkItem("Loop", [&] {
        KvxMutex::Locker hold(*lock);
        agent.WaitFor(*lock, KvxScheduler::kNoTimeoutUs, [&] { return woken; });
        saw("loop woken");
    });
    sim.RunFor(1'000'000);  // the loop waits
    sim.Hold("agent", "Loop");
    agent.RunNamedWorkItem("Loop", [&] { saw("second loop"); });
    agent.RunNamedWorkItem("Other", [&] { saw("other item"); });
    agent.RunWorkItem("", [&] {
        KvxMutex::Locker hold(*lock);
        woken = true;
        saw("work");
    });
    agent.ScheduleTimer([&] { saw("timer"); }, 1'000'000);
    sim.RunFor(4'000'000);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre("other item@1000000", "work@1000000",
                                                      "timer@2000000"));

    sim.Release("agent", "Loop");
    seen.clear();
    EXPECT_EQ(2u, sim.RunFor(0));
    EXPECT_THAT(seen,
                ::testing::UnorderedElementsAre("loop woken@5000000", "second loop@5000000"));
}

// An ended agent runs nothing again, as a process gone: not its due timer,
// its work, its run parked in a wait whose condition then comes, nor what
// its old scheduler is handed afterwards; what those hold is kept, not
// destroyed on the caller's thread. The other agent goes on, and the next
// agent of that name runs its own work only, numbered after the end.
TEST(SimulatedScheduler, AnEndedAgentRunsNothingAgainAndANewOneOfItsNameRunsAfresh) {
    SimulatedScheduler sim(6);
    KvxScheduler& old = sim.Agent("agent");
    KvxScheduler& other = sim.Agent("other");
    Quillet::Ref<KvxMutex> lock(new KvxMutex("SimulatedEnd", 0));
    bool signal = false;
    std::vector<std::string> seen;
    auto saw = [&](const std::string& what) {
        seen.push_back(what + "@" + std::to_string(sim.NowUs()));
    };
    const auto kept = std::make_shared<int>(0);
    old.RunWorkItem("", [&, kept] {
        KvxMutex::Locker hold(*lock);
        old.WaitFor(*lock, KvxScheduler::kNoTimeoutUs, [&] { return signal; });
        saw("old wait");
    });
    sim.RunFor(1'000'000);  // it waits
    old.ScheduleTimer([&, kept] { saw("old timer"); }, 1'000'000);
    old.RunWorkItem("", [&, kept] { saw("old work"); });
    other.ScheduleTimer(
        [&] {
            KvxMutex::Locker hold(*lock);
            signal = true;
            saw("other signals");
        },
        1'000'000);
    sim.End("agent");
    const uint64_t handed = sim.Handed();
    old.RunWorkItem("", [&, kept] { saw("old work after its end"); });
    KvxScheduler& reborn = sim.Agent("agent");
    EXPECT_NE(&reborn, &old);
    reborn.ScheduleTimer([&] { saw("new timer"); }, 2'000'000);
    sim.RunFor(5'000'000);
    EXPECT_EQ((std::vector<std::string>{"other signals@2000000", "new timer@3000000"}), seen);
    EXPECT_EQ(5, kept.use_count());
    EXPECT_EQ(6'000'000, old.NowUs());
    bool ranAgent = false;
    for (const std::string& line : sim.Trace()) {
        if (line.find(" agent ") == std::string::npos) continue;
        const uint64_t number = std::stoull(line.substr(line.find('#') + 1));
        if (std::stoll(line) >= 1'000'000) {
            EXPECT_GE(number, handed) << line;
            ranAgent = true;
        }
    }
    EXPECT_TRUE(ranAgent);
}

// Work that spins stops the run, naming when, and every later RunUntil
// returns at once: a run that loops on the clock without waiting is parked
// for good, as is work that hands itself over again and again while the
// clock stands still; what ran on before it was within the limits.
TEST(SimulatedScheduler, WorkThatSpinsStopsTheRunAtItsLimit) {
    for (const bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "a loop that never waits" : "work handed over at once, again");
        SimulatedScheduler sim(7);
        sim.SetSpinLimit(100, 1'000);
        KvxScheduler& agent = sim.Agent("agent");
        int reads = 0, timers = 0;
        // Within the limits: as many reads, and items, as allowed.
        agent.RunWorkItem("", [&] {
            for (int i = 0; i < 1'000; ++i) agent.NowUs();
        });
        agent.ScheduleTimer([&] { ++timers; }, 500'000);
        std::function<void()> again = [&] { agent.RunWorkItem("", again); };
        agent.ScheduleTimer(
            [&] {
                if (!loop) return again();
                for (;;) {
                    agent.NowUs();
                    ++reads;
                }
            },
            1'000'000);
        sim.RunFor(2'000'000);
        EXPECT_EQ(1, timers);
        ASSERT_TRUE(sim.SpunAt().has_value());
        EXPECT_EQ(1'000'000, *sim.SpunAt());
        EXPECT_EQ(loop ? 1'000 : 0, reads);
        EXPECT_EQ(0u, sim.RunFor(1'000'000));
    }
    SimulatedScheduler unlimited(7);
    unlimited.Agent("agent").RunWorkItem("", [&] {
        for (int i = 0; i < 10'000; ++i) unlimited.Agent("agent").NowUs();
    });
    unlimited.RunFor(1'000'000);
    EXPECT_FALSE(unlimited.SpunAt().has_value());
}

// A run that takes a lock that a parked run holds (or that it holds itself)
// would block the one thread for good: it is parked for good instead, the
// run stops as for a spin, and the deadlock names the lock and both runs.
TEST(SimulatedScheduler, ALockHeldByAParkedRunStopsTheRunNamingIt) {
    for (const bool same : {false, true}) {
        SCOPED_TRACE(same ? "the run holds it itself" : "a parked run holds it");
        SimulatedScheduler sim(7);
        KvxScheduler& agent = sim.Agent("agent");
        Quillet::Ref<KvxMutex> lock(new KvxMutex("Test:Held", 5));
        bool took = false;
        agent.RunNamedWorkItem("holder", [&] {
            KvxMutex::Locker guard(*lock);
            if (same) {
                KvxMutex::Locker again(*lock);
                took = true;
            }
            agent.Sleep(10'000'000);
        });
        if (!same)
            agent.ScheduleTimer(
                [&] {
                    KvxMutex::Locker guard(*lock);
                    took = true;
                },
                1'000'000);
        sim.RunFor(2'000'000);
        EXPECT_FALSE(took);
        ASSERT_TRUE(sim.Deadlock().has_value());
        EXPECT_EQ(same ? 0 : 1'000'000, sim.SpunAt().value_or(-1));
        EXPECT_EQ(same ? "\"Test:Held\" taken by agent work #0 holder, held by the same run"
                       : "\"Test:Held\" taken by agent timer #1, held by a run parked in "
                         "agent work #0 holder",
                  *sim.Deadlock());
        EXPECT_EQ(0u, sim.RunFor(1'000'000));
    }
}

// A parked wait whose condition takes a lock that another parked run holds
// is asked between runs, where nothing can park: the process stops naming
// the lock instead of hanging.
TEST(SimulatedSchedulerDeathTest, AWaitsConditionOnALockAParkedRunHoldsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SimulatedScheduler sim(7);
            KvxScheduler& agent = sim.Agent("agent");
            Quillet::Ref<KvxMutex> held(new KvxMutex("Test:Held", 5));
            Quillet::Ref<KvxMutex> waited(new KvxMutex("Test:Waited", 0));
            agent.RunWorkItem("", [&] {
                KvxMutex::Locker guard(*held);
                agent.Sleep(10'000'000);
            });
            agent.RunWorkItem("", [&] {
                KvxMutex::Locker guard(*waited);
                agent.WaitFor(*waited, 5'000'000, [&] {
                    KvxMutex::Locker inner(*held);
                    return false;
                });
            });
            sim.RunFor(2'000'000);
        },
        "deadlocked on lock \"Test:Held\"");
}

// A work queue given an agent's scheduler runs its passes there, in order,
// only when the simulation runs; a pass that sleeps keeps the queue busy, and
// a wait for the queue to go idle ends when that pass does.
TEST(SimulatedScheduler, AWorkQueueRunsItsPassesOnItsScheduler) {
    SimulatedScheduler sim(5);
    KvxScheduler& timers = sim.Agent("q");
    Quillet::Ref<KvxWorkQueue> queue(new KvxWorkQueue("Simulated", 1, &timers));
    queue->Start(false);
    std::vector<int> order;
    for (int i = 0; i < 6; ++i)
        queue->Enqueue([&, i] {
            order.push_back(i);
            if (i == 2) timers.Sleep(1'000);
        });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(1, queue->GetNumThreads());
    bool idle = false;
    int64_t idleAt = -1;
    timers.RunWorkItem("", [&] {
        idle = queue->WaitIdle(5'000);
        idleAt = sim.NowUs();
    });
    sim.RunFor(10'000'000);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), order);
    EXPECT_TRUE(idle);
    EXPECT_EQ(1'000, idleAt);
    EXPECT_EQ(0, queue->GetNumThreads());
}

// Work that throws ends its own run only: the rest still runs.
TEST(SimulatedScheduler, WorkThatThrowsEndsOnlyItsOwnRun) {
    SimulatedScheduler sim(3);
    KvxScheduler& timers = sim.Agent("x");
    int ran = 0;
    timers.RunWorkItem("", [] { throw std::runtime_error("boom"); });
    timers.ScheduleTimer([&] { ++ran; }, 10);
    sim.RunFor(10);
    EXPECT_EQ(1, ran);
}

// A parked run keeps the ranked locks it holds to itself: another agent's
// run, on the same thread meanwhile, takes a lock of the same rank of its
// own, which no lock order forbids.
TEST(SimulatedScheduler, AParkedRunsRankedLocksStayItsOwn) {
    SimulatedScheduler sim(11);
    std::vector<std::string> done;
    for (const char* name : {"a", "b"}) {
        KvxScheduler& timers = sim.Agent(name);
        timers.RunWorkItem("", [&timers, &done, name] {
            Quillet::Ref<KvxMutex> lock(new KvxMutex(std::string("SimulatedRanked-") + name, 5));
            KvxMutex::Locker hold(*lock);
            timers.Sleep(1'000);
            done.push_back(name);
        });
    }
    sim.RunFor(10'000);
    EXPECT_THAT(done, ::testing::UnorderedElementsAre("a", "b"));
}

// So is the operation it runs a step of: the run that goes on meanwhile
// sees none (it would take an operation as its own that may have ended when
// it looks), and the parked one finds its own again.
TEST(SimulatedScheduler, AParkedRunsOperationStaysItsOwn) {
    SimulatedScheduler sim(11);
    KvxScheduler& timers = sim.Agent("a");
    KvxLRO* const ours = reinterpret_cast<KvxLRO*>(&timers);
    KvxLRO* seenMeanwhile = ours;
    KvxLRO* seenAfter = nullptr;
    timers.RunWorkItem("", [&] {
        KvxLRO* const before = KvxLRO::ExchangeCurrent(ours);
        timers.Sleep(1'000);
        seenAfter = KvxLRO::ExchangeCurrent(before);
    });
    timers.RunWorkItem("", [&] {
        timers.Sleep(500);
        seenMeanwhile = KvxLRO::GetCurrent();
    });
    sim.RunFor(10'000);
    EXPECT_EQ(nullptr, seenMeanwhile);
    EXPECT_EQ(ours, seenAfter);
}

#ifdef QEL_TEST_ASAN
// Through a pointer: the bounds check of the undefined-behaviour sanitizer
// would catch an index into the array first.
__attribute__((noinline)) void OverflowAfterASleep(KvxScheduler& timers, size_t at) {
    volatile char buffer[16];
    volatile char* const bytes = buffer;
    volatile size_t past = at;
    bytes[0] = 1;
    timers.Sleep(1'000);
    bytes[past] = 2;
}
#endif

// The address sanitizer follows each run's own stack: an exception thrown
// in a run clears the marks of the frames it leaves there (where the
// sanitizer cannot tell the stack it warns so, and may then report
// overflows that are none), and a write past a buffer of a frame made before
// a park is still caught after the run resumes.
TEST(SimulatedScheduler, TheAddressSanitizerFollowsEachRunsStack) {
#ifndef QEL_TEST_ASAN
    GTEST_SKIP() << "only under the address sanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto simulate = [](const std::function<void(KvxScheduler&)>& work) {
        SimulatedScheduler sim(2);
        KvxScheduler& agent = sim.Agent("s");
        agent.RunWorkItem("", [&] { work(agent); });
        sim.RunFor(10'000);
    };
    EXPECT_EXIT(
        {
            simulate([](KvxScheduler&) {
                try {
                    throw std::runtime_error("caught in the run");
                } catch (const std::runtime_error&) {
                }
            });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("handle_no_return")));
    EXPECT_DEATH(simulate([](KvxScheduler& agent) { OverflowAfterASleep(agent, 16); }),
                 "stack-buffer-overflow");
#endif
}

}  // namespace
