#include "brix/qel/common/SimulatedScheduler.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxThread.h"
#include "quillet/http/ConnectionScheduler.h"
#include "quillet/system/Logger.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEL_SIMULATED_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_SIMULATED_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QEL_SIMULATED_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_SIMULATED_TSAN 1
#endif
#endif
#ifdef QEL_SIMULATED_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef QEL_SIMULATED_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Level = Quillet::Service::Level;

namespace Brix {

namespace {

constexpr size_t kStackBytes = 1 << 20;

// A stack for one entry's run, with a page below it that faults on overflow.
class Stack {
  public:
    Stack()
        : _page(static_cast<size_t>(::sysconf(_SC_PAGESIZE))),
          _bytes(kStackBytes + _page) {
        _base = ::mmap(nullptr, _bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (_base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(_base, _page, PROT_NONE);
    }
    ~Stack() {
#ifdef QEL_SIMULATED_ASAN
        // A run dropped while parked leaves its frames' redzones marked, and
        // the sanitizer does not clear them when the pages go.
        ASAN_UNPOISON_MEMORY_REGION(_base, _bytes);
#endif
        ::munmap(_base, _bytes);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    void* Low() const { return static_cast<char*>(_base) + _page; }
    size_t Size() const { return kStackBytes; }

  private:
    const size_t _page;
    const size_t _bytes;
    void* _base;
};

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t Fnv(uint64_t hash, const std::string& text) {
    for (unsigned char c : text) hash = (hash ^ c) * kFnvPrime;
    return hash;
}

// What the sanitizers are told of each switch between the running thread's
// stack and a run's. Unannounced, the address sanitizer takes a run's frames
// for the thread's (an exception thrown in a run clears the wrong stack's
// marks, and reports follow that are none), and the thread sanitizer mixes
// the histories of the runs and the thread. One per stack: the thread's side
// and each run's.
struct FiberSide {
    // Where the stack is; the thread's side learns it on the first switch
    // into a run.
    const void* bottom = nullptr;
    size_t size = 0;
#ifdef QEL_SIMULATED_ASAN
    void* fakeStack = nullptr;  // the side's fake frames while it is away
#endif
#ifdef QEL_SIMULATED_TSAN
    void* tsan = nullptr;
    bool own = false;  // made here, so destroyed here
#endif

    FiberSide() = default;
    FiberSide(const FiberSide&) = delete;
    FiberSide& operator=(const FiberSide&) = delete;
    ~FiberSide() {
#ifdef QEL_SIMULATED_TSAN
        if (own) __tsan_destroy_fiber(tsan);
#endif
    }

    // The thread's side, on the thread that is about to switch.
    void BeThisThread() {
#ifdef QEL_SIMULATED_TSAN
        tsan = __tsan_get_current_fiber();
#endif
    }
    // A run's side on the stack given.
    void BeRun(const void* low, size_t bytes) {
        bottom = low;
        size = bytes;
#ifdef QEL_SIMULATED_TSAN
        tsan = __tsan_create_fiber(0);
        own = true;
#endif
    }
};

// Right before a switch from `from` to `to`; `leaving` when `from` never runs
// again.
inline void StartSwitch(FiberSide& from, const FiberSide& to, bool leaving) {
#ifdef QEL_SIMULATED_ASAN
    __sanitizer_start_switch_fiber(leaving ? nullptr : &from.fakeStack, to.bottom, to.size);
#endif
#ifdef QEL_SIMULATED_TSAN
    __tsan_switch_to_fiber(to.tsan, 0);
#endif
    (void)from;
    (void)to;
    (void)leaving;
}

// First thing on `to` once a switch lands there: tells the side it came
// from where that stack is.
inline void FinishSwitch(FiberSide& to, FiberSide& from) {
#ifdef QEL_SIMULATED_ASAN
    __sanitizer_finish_switch_fiber(to.fakeStack, &from.bottom, &from.size);
#endif
    (void)to;
    (void)from;
}

// The operation id and profiler builder the thread's record holds: a run's
// own, which stay with it while it is parked, as its stack does.
struct OperationOfThread {
    const std::string* opId;
    Quillet::PerfCounter::LwStatsBuilderImpl* stats;

    static OperationOfThread Take() {
        KvxThreadRecord& record = KvxThread_GetRecord();
        return {std::exchange(record.opId, nullptr), std::exchange(record.stats, nullptr)};
    }
    void Restore() const {
        KvxThreadRecord& record = KvxThread_GetRecord();
        record.opId = opId;
        record.stats = stats;
    }
};

}  // namespace

class SimulatedScheduler::Impl {
  public:
    class AgentScheduler;

    struct Entry {
        int64_t at;
        uint64_t number;
        const std::string* agent;
        const char* kind;
        std::string name;
        KvxScheduler::Function function;
    };

    // The entries not yet run; timers keep it weakly, to cancel.
    struct Queue {
        std::mutex lock;
        std::vector<std::shared_ptr<Entry>> entries;
        uint64_t numbered = 0;
        // The ended agents, by their names' places, and what was theirs or
        // handed to them since: kept, never run.
        std::set<const std::string*> endedAgents;
        std::vector<std::shared_ptr<Entry>> ended;

        bool Remove(const std::shared_ptr<Entry>& entry) {
            std::lock_guard<std::mutex> hold(lock);
            auto it = std::find(entries.begin(), entries.end(), entry);
            if (it == entries.end()) return false;
            entries.erase(it);
            return true;
        }
    };

    class EntryTimer final : public KvxScheduler::Timer {
      public:
        EntryTimer(std::weak_ptr<Queue> queue, std::weak_ptr<Entry> entry)
            : _queue(std::move(queue)), _entry(std::move(entry)) {}
        bool Cancel() override {
            std::shared_ptr<Queue> queue = _queue.lock();
            std::shared_ptr<Entry> entry = _entry.lock();
            return queue && entry && queue->Remove(entry);
        }

      private:
        const std::weak_ptr<Queue> _queue;
        const std::weak_ptr<Entry> _entry;
    };

    // One entry's run, from its start to its end, parked while it waits.
    struct Fiber {
        ucontext_t context{};
        std::unique_ptr<Stack> stack;
        FiberSide side;
        std::shared_ptr<Entry> entry;
        bool finished = false;
        int64_t deadline = 0;
        std::function<bool()> ready;
        KvxMutex::RankedHeld held;  // while parked
    };

    Impl(uint64_t seed, int64_t startUs) : _random(seed), _now(startUs) {}

    ~Impl() {
        // Parked runs are dropped: their stacks go without unwinding.
        _parked.clear();
        _endedRuns.clear();
        // What the entries not run hold goes while the agents' schedulers
        // are still there for its destructors, which may hand over more.
        for (;;) {
            std::vector<std::shared_ptr<Entry>> dropped;
            {
                std::lock_guard<std::mutex> hold(_queue->lock);
                dropped.swap(_queue->entries);
                dropped.insert(dropped.end(), _queue->ended.begin(), _queue->ended.end());
                _queue->ended.clear();
            }
            if (dropped.empty()) break;
        }
    }

    KvxScheduler& Agent(const std::string& name);
    void Hold(const std::string& name, const std::string& item, bool held);
    void End(const std::string& name);
    uint64_t Handed() {
        std::lock_guard<std::mutex> hold(_queue->lock);
        return _queue->numbered;
    }

    int64_t NowUs() {
        std::lock_guard<std::mutex> hold(_queue->lock);
        return _now;
    }

    std::shared_ptr<KvxScheduler::Timer> Add(const std::string* agent, const char* kind,
                                             std::string name, int64_t delayUs,
                                             KvxScheduler::Function function) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> hold(_queue->lock);
            entry = std::make_shared<Entry>(Entry{_now + std::max<int64_t>(0, delayUs),
                                                  _queue->numbered++, agent, kind,
                                                  std::move(name), std::move(function)});
            if (_queue->endedAgents.count(agent))
                _queue->ended.push_back(entry);
            else
                _queue->entries.push_back(entry);
        }
        return std::make_shared<EntryTimer>(_queue, entry);
    }

