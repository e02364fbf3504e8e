/*
 * Runs a service in the calling process and joins it to an in-memory listener through a SOAP
 * adapter. The settings, the clock, the random source and the optional scheduler are all fixed at
 * construction, after which the adapter is started; connection specs then lead clients to the
 * listener. Destruction takes the parts down from the outside in: adapter, listener, service.
 */
#include "tools/lumdsim/InProcessHost.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kvx/common/KvxScheduler.h"

namespace Lumdsim {

namespace {

// A timer from the caller wins; with neither timer nor scheduler the result stays empty. The
// scheduler counts in microseconds, so a delay of 50 ms becomes 50000.
AnswerTimer OnClockOf(AnswerTimer timer, KvxScheduler* completions) {
    if (timer || !completions) return timer;
    return [completions](std::chrono::milliseconds delay, std::function<void()> answer) {
        completions->ScheduleTimer(std::move(answer), delay.count() * 1000);
    };
}

// A counter stepped by a fixed odd constant and mixed into 64 bits a step:
// the same bytes for the same seed on every machine.
class SeededBytes {
  public:
    explicit SeededBytes(uint64_t seed) : _state(seed) {}

    std::string Take(size_t bytes) {
        std::lock_guard<std::mutex> hold(_lock);
        std::string out;
        out.reserve(bytes);
        while (out.size() < bytes) {
            uint64_t z = (_state += 0x9e3779b97f4a7c15);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            z ^= z >> 31;
            // Bytes left over from the last word are dropped: Take(10) steps the state twice and
            // uses 8 + 2 bytes, so the sizes of earlier calls also shape later ones.
            for (int i = 0; i < 8 && out.size() < bytes; ++i, z >>= 8)
                out += static_cast<char>(z & 0xff);
        }
        return out;
    }

  private:
    std::mutex _lock;
    uint64_t _state;
};

HostSources SourcesOf(std::optional<uint64_t> randomSeed,
                      std::function<int64_t()> utcUs) {
    HostSources sources;
    if (randomSeed) {
        // Shared, because a std::function must be copyable and SeededBytes, which holds a mutex,
        // is not; copies go on drawing from one sequence.
        auto bytes = std::make_shared<SeededBytes>(*randomSeed);
        sources.random = [bytes](size_t count) { return bytes->Take(count); };
    }
    sources.utcUs = std::move(utcUs);
    return sources;
}

}  // namespace

InProcessHost::InProcessHost(const Settings& settings, AnswerTimer timer,
                             KvxScheduler* completions,
                             std::optional<uint64_t> randomSeed,
                             std::function<int64_t()> utcUs)
    : _service(settings, OnClockOf(std::move(timer), completions), completions,
               SourcesOf(randomSeed, std::move(utcUs))),
      _listener(new MemoryListener(completions)),
      _hostName(settings.hostName) {
    _adapter = _service.MakeAdapter(_listener.GetPtr());
    _spec = MakeMemoryConnectionSpec(_listener, _hostName);
    _adapter->Start();
}

Quillet::Ref<Quillet::Http::ConnectionSpec> InProcessHost::GetConnectionSpec(
    KvxScheduler& client) {
    return MakeMemoryConnectionSpec(_listener, _hostName, &client);
}

void InProcessHost::PowerLoss() {
    // The service stops first, so that no client is told of the VMs being off.
    _service.SetServiceMode(ServiceMode::Stopped, 0);
    _service.GetInventory().PowerLoss();
}

InProcessHost::~InProcessHost() {
    _adapter->Stop();
    _listener->Close();
    _service.Stop();
}

std::string TicketDirectories::Make(const std::string& volumes, const std::string& host) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::path(volumes + "-tickets") / (host + "-" + std::to_string(++_made));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    return dir.string();
}

}  // namespace Lumdsim
