/*
 * Builds the context an agent's modules work through, filling in process-wide defaults for
 * whatever the caller leaves out, and implements the schedulers such a context can run on.
 * Constructors delegate to the longest one, where the defaults are chosen, so a context is
 * complete once built. The process-wide file system sits behind a lock and can be replaced, but a
 * context keeps the one it got. The forwarding scheduler looks up the installed scheduler at each
 * call, while the steppable one queues work under its lock and runs it only from Step.
 */
#include "brix/qel/common/AgentContext.h"

#include <errno.h>

#include <utility>

#include "brix/qel/events/Notifications.h"
#include "brix/qel/transport/MsgLib.h"
#include "lib/misc/random.h"
#include "quillet/system/Clock.h"

namespace Brix {

AgentContext::AgentContext(KvxScheduler& timers, UtcClock utcUs,
                           Quillet::Ref<AgentFileSystem> files)
    : AgentContext(timers, std::move(utcUs), std::move(files), nullptr) {}

AgentContext::AgentContext(KvxScheduler& timers, UtcClock utcUs,
                           Quillet::Ref<AgentFileSystem> files,
                           Quillet::Ref<Notifications::Bus> bus,
                           Quillet::Ref<AgentPeers> peers)
    : AgentContext(timers, std::move(utcUs), std::move(files), std::move(bus), std::move(peers),
                   nullptr) {}

// Each condition tests its argument before the chosen branch moves from it, so a null or empty
// argument reaches the fallback. Pings and network have no fallback here: their null is kept and
// is visible through the accessors.
AgentContext::AgentContext(KvxScheduler& timers, UtcClock utcUs,
                           Quillet::Ref<AgentFileSystem> files,
                           Quillet::Ref<Notifications::Bus> bus,
                           Quillet::Ref<AgentPeers> peers,
                           Quillet::Ref<MsgLib::ListenerTable> listeners,
                           Quillet::Ref<AgentSettings> settings,
                           std::shared_ptr<AgentPings> pings,
                           std::shared_ptr<Cluster::ClusterNetwork> network,
                           RandomSource random)
    : _timers(timers),
      _utcUs(std::move(utcUs)),
      _files(files ? std::move(files) : ProcessFileSystem()),
      _bus(bus ? std::move(bus)
               : Quillet::Ref<Notifications::Bus>(&Notifications::ProcessBus())),
      _peers(peers ? std::move(peers) : Quillet::Ref<AgentPeers>(new AgentPeers)),
      _listeners(listeners
                     ? std::move(listeners)
                     : Quillet::Ref<MsgLib::ListenerTable>(&MsgLib::ProcessListeners())),
      _settings(settings ? std::move(settings) : ProcessSettings()),
      _pings(std::move(pings)),
      _network(std::move(network)),
      _random(random ? std::move(random) : RandomSource(SystemRandom64)) {}

AgentContext::~AgentContext() = default;

AgentPeers& ProcessAgentPeers() {
    // The static is initialised once even when threads race to the first call. The count taken
    // below belongs to no context, so contexts can come and go without releasing the last
    // reference to the shared peers.
    static AgentPeers* peers = [] {
        auto* made = new AgentPeers;
        made->IncRef();  // kept for the life of the process
        return made;
    }();
    return *peers;
}

int64_t SystemUtcUs() {
    return Quillet::System::GetWallClockUs();
}

uint64_t SystemRandom64() {
    uint64_t bits = 0;
    // A failed read gives 0, which a caller can't tell from a genuine draw of 0.
    if (!RandomBytesPosix(sizeof bits, &bits)) return 0;
    return bits;
}

void ForwardingScheduler::RunOnThread(Function function) {
    // Looked up afresh rather than cached, so a scheduler installed after a context was built
    // still receives that context's later calls. The other forwarding methods do the same.
    KvxScheduler_Get().RunOnThread(std::move(function));
}

void ForwardingScheduler::RunWorkItem(const std::string& opId, Function function) {
    KvxScheduler_Get().RunWorkItem(opId, std::move(function));
}

std::shared_ptr<KvxScheduler::Timer> ForwardingScheduler::ScheduleTimer(Function function,
                                                                        int64_t delayUs) {
    return KvxScheduler_Get().ScheduleTimer(std::move(function), delayUs);
}

int64_t ForwardingScheduler::NowUs() {
    return KvxScheduler_Get().NowUs();
}

void ForwardingScheduler::RunNamedWorkItem(const char* name, Function function) {
    KvxScheduler_Get().RunNamedWorkItem(name, std::move(function));
}

std::shared_ptr<KvxScheduler::Timer> ForwardingScheduler::ScheduleGuardedTimer(
    Function function, int64_t delayUs) {
    return KvxScheduler_Get().ScheduleGuardedTimer(std::move(function), delayUs);
}

bool ForwardingScheduler::WaitFor(KvxMutex& lock, int64_t timeoutUs,
                                  const std::function<bool()>& done) {
    return KvxScheduler_Get().WaitFor(lock, timeoutUs, done);
}

bool ForwardingScheduler::WaitFor(std::unique_lock<std::mutex>& lock,
                                  std::condition_variable& condition, int64_t timeoutUs,
                                  const std::function<bool()>& done) {
    return KvxScheduler_Get().WaitFor(lock, condition, timeoutUs, done);
}

void ForwardingScheduler::Sleep(int64_t us) {
    KvxScheduler_Get().Sleep(us);
}

KvxScheduler& ProcessTimers() {
    // Never deleted, because contexts hold a plain reference to it and may still use it during
    // static destruction.
    static ForwardingScheduler* scheduler = new ForwardingScheduler;
    return *scheduler;
}

namespace {

// Stands in while no file system is registered.
class NoFileSystem final : public AgentFileSystem, public Quillet::ObjectImpl {
  public:
    // Like the other calls here, this leaves its output argument untouched, so a caller must check
    // the result before reading it.
    int32_t Stat(const std::string&, struct stat&) override { return ENOENT; }
    int32_t Lstat(const std::string&, struct stat&) override { return ENOENT; }
    int32_t Mkdir(const std::string&, uint32_t) override { return ENOENT; }
    int32_t Unlink(const std::string&) override { return ENOENT; }
    int32_t Rename(const std::string&, const std::string&) override { return ENOENT; }
    int32_t OpenFile(const std::string&, int32_t, uint32_t, Quillet::Ref<File>&) override {
        return ENOENT;
    }
    int32_t ReadDirectory(const std::string&, std::vector<std::string>&) override {
        return ENOENT;
    }
};

// Leaf lock: held only to copy or swap the reference.
struct ProcessFiles {
    std::mutex lock;
    Quillet::Ref<AgentFileSystem> files;
    // Shared fallback that makes the lookup answer non-null even after null has been registered.
    const Quillet::Ref<AgentFileSystem> none{new NoFileSystem};
};

ProcessFiles& TheProcessFiles() {
    static ProcessFiles* files = new ProcessFiles;  // kept for the life of the process
    return *files;
}

}  // namespace

Quillet::Ref<AgentFileSystem> ProcessFileSystem() {
    ProcessFiles& process = TheProcessFiles();
    std::lock_guard<std::mutex> hold(process.lock);
    // The returned reference is copied before the lock is released, so a concurrent registration
    // can't drop the object in between.
    return process.files ? process.files : process.none;
}

void RegisterProcessFileSystem(Quillet::Ref<AgentFileSystem> files) {
    ProcessFiles& process = TheProcessFiles();
    // Declared before the guard, so it is destroyed after it: if this is the last reference, the
    // old file system's destructor runs without the lock and may itself look up the process's file
    // system.
    Quillet::Ref<AgentFileSystem> previous;  // released after the lock
    std::lock_guard<std::mutex> hold(process.lock);
    previous = std::move(process.files);
    process.files = std::move(files);
}

Quillet::Ref<AgentContext> MakeProcessAgentContext() {
    // The null bus selects the process's. Each call makes a new context, but they all share the
    // same peers.
    return new AgentContext(ProcessTimers(), SystemUtcUs, ProcessFileSystem(), nullptr,
                            Quillet::Ref<AgentPeers>(&ProcessAgentPeers()));
}

struct SteppableScheduler::Entry {
    // Absolute time on the stepped clock, not a delay.
    int64_t at;
    uint64_t sequence;
    Function function;
};

// Shares the entry with the queue, so dropping the timer leaves the work pending. The scheduler
// must outlive any timer that is still to be cancelled.
class SteppableScheduler::SteppedTimer final : public KvxScheduler::Timer {
  public:
    SteppedTimer(SteppableScheduler& owner, std::shared_ptr<Entry> entry)
        : _owner(owner), _entry(std::move(entry)) {}
    // Returns true only if the entry was still queued. Once TakeDue has removed it the answer is
    // false, even while its function is still running or when that function cancels its own timer.
    bool Cancel() override {
        std::lock_guard<std::mutex> hold(_owner._lock);
        for (auto it = _owner._entries.begin(); it != _owner._entries.end(); ++it)
            if (*it == _entry) {
                _owner._entries.erase(it);
                return true;
            }
        return false;
    }