    // True on the running thread inside an entry's run.
    bool InRun() const { return tRunning == this && _current; }

    // Parks the current run until ready() or the clock reaches deadlineUs.
    void Park(int64_t deadlineUs, std::function<bool()> ready) {
        // Where the run's HTTP work goes stays with the run, not with what
        // the thread runs meanwhile.
        Quillet::Http::ConnectionSchedulerScope none(nullptr);
        Fiber* self = _current;
        self->deadline = deadlineUs;
        self->ready = std::move(ready);
        // So are the ranked locks it holds: another agent's run may take a
        // lock of the same rank of its own meanwhile.
        self->held = KvxMutex::ExchangeRankedHeld({});
        // And the operation it runs for, and its profiler's builder, which
        // its scopes set on the thread's record.
        const OperationOfThread operation = OperationOfThread::Take();
        KvxLRO* const lro = KvxLRO::ExchangeCurrent(nullptr);
        StartSwitch(self->side, _mainSide, false);
        ::swapcontext(&self->context, &_main);
        FinishSwitch(self->side, _mainSide);
        KvxLRO::ExchangeCurrent(lro);
        operation.Restore();
        KvxMutex::ExchangeRankedHeld(std::move(self->held));
    }

    uint64_t RunUntil(int64_t untilUs);
    void SetBetweenItems(std::function<int64_t()> between) {
        _between = std::move(between);
    }
    void SetSpinLimit(uint64_t items, uint64_t reads) {
        _spinLimit = items;
        _spinReads = reads;
    }
    // The clock as a run reads it: a run that reads it more than the
    // limit's times before it waits or ends loops without waiting, and is
    // parked for good.
    int64_t RunNowUs() {
        const int64_t now = NowUs();
        if (_spinReads && InRun() && ++_reads > _spinReads) {
            _spunAt = now;
            Park(kNever, [] { return false; });
        }
        return now;
    }
    std::optional<int64_t> SpunAt() const { return _spunAt; }
    std::optional<std::string> Deadlock() const { return _deadlock; }

