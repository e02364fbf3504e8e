#include "tools/lumdsim/InProcessHost.h"

#include <chrono>
#include <functional>
#include <utility>

#include "kvx/common/KvxScheduler.h"

namespace Lumdsim {

namespace {

AnswerTimer OnClockOf(AnswerTimer timer, KvxScheduler* completions) {
    if (timer || !completions) return timer;
    return [completions](std::chrono::milliseconds delay, std::function<void()> answer) {
        completions->ScheduleTimer(std::move(answer), delay.count() * 1000);
    };
}

}  // namespace

InProcessHost::InProcessHost(const Settings& settings, AnswerTimer timer,
                             KvxScheduler* completions)
    : _service(settings, OnClockOf(std::move(timer), completions), completions),
      _listener(new MemoryListener(completions)) {
    _adapter = _service.MakeAdapter(_listener.GetPtr());
    _spec = MakeMemoryConnectionSpec(_listener, settings.hostName);
    _adapter->Start();
}

InProcessHost::~InProcessHost() {
    _adapter->Stop();
    _listener->Close();
    _service.Stop();
}

}  // namespace Lumdsim