  private:
    SteppableScheduler& _owner;
    const std::shared_ptr<Entry> _entry;
};

SteppableScheduler::~SteppableScheduler() = default;

void SteppableScheduler::RunOnThread(Function function) {
    ScheduleTimer(std::move(function), 0);
}

// The id is ignored: work items share one queue with timers and run in time order, then scheduling
// order.
void SteppableScheduler::RunWorkItem(const std::string&, Function function) {
    ScheduleTimer(std::move(function), 0);
}

std::shared_ptr<KvxScheduler::Timer> SteppableScheduler::ScheduleTimer(Function function,
                                                                       int64_t delayUs) {
    std::lock_guard<std::mutex> hold(_lock);
    // A negative delay counts as zero: at time 100, a delay of 50 falls due at 150 and a delay of
    // -5 at 100.
    auto entry = std::make_shared<Entry>(
        Entry{_now + (delayUs > 0 ? delayUs : 0), _sequence++, std::move(function)});
    _entries.push_back(entry);
    return std::make_shared<SteppedTimer>(*this, entry);
}

int64_t SteppableScheduler::NowUs() {
    std::lock_guard<std::mutex> hold(_lock);
    return _now;
}

// With entries due at 30, 20 and 20 and a limit of 25, this takes whichever of the two at 20 has
// the lower sequence and moves the clock to 20.
std::shared_ptr<SteppableScheduler::Entry> SteppableScheduler::TakeDue(int64_t untilUs) {
    std::lock_guard<std::mutex> hold(_lock);
    auto earliest = _entries.end();
    for (auto it = _entries.begin(); it != _entries.end(); ++it)
        if ((*it)->at <= untilUs &&
            (earliest == _entries.end() || (*it)->at < (*earliest)->at ||
             ((*it)->at == (*earliest)->at && (*it)->sequence < (*earliest)->sequence)))
            earliest = it;
    if (earliest == _entries.end()) {
        // Nothing is left to run by the limit, so the clock covers the rest of the step.
        if (_now < untilUs) _now = untilUs;
        return nullptr;
    }
    std::shared_ptr<Entry> entry = *earliest;
    _entries.erase(earliest);
    // Set before the function runs, so it reads its own due time from NowUs. The clock never moves
    // back.
    if (_now < entry->at) _now = entry->at;
    return entry;
}

void SteppableScheduler::Step(int64_t deltaUs) {
    // The end is fixed up front, and functions run without the lock, so they may schedule or
    // cancel. In a step from 0 to 100, a timer at 40 that schedules a delay of 30 sees it run at
    // 70; a delay of 70 falls at 110 and waits. Work that keeps rescheduling itself with no delay
    // keeps the step from ending.
    const int64_t until = NowUs() + deltaUs;
    // Work scheduled by what runs here runs in the same step when it falls
    // due by its end.
    while (std::shared_ptr<Entry> entry = TakeDue(until)) entry->function();
}

}  // namespace Brix