    std::vector<std::string> Trace() {
        std::lock_guard<std::mutex> hold(_queue->lock);
        return _trace;
    }

    uint64_t Digest() {
        std::lock_guard<std::mutex> hold(_queue->lock);
        return _digest;
    }

  private:
    struct Ready {
        std::shared_ptr<Entry> entry;
        size_t parked;  // index into _parked when entry is null
    };

    static void Start();
    static void OnHeldByThisThread(const KvxMutex& lock);
    void Note(const Entry& entry, const char* kind);
    void Switch(std::unique_ptr<Fiber> fiber);
    // Starts the entry's work as a new run on a stack of its own.
    [[gnu::noinline]] void Begin(const std::shared_ptr<Entry>& entry);
    std::vector<Ready> Gather();
    // The earliest time an entry of an agent not held falls due or a wait
    // of one runs out, if any.
    bool NextTime(int64_t& at);

    static thread_local Impl* tRunning;

    const std::shared_ptr<Queue> _queue = std::make_shared<Queue>();
    std::mt19937_64 _random;
    int64_t _now;                     // guarded by _queue->lock
    std::vector<std::string> _trace;  // guarded by _queue->lock
    // Whether an entry's agent, or its named item, is held back; under
    // _queue->lock.
    bool HeldLocked(const Entry& entry) const {
        return _held.count(entry.agent) || (!_heldItems.empty() && !entry.name.empty() &&
                                            _heldItems.count({entry.agent, entry.name}));
    }

