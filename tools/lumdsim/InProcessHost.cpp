#include "tools/lumdsim/InProcessHost.h"

#include <utility>

namespace Lumdsim {

InProcessHost::InProcessHost(const Settings& settings, AnswerTimer timer,
                             KvxScheduler* completions)
    : _service(settings, std::move(timer)), _listener(new MemoryListener(completions)) {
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
