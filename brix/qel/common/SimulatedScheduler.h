#pragma once
// Every agent of a simulated cluster on one thread and one clock, in an
// order drawn from a seed. Each agent's context takes Agent(name); what its
// modules hand over (work items, LRO threads, timers) becomes an entry, and
// RunUntil runs them:
//   - ready are the entries due by now and the waits whose condition holds
//     or whose time ran out;
//   - one ready item, drawn from the seed, runs until it ends or waits;
//   - when nothing is ready the clock jumps to the earliest due entry or
//     wait deadline, and RunUntil returns once that lies beyond its end.
// Each entry runs on a stack of its own, so a wait or sleep made through
// its scheduler (KvxScheduler::WaitFor, Sleep) parks it and lets the others
// run, instead of blocking the one thread; the HTTP layer's scope of the
// run (quillet/http/ConnectionScheduler.h) is its own while it is parked.
// A wait's condition is checked on the running thread under the wait's lock
// between items: work that waits while it holds another lock stalls whoever
// takes that lock, which on the one thread waits for good. A run that takes
// a lock held so stops the run (Deadlock); a condition that takes one stops
// the process, naming the lock.
//
// The trace holds one line per item run, "<time> <agent> <kind> #<n> <name>"
// (kind: work, thread, timer, or resume for a wait that ended; n numbers
// the entries in the order they were handed over; name only for named work
// items, as operation ids are drawn at random). One seed gives one trace,
// whatever the machine; its digest is FNV-1a over the lines.
//
// An agent held (Hold) runs nothing, as a stalled process: its due
// entries, and its waits whose condition holds or whose time ran out, stay
// pending, and what it is handed meanwhile waits too, while the clock and
// the other agents go on. Released, its entries are ready again and run in
// the seed's order; a wait whose time ran out meanwhile ends then, late. A
// run of the agent under way when it is held goes on until it waits or
// ends. Holding changes no trace line, only which entries are ready.
//
// An agent ended (End) is a process gone: nothing of it runs again. Its
// entries and its parked runs are dropped, neither run nor unwound, and
// what its scheduler is handed from then on is dropped too; what they hold
// is kept until the scheduler goes, so that no destructor of the agent's
// runs (or waits) on the caller's thread. The next Agent(name) is a new
// agent of that name, as a process started again; the old one's scheduler
// stays valid for what still refers to it, its clock reading on.
//
// Threads: RunUntil on one thread at a time, never from the work it runs.
// Entries may be handed over and timers cancelled from any thread, but only
// those handed over by the work it runs keep the trace reproducible. Work
// still parked when the scheduler goes is dropped without unwinding.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvx/common/KvxScheduler.h"

namespace Brix {

class SimulatedScheduler {
  public:
    explicit SimulatedScheduler(uint64_t seed, int64_t startUs = 0,
                                int64_t utcOffsetUs = 1'700'000'000'000'000);
    ~SimulatedScheduler();
    SimulatedScheduler(const SimulatedScheduler&) = delete;
    SimulatedScheduler& operator=(const SimulatedScheduler&) = delete;

    // The scheduler of the agent of that name, made on the first call; it
    // lives as long as this.
    KvxScheduler& Agent(const std::string& name);

    // Holds the agent of that name back (above) until Release; each call
    // stands alone, a second Hold is no deeper.
    void Hold(const std::string& agent);
    void Release(const std::string& agent);
    // Holds back only the agent's work items named item (not empty), and
    // their runs parked in a wait, as above, while its other entries go on:
    // one loop of an agent too busy to be woken.
    void Hold(const std::string& agent, const std::string& item);
    void Release(const std::string& agent, const std::string& item);
    // Ends the agent of that name (above), if there is one; on RunUntil's
    // thread, outside RunUntil.
    void End(const std::string& agent);
    // How many entries were handed over so far: an entry handed over later
    // numbers at least this in the trace.
    uint64_t Handed();

    int64_t NowUs();
    int64_t UtcUs() { return NowUs() + _utcOffsetUs; }
    // True on RunUntil's thread inside an entry's run, where a wait through
    // an agent's scheduler parks the run; elsewhere such a wait blocks its
    // thread.
    bool InRun() const;

    // Runs as above until nothing is ready by untilUs; the clock then reads
    // untilUs (or later, had it been there already). Answers the items run.
    uint64_t RunUntil(int64_t untilUs);
    // What lies outside the agents (a network's deliveries) runs on
    // RunUntil's thread before each item is drawn and before the clock
    // moves on, outside any run; it may hand entries over, never calls
    // RunUntil, and answers when it is next due (kNever: not), which the
    // clock stops at as at an entry's. Null: nothing.
    static constexpr int64_t kNever = INT64_MAX;
    void SetBetweenItems(std::function<int64_t()> between);
    uint64_t RunFor(int64_t us) { return RunUntil(NowUs() + us); }
    // Work that spins stops there: more than items ready items run in a
    // row while the clock stands still, or one run that reads the clock
    // more than reads times before it waits or ends (a loop that never
    // waits), which is parked for good. RunUntil returns at once from then
    // on, and SpunAt tells when. 0, the default: no limit.
    void SetSpinLimit(uint64_t items, uint64_t reads);
    std::optional<int64_t> SpunAt() const;
    // So does a run that takes a lock the thread holds already, by it or by
    // another run, parked (or dropped with its agent): they all wait for
    // good. SpunAt tells when; this names the lock, the run and the holder.
    std::optional<std::string> Deadlock() const;

    std::vector<std::string> Trace();
    uint64_t TraceDigest();
    // The digest as 16 hexadecimal digits.
    std::string TraceDigestText();

  private:
    class Impl;
    const std::unique_ptr<Impl> _impl;
    const int64_t _utcOffsetUs;
};

}  // namespace Brix