    // The agents held back, by their names' places, and the named items
    // held back, by their agents' places; guarded by _queue->lock.
    std::set<const std::string*> _held;
    std::set<std::pair<const std::string*, std::string>> _heldItems;
    uint64_t _digest = kFnvOffset;    // guarded by _queue->lock
    std::map<std::string, std::unique_ptr<AgentScheduler>> _agents;
    // Under _agentsLock: the ended agents' schedulers, still referred to.
    std::vector<std::unique_ptr<AgentScheduler>> _endedAgents;
    std::mutex _agentsLock;
    // The rest only on the running thread.
    ucontext_t _main{};
    FiberSide _mainSide;
    Fiber* _current = nullptr;
    std::vector<std::unique_ptr<Fiber>> _parked;
    // The ended agents' parked runs: their frames may be referred to still.
    std::vector<std::unique_ptr<Fiber>> _endedRuns;
    std::vector<std::unique_ptr<Stack>> _spareStacks;
    std::function<int64_t()> _between;
    uint64_t _spinLimit = 0, _spinReads = 0;  // 0: none
    uint64_t _reads = 0;                      // by the current run, since it was switched to
    std::optional<int64_t> _spunAt;
    std::optional<std::string> _deadlock;
};

thread_local SimulatedScheduler::Impl* SimulatedScheduler::Impl::tRunning = nullptr;

class SimulatedScheduler::Impl::AgentScheduler final : public KvxScheduler {
  public:
    AgentScheduler(Impl& impl, std::string name) : _impl(impl), _name(std::move(name)) {}

    void RunOnThread(Function function) override {
        _impl.Add(&_name, "thread", "", 0, std::move(function));
    }
    void RunWorkItem(const std::string&, Function function) override {
        _impl.Add(&_name, "work", "", 0, std::move(function));
    }
    void RunNamedWorkItem(const char* name, Function function) override {
        _impl.Add(&_name, "work", name ? name : "", 0, std::move(function));
    }
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override {
        return _impl.Add(&_name, "timer", "", delayUs, std::move(function));
    }
    int64_t NowUs() override { return _impl.RunNowUs(); }
    const std::string& Name() const { return _name; }

    bool WaitFor(KvxMutex& lock, int64_t timeoutUs,
                 const std::function<bool()>& done) override {
        if (!_impl.InRun()) return KvxScheduler::WaitFor(lock, timeoutUs, done);
        if (done()) return true;
        if (timeoutUs <= 0) return false;
        lock.Unlock();
        _impl.Park(_impl.NowUs() + timeoutUs, [&lock, &done] {
            lock.Lock();
            const bool held = done();
            lock.Unlock();
            return held;
        });
        lock.Lock();
        return done();
    }

    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                 int64_t timeoutUs, const std::function<bool()>& done) override {
        if (!_impl.InRun())
            return KvxScheduler::WaitFor(lock, condition, timeoutUs, done);
        if (done()) return true;
        if (timeoutUs <= 0) return false;
        lock.unlock();
        _impl.Park(_impl.NowUs() + timeoutUs, [&lock, &done] {
            std::lock_guard<std::mutex> hold(*lock.mutex());
            return done();
        });
        lock.lock();
        return done();
    }

    void Sleep(int64_t us) override {
        if (!_impl.InRun()) return KvxScheduler::Sleep(us);
        if (us > 0) _impl.Park(_impl.NowUs() + us, [] { return false; });
    }

