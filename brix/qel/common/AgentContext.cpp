#include "brix/qel/common/AgentContext.h"

#include <errno.h>

#include <utility>

#include "brix/qel/events/Notifications.h"
#include "quillet/system/Clock.h"

namespace Brix {

AgentContext::AgentContext(KvxScheduler& timers, UtcClock utcUs,
                           Quillet::Ref<AgentFileSystem> files)
    : AgentContext(timers, std::move(utcUs), std::move(files), nullptr) {}

AgentContext::AgentContext(KvxScheduler& timers, UtcClock utcUs,
                           Quillet::Ref<AgentFileSystem> files,
                           Quillet::Ref<Notifications::Bus> bus,
                           Quillet::Ref<AgentPeers> peers)
    : _timers(timers),
      _utcUs(std::move(utcUs)),
      _files(std::move(files)),
      _bus(bus ? std::move(bus)
               : Quillet::Ref<Notifications::Bus>(&Notifications::ProcessBus())),
      _peers(peers ? std::move(peers) : Quillet::Ref<AgentPeers>(new AgentPeers)) {}

AgentContext::~AgentContext() = default;

AgentPeers& ProcessAgentPeers() {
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

void ForwardingScheduler::RunOnThread(Function function) {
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

KvxScheduler& ProcessTimers() {
    static ForwardingScheduler* scheduler = new ForwardingScheduler;
    return *scheduler;
}

namespace {

// The registered file system, taken for each call under a leaf lock that is
// never held across the call itself.
class ProcessFiles final : public AgentFileSystem, public Quillet::ObjectImpl {
  public:
    void Register(Quillet::Ref<AgentFileSystem> files) {
        Quillet::Ref<AgentFileSystem> previous;  // released after the lock
        std::lock_guard<std::mutex> hold(_lock);
        previous = std::move(_files);
        _files = std::move(files);
    }

    int32_t Stat(const std::string& path, struct stat& out) override {
        return Forward([&](AgentFileSystem& files) { return files.Stat(path, out); });
    }
    int32_t Lstat(const std::string& path, struct stat& out) override {
        return Forward([&](AgentFileSystem& files) { return files.Lstat(path, out); });
    }
    int32_t Mkdir(const std::string& path, uint32_t mode) override {
        return Forward([&](AgentFileSystem& files) { return files.Mkdir(path, mode); });
    }
    int32_t Unlink(const std::string& path) override {
        return Forward([&](AgentFileSystem& files) { return files.Unlink(path); });
    }
    int32_t Rename(const std::string& from, const std::string& to) override {
        return Forward([&](AgentFileSystem& files) { return files.Rename(from, to); });
    }
    int32_t OpenFile(const std::string& path, int32_t flags, uint32_t mode,
                     Quillet::Ref<File>& out) override {
        return Forward(
            [&](AgentFileSystem& files) { return files.OpenFile(path, flags, mode, out); });
    }
    int32_t ReadDirectory(const std::string& path, std::vector<std::string>& names) override {
        return Forward([&](AgentFileSystem& files) { return files.ReadDirectory(path, names); });
    }

  private:
    template <class Call>
    int32_t Forward(Call call) {
        Quillet::Ref<AgentFileSystem> files;
        {
            std::lock_guard<std::mutex> hold(_lock);
            files = _files;
        }
        return files ? call(*files) : ENOENT;
    }

    std::mutex _lock;
    Quillet::Ref<AgentFileSystem> _files;
};

ProcessFiles& TheProcessFiles() {
    static ProcessFiles* files = [] {
        auto* made = new ProcessFiles;
        made->IncRef();  // kept for the life of the process
        return made;
    }();
    return *files;
}

}  // namespace

AgentFileSystem& ProcessFileSystem() {
    return TheProcessFiles();
}

void RegisterProcessFileSystem(Quillet::Ref<AgentFileSystem> files) {
    TheProcessFiles().Register(std::move(files));
}

Quillet::Ref<AgentContext> MakeProcessAgentContext() {
    return new AgentContext(ProcessTimers(), SystemUtcUs,
                            Quillet::Ref<AgentFileSystem>(&ProcessFileSystem()), nullptr,
                            Quillet::Ref<AgentPeers>(&ProcessAgentPeers()));
}

struct SteppableScheduler::Entry {
    int64_t at;
    uint64_t sequence;
    Function function;
};

class SteppableScheduler::SteppedTimer final : public KvxScheduler::Timer {
  public:
    SteppedTimer(SteppableScheduler& owner, std::shared_ptr<Entry> entry)
        : _owner(owner), _entry(std::move(entry)) {}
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

void SteppableScheduler::RunWorkItem(const std::string&, Function function) {
    ScheduleTimer(std::move(function), 0);
}

std::shared_ptr<KvxScheduler::Timer> SteppableScheduler::ScheduleTimer(Function function,
                                                                       int64_t delayUs) {
    std::lock_guard<std::mutex> hold(_lock);
    auto entry = std::make_shared<Entry>(
        Entry{_now + (delayUs > 0 ? delayUs : 0), _sequence++, std::move(function)});
    _entries.push_back(entry);
    return std::make_shared<SteppedTimer>(*this, entry);
}

int64_t SteppableScheduler::NowUs() {
    std::lock_guard<std::mutex> hold(_lock);
    return _now;
}

std::shared_ptr<SteppableScheduler::Entry> SteppableScheduler::TakeDue(int64_t untilUs) {
    std::lock_guard<std::mutex> hold(_lock);
    auto earliest = _entries.end();
    for (auto it = _entries.begin(); it != _entries.end(); ++it)
        if ((*it)->at <= untilUs &&
            (earliest == _entries.end() || (*it)->at < (*earliest)->at ||
             ((*it)->at == (*earliest)->at && (*it)->sequence < (*earliest)->sequence)))
            earliest = it;
    if (earliest == _entries.end()) {
        if (_now < untilUs) _now = untilUs;
        return nullptr;
    }
    std::shared_ptr<Entry> entry = *earliest;
    _entries.erase(earliest);
    if (_now < entry->at) _now = entry->at;
    return entry;
}

void SteppableScheduler::Step(int64_t deltaUs) {
    const int64_t until = NowUs() + deltaUs;
    // Work scheduled by what runs here runs in the same step when it falls
    // due by its end.
    while (std::shared_ptr<Entry> entry = TakeDue(until)) entry->function();
}

}  // namespace Brix