  private:
    Impl& _impl;
    const std::string _name;
};

KvxScheduler& SimulatedScheduler::Impl::Agent(const std::string& name) {
    std::lock_guard<std::mutex> hold(_agentsLock);
    std::unique_ptr<AgentScheduler>& agent = _agents[name];
    if (!agent) agent = std::make_unique<AgentScheduler>(*this, name);
    return *agent;
}

void SimulatedScheduler::Impl::Hold(const std::string& name, const std::string& item,
                                     bool held) {
    const std::string* agent = &static_cast<AgentScheduler&>(Agent(name)).Name();
    std::lock_guard<std::mutex> hold(_queue->lock);
    if (item.empty() && held)
        _held.insert(agent);
    else if (item.empty())
        _held.erase(agent);
    else if (held)
        _heldItems.insert({agent, item});
    else
        _heldItems.erase({agent, item});
}

void SimulatedScheduler::Impl::End(const std::string& name) {
    if (tRunning) throw std::logic_error("SimulatedScheduler::End inside RunUntil");
    const std::string* agent = nullptr;
    {
        std::lock_guard<std::mutex> hold(_agentsLock);
        auto found = _agents.find(name);
        if (found == _agents.end()) return;
        agent = &found->second->Name();
        _endedAgents.push_back(std::move(found->second));
        _agents.erase(found);
    }
    {
        std::lock_guard<std::mutex> hold(_queue->lock);
        _queue->endedAgents.insert(agent);
        auto theirs = std::stable_partition(
            _queue->entries.begin(), _queue->entries.end(),
            [agent](const std::shared_ptr<Entry>& entry) { return entry->agent != agent; });
        _queue->ended.insert(_queue->ended.end(), theirs, _queue->entries.end());
        _queue->entries.erase(theirs, _queue->entries.end());
        _held.erase(agent);
        std::erase_if(_heldItems, [agent](const auto& item) { return item.first == agent; });
    }
    auto theirs = std::stable_partition(
        _parked.begin(), _parked.end(),
        [agent](const std::unique_ptr<Fiber>& fiber) { return fiber->entry->agent != agent; });
    for (auto it = theirs; it != _parked.end(); ++it) _endedRuns.push_back(std::move(*it));
    _parked.erase(theirs, _parked.end());
}

void SimulatedScheduler::Impl::Start() {
    Impl* impl = tRunning;
    Fiber* fiber = impl->_current;
    FinishSwitch(fiber->side, impl->_mainSide);
    try {
        fiber->entry->function();
    } catch (const std::exception& e) {
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "Simulated %1 of %2 threw %3", fiber->entry->kind,
                    *fiber->entry->agent, e.what());
    } catch (...) {
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "Simulated %1 of %2 threw an unknown exception", fiber->entry->kind,
                    *fiber->entry->agent);
    }
    // What the function holds goes while its own stack is still there.
    fiber->entry->function = nullptr;
    fiber->finished = true;
    // Leaves by a switch of its own rather than by returning to uc_link, so
    // that nothing runs on this stack once the sanitizers are told it is
    // left.
    StartSwitch(fiber->side, impl->_mainSide, true);
    ::setcontext(&impl->_main);
}

// A run takes a lock this thread holds: it or a run parked (or dropped with
// its agent) holds it, and none of them can free it while this one waits.
// The run is parked for good and RunUntil returns, as for a spin. Between
// runs (a parked wait's condition takes its lock) nothing can be parked:
// the process stops, naming the lock, rather than hang.
void SimulatedScheduler::Impl::OnHeldByThisThread(const KvxMutex& lock) {
    Impl* impl = tRunning;
    if (!impl) return;
    if (!impl->_current) {
        std::fprintf(stderr,
                     "the agents' work deadlocked on lock \"%s\": a parked wait's condition "
                     "takes it while a parked run holds it\n",
                     lock.GetName().c_str());
        std::abort();
    }
    auto holds = [&lock](const KvxMutex::RankedHeld& held) {
        return std::find(held.begin(), held.end(), &lock) != held.end();
    };
    auto named = [](const Fiber& fiber) {
        std::string text = *fiber.entry->agent + " " + fiber.entry->kind + " #" +
                           std::to_string(fiber.entry->number);
        return fiber.entry->name.empty() ? text : text + " " + fiber.entry->name;
    };
    std::string holder = "a run of this thread (an unranked lock)";
    const KvxMutex::RankedHeld own = KvxMutex::ExchangeRankedHeld({});
    if (holds(own)) holder = "the same run";
    KvxMutex::ExchangeRankedHeld(own);
    for (const std::unique_ptr<Fiber>& fiber : impl->_parked)
        if (holds(fiber->held)) holder = "a run parked in " + named(*fiber);
    for (const std::unique_ptr<Fiber>& fiber : impl->_endedRuns)
        if (holds(fiber->held)) holder = "a run dropped with its agent in " + named(*fiber);
    impl->_deadlock = "\"" + lock.GetName() + "\" taken by " + named(*impl->_current) +
                      ", held by " + holder;
    impl->_spunAt = impl->NowUs();
    impl->Park(kNever, [] { return false; });
}

void SimulatedScheduler::Impl::Note(const Entry& entry, const char* kind) {
    std::string line = std::to_string(_now) + " " + *entry.agent + " " + kind + " #" +
                       std::to_string(entry.number);
    if (!entry.name.empty()) line += " " + entry.name;
    _digest = Fnv(_digest, line + "\n");
    _trace.push_back(std::move(line));
}

void SimulatedScheduler::Impl::Switch(std::unique_ptr<Fiber> fiber) {
    _current = fiber.get();
    _reads = 0;
    _mainSide.BeThisThread();
    // A run starts with no operation of the caller's, and a parked one
    // takes its own back.
    const OperationOfThread operation = OperationOfThread::Take();
    StartSwitch(_mainSide, fiber->side, false);
    ::swapcontext(&_main, &fiber->context);
    FinishSwitch(_mainSide, fiber->side);
    operation.Restore();
    _current = nullptr;
    if (fiber->finished) {
        _spareStacks.push_back(std::move(fiber->stack));
        return;
    }
    _parked.push_back(std::move(fiber));
}

std::vector<SimulatedScheduler::Impl::Ready> SimulatedScheduler::Impl::Gather() {
    std::vector<Ready> ready;
    int64_t now;
    std::vector<bool> heldParked(_parked.size());
    {
        std::lock_guard<std::mutex> hold(_queue->lock);
        now = _now;
        for (const std::shared_ptr<Entry>& entry : _queue->entries)
            if (entry->at <= now && !HeldLocked(*entry))
                ready.push_back({entry, 0});
        for (size_t i = 0; i < _parked.size(); ++i)
            heldParked[i] = HeldLocked(*_parked[i]->entry);
    }
    // Outside the queue's lock: a condition takes its wait's lock. A held
    // agent's conditions are not asked.
    for (size_t i = 0; i < _parked.size(); ++i)
        if (!heldParked[i] && (_parked[i]->deadline <= now || _parked[i]->ready()))
            ready.push_back({nullptr, i});
    return ready;
}

bool SimulatedScheduler::Impl::NextTime(int64_t& at) {
    bool any = false;
    auto consider = [&](int64_t t) {
        if (!any || t < at) at = t;
        any = true;
    };
    // A held agent's times do not count: the clock would stop at one that is
    // past and never ready.
    std::lock_guard<std::mutex> hold(_queue->lock);
    for (const std::shared_ptr<Entry>& entry : _queue->entries)
        if (!HeldLocked(*entry)) consider(entry->at);
    for (const std::unique_ptr<Fiber>& fiber : _parked)
        if (!HeldLocked(*fiber->entry)) consider(fiber->deadline);
    return any;
}

// Apart from RunUntil: getcontext returns twice, and the loop's counters
// must not live in a frame it may clobber.
void SimulatedScheduler::Impl::Begin(const std::shared_ptr<Entry>& entry) {
    auto fiber = std::make_unique<Fiber>();
    fiber->entry = entry;
    if (_spareStacks.empty()) {
        fiber->stack = std::make_unique<Stack>();
    } else {
        fiber->stack = std::move(_spareStacks.back());
        _spareStacks.pop_back();
    }
    ::getcontext(&fiber->context);
    fiber->context.uc_stack.ss_sp = fiber->stack->Low();
    fiber->context.uc_stack.ss_size = fiber->stack->Size();
    fiber->context.uc_link = &_main;
    ::makecontext(&fiber->context, &Impl::Start, 0);
    fiber->side.BeRun(fiber->stack->Low(), fiber->stack->Size());
#ifdef QEL_SIMULATED_ASAN
    // Only makecontext reads the stack's place. The sanitizer's
    // swapcontext clears the marks of the stack named there at every
    // switch to it and back, the redzones of a parked run's frames
    // among them.
    fiber->context.uc_stack = {};
#endif
    {
        std::lock_guard<std::mutex> hold(_queue->lock);
        Note(*fiber->entry, fiber->entry->kind);
    }
    Switch(std::move(fiber));
}

uint64_t SimulatedScheduler::Impl::RunUntil(int64_t untilUs) {
    if (tRunning) throw std::logic_error("SimulatedScheduler::RunUntil inside a run");
    tRunning = this;
    struct Leave {
        KvxMutex::HeldByThisThreadHook hook =
            KvxMutex::ExchangeHeldByThisThreadHook(&Impl::OnHeldByThisThread);
        ~Leave() {
            KvxMutex::ExchangeHeldByThisThreadHook(hook);
            tRunning = nullptr;
        }
    } leave;
    uint64_t ran = 0;
    if (_spunAt) return ran;
    // Items run in a row while the clock stood still.
    uint64_t still = 0;
    int64_t stillAt = NowUs();
    for (;;) {
        const int64_t outsideUs = _between ? _between() : kNever;
        std::vector<Ready> ready = Gather();
        if (ready.empty()) {
            int64_t next = 0;
            bool any = NextTime(next);
            std::lock_guard<std::mutex> hold(_queue->lock);
            // What is due outside moves the clock as an entry would; what
            // is due by now it has run already.
            if (outsideUs != kNever && outsideUs > _now && (!any || outsideUs < next)) {
                next = outsideUs;
                any = true;
            }
            if (!any || next > untilUs) {
                _now = std::max(_now, untilUs);
                return ran;
            }
            _now = std::max(_now, next);
            continue;
        }
        if (_spinLimit) {
            const int64_t now = NowUs();
            if (now != stillAt) {
                stillAt = now;
                still = 0;
            }
            if (++still > _spinLimit) {
                _spunAt = now;
                return ran;
            }
        }
        const Ready& picked = ready[_random() % ready.size()];
        if (picked.entry) {
            if (!_queue->Remove(picked.entry)) continue;  // cancelled meanwhile
            Begin(picked.entry);
        } else {
            std::unique_ptr<Fiber> fiber = std::move(_parked[picked.parked]);
            _parked.erase(_parked.begin() + static_cast<std::ptrdiff_t>(picked.parked));
            fiber->ready = nullptr;
            {
                std::lock_guard<std::mutex> hold(_queue->lock);
                Note(*fiber->entry, "resume");
            }
            Switch(std::move(fiber));
        }
        ++ran;
        if (_spunAt) return ran;
    }
}

SimulatedScheduler::SimulatedScheduler(uint64_t seed, int64_t startUs,
                                       int64_t utcOffsetUs)
    : _impl(std::make_unique<Impl>(seed, startUs)), _utcOffsetUs(utcOffsetUs) {}

SimulatedScheduler::~SimulatedScheduler() = default;

KvxScheduler& SimulatedScheduler::Agent(const std::string& name) {
    return _impl->Agent(name);
}

void SimulatedScheduler::SetBetweenItems(std::function<int64_t()> between) {
    _impl->SetBetweenItems(std::move(between));
}

void SimulatedScheduler::SetSpinLimit(uint64_t items, uint64_t reads) {
    _impl->SetSpinLimit(items, reads);
}

std::optional<int64_t> SimulatedScheduler::SpunAt() const {
    return _impl->SpunAt();
}

std::optional<std::string> SimulatedScheduler::Deadlock() const {
    return _impl->Deadlock();
}

void SimulatedScheduler::Hold(const std::string& agent) {
    _impl->Hold(agent, "", true);
}

void SimulatedScheduler::Release(const std::string& agent) {
    _impl->Hold(agent, "", false);
}

void SimulatedScheduler::Hold(const std::string& agent, const std::string& item) {
    _impl->Hold(agent, item, true);
}

void SimulatedScheduler::Release(const std::string& agent, const std::string& item) {
    _impl->Hold(agent, item, false);
}

void SimulatedScheduler::End(const std::string& agent) {
    _impl->End(agent);
}

uint64_t SimulatedScheduler::Handed() {
    return _impl->Handed();
}

int64_t SimulatedScheduler::NowUs() {
    return _impl->NowUs();
}

bool SimulatedScheduler::InRun() const {
    return _impl->InRun();
}

uint64_t SimulatedScheduler::RunUntil(int64_t untilUs) {
    return _impl->RunUntil(untilUs);
}

std::vector<std::string> SimulatedScheduler::Trace() {
    return _impl->Trace();
}

uint64_t SimulatedScheduler::TraceDigest() {
    return _impl->Digest();
}

std::string SimulatedScheduler::TraceDigestText() {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(TraceDigest()));
    return text;
}

}  // namespace Brix
